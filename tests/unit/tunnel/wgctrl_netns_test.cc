// The client against a real userspace WireGuard peer, checked with the real `wg` tool.
//
//   test process (host netns)              netns zorlin-wgtest-<pid>, own mount namespace
//   Client(socket dir = <tmp>/wireguard) --unix socket--> wireguard-go wgtest0
//                                                          /run = bind of <tmp>
//                                                          `wg show wgtest0 dump` (nsenter)
//
// The socket path is shared through the bind mount; no packet leaves the test's namespace.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tunnel/wgctrl.h"
#include "util/proc.h"

// Declared here so Start can copy the test's own environment into the child's envp and add one
// variable to it.
extern char** environ;

namespace zorlin::tunnel {
namespace {

using namespace std::chrono_literals;

// Relies on getline, so a trailing separator gives no empty last part: "a\nb\n" splits into two
// parts. That is why a dump ending in a newline yields exactly one part per line. Adjacent
// separators do give an empty part, and an empty string gives no parts.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// Everything the test makes, undone in reverse on every path out of the test.
class WireguardGoInNetns {
public:
  // Stops the peer first: SIGTERM, then a 10ms poll for up to 5s, then SIGKILL and a blocking
  // wait. Only after that does it delete the namespace and then the temporary directory, which
  // holds the peer's log and socket.
  ~WireguardGoInNetns() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      int status;
      // WNOHANG makes waitpid return 0 while the child still runs. A reaped pid or an error ends
      // the loop either way.
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    // Guarded so a Start that failed before `ip netns add` succeeded never deletes a namespace it
    // did not create.
    if (netns_created_) util::Run(ip_, {"netns", "del", netns_});
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
  }

  // Empty on success, else why it could not start.
  std::string Start(const std::string& wireguard_go, const std::string& ifname) {
    auto ip = util::LookPath("ip");
    auto unshare = util::LookPath("unshare");
    auto nsenter = util::LookPath("nsenter");
    auto wg = util::LookPath("wg");
    if (!ip || !unshare || !nsenter || !wg) return "ip, unshare, nsenter or wg missing";
    ip_ = *ip;
    nsenter_ = *nsenter;
    wg_ = *wg;
    // mkdtemp rewrites the X's in place, so afterwards tmpl holds the path of the directory it
    // created.
    char tmpl[] = "/tmp/zorlin-wgtest-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
    tmp_ = tmpl;
    // The pid in the name keeps test processes running at the same time from sharing a namespace.
    netns_ = "zorlin-wgtest-" + std::to_string(getpid());
    auto added = util::Run(ip_, {"netns", "add", netns_});
    if (!added.status) return "ip netns add: " + added.output;
    netns_created_ = true;

    // With sh -c, the words after the script become $0, $1 and $2: tmp_, the wireguard-go path and
    // the interface name. Binding tmp_ over /run inside the private mount namespace puts
    // wireguard-go's /run/wireguard socket at tmp_/wireguard on the host. The exec makes the
    // shell's process become wireguard-go itself.
    const std::string script = "mount --bind \"$0\" /run && mkdir -p /run/wireguard && exec \"$1\" \"$2\"";
    std::vector<std::string> args = {ip_,     "netns", "exec", netns_, *unshare, "--mount",
                                     "--propagation", "private", "/bin/sh", "-c", script,
                                     tmp_,    wireguard_go, ifname};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    // Keeps wireguard-go in the foreground, so the spawned process stays the one the destructor
    // and Exited wait on.
    env_store.emplace_back("WG_PROCESS_FOREGROUND=1");
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = tmp_ + "/wireguard-go.log";
    // Descriptor 1 is opened on the log file and descriptor 2 is then duplicated from it, so both
    // of the peer's output streams end up in the file Log reads.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn returns an error number rather than setting errno. On failure pid_ goes back to
    // -1 so the destructor neither signals nor waits on it.
    const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return "posix_spawn failed";
    }
    return {};
  }

  // The host-side path of /run/wireguard as the peer sees it through the bind mount.
  std::string SocketDir() const { return tmp_ + "/wireguard"; }

  // Reaps the peer if it has ended and clears pid_, so no later call or the destructor waits on a
  // reaped pid. It also reports true when nothing was started.
  bool Exited() {
    int status;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return pid_ <= 0;
  }

  std::string Log() const {
    std::ifstream in(tmp_ + "/wireguard-go.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // `wg` run in the peer's own mount and network namespaces.
  util::RunResult Wg(const std::vector<std::string>& args) const {
    // nsenter joins the mount and network namespaces of pid_, so wg sees both the bound
    // /run/wireguard and the interface. The run is bounded at 10s.
    std::vector<std::string> full = {"--target", std::to_string(pid_), "--mount", "--net", wg_};
    full.insert(full.end(), args.begin(), args.end());
    return util::Run(nsenter_, full, 10s);
  }

private:
  pid_t pid_ = -1;
  std::string ip_, nsenter_, wg_, tmp_, netns_;
  bool netns_created_ = false;
};

TEST(WireguardGo, ConfigureAndReadBack) {
  // Creating network namespaces and mounts needs root, so the test is skipped rather than failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  auto wireguard_go = util::LookPath("wireguard-go");
  if (!wireguard_go) GTEST_SKIP() << "wireguard-go not installed";

  WireguardGoInNetns peer;
  const std::string started = peer.Start(*wireguard_go, "wgtest0");
  ASSERT_EQ(started, "");

  Client client(peer.SocketDir());
  // The socket appears only some time after the spawn, so Device is polled every 20ms for up to
  // 15s. Each round checks first whether the peer died, so a crash fails at once with its log.
  ASSERT_TRUE(client.Open().has_value());
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Starts as a failure, so if the loop never runs the assertion still has an error message to
  // print.
  util::Result<Device> first = util::Fail("not tried");
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(peer.Exited()) << peer.Log();
    first = client.Device("wgtest0");
    if (first) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(first.has_value()) << first.error().message() << "\n" << peer.Log();
  EXPECT_TRUE(first->peers.empty());

  const Key priv = GeneratePrivateKey().value();
  const Key pub1 = PublicKeyOf(GeneratePrivateKey().value()).value();
  const Key pub2 = PublicKeyOf(GeneratePrivateKey().value()).value();
  DeviceConfig config;
  config.private_key = priv;
  config.listen_port = 51999;
  config.replace_peers = true;
  PeerConfig p1;
  p1.public_key = pub1;
  p1.endpoint = ParseEndpoint("192.0.2.1:51820").value();
  p1.persistent_keepalive = 25s;
  p1.replace_allowed_ips = true;
  p1.allowed_ips = {ParseAllowedIP("10.10.0.0/16").value(),
                    ParseAllowedIP("10.20.0.0/24").value()};
  // p2 is copied from p1, so it shares the 25s keepalive and replace_allowed_ips. Only its key,
  // endpoint and allowed IPs differ, and the dump checks 25 for both peers.
  PeerConfig p2 = p1;
  p2.public_key = pub2;
  p2.endpoint = ParseEndpoint("[2001:db8::1]:51821").value();
  p2.allowed_ips = {ParseAllowedIP("fd00::/64").value()};
  config.peers = {p1, p2};
  auto configured = client.ConfigureDevice("wgtest0", config);
  ASSERT_TRUE(configured.has_value()) << configured.error().message();

  // The test reads the device line's first three fields as private key, public key and port. Each
  // peer line has eight tab-separated fields, of which the test reads the key, the preshared key,
  // the endpoint, the comma-joined allowed IPs and, last, the keepalive in seconds.
  auto dump = peer.Wg({"show", "wgtest0", "dump"});
  ASSERT_TRUE(dump.status.has_value()) << dump.output;
  const auto lines = Split(dump.output, '\n');
  ASSERT_EQ(lines.size(), 3u) << dump.output;
  const auto dev = Split(lines[0], '\t');
  ASSERT_GE(dev.size(), 3u);
  EXPECT_EQ(dev[0], KeyText(priv));
  EXPECT_EQ(dev[1], KeyText(PublicKeyOf(priv).value()));
  EXPECT_EQ(dev[2], "51999");
  auto peer1 = Split(lines[1], '\t');
  auto peer2 = Split(lines[2], '\t');
  // The peer lines come in the device's own order. The swap makes peer1 the line for pub1, and the
  // empty check keeps the indexing in bounds.
  if (!peer1.empty() && peer1[0] != KeyText(pub1)) std::swap(peer1, peer2);
  ASSERT_EQ(peer1.size(), 8u);
  ASSERT_EQ(peer2.size(), 8u);
  EXPECT_EQ(peer1[0], KeyText(pub1));
  EXPECT_EQ(peer1[1], "(none)");
  EXPECT_EQ(peer1[2], "192.0.2.1:51820");
  EXPECT_EQ(peer1[3], "10.10.0.0/16,10.20.0.0/24");
  EXPECT_EQ(peer1[7], "25");
  EXPECT_EQ(peer2[0], KeyText(pub2));
  EXPECT_EQ(peer2[2], "[2001:db8::1]:51821");
  EXPECT_EQ(peer2[3], "fd00::/64");
  EXPECT_EQ(peer2[7], "25");

  auto back = client.Device("wgtest0");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->name, "wgtest0");
  EXPECT_EQ(back->private_key, priv);
  EXPECT_EQ(back->public_key, PublicKeyOf(priv).value());
  EXPECT_EQ(back->listen_port, 51999);
  ASSERT_EQ(back->peers.size(), 2u);
  // The device keeps its peers in an order of its own.
  auto& peers = back->peers;
  if (peers[0].public_key != pub1) std::swap(peers[0], peers[1]);
  EXPECT_EQ(peers[0].public_key, pub1);
  EXPECT_EQ(EndpointText(peers[0].endpoint), "192.0.2.1:51820");
  EXPECT_EQ(AllowedIPsText(peers[0].allowed_ips), "10.10.0.0/16,10.20.0.0/24");
  EXPECT_EQ(peers[0].persistent_keepalive, 25s);
  // A peer that has never completed a handshake reads back as the zero time, printed in this text.
  EXPECT_EQ(HandshakeText(peers[0].last_handshake), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(peers[1].public_key, pub2);
  EXPECT_EQ(EndpointText(peers[1].endpoint), "[2001:db8::1]:51821");
  EXPECT_EQ(AllowedIPsText(peers[1].allowed_ips), "fd00::/64");

  auto all = client.Devices();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_FALSE(all->empty());
  EXPECT_EQ(all->back().name, "wgtest0");

  // Replacing peers with an empty list removes both.
  DeviceConfig clear;
  // Only replace_peers is set, so the private key is left as it was, as the last check confirms.
  clear.replace_peers = true;
  ASSERT_TRUE(client.ConfigureDevice("wgtest0", clear).has_value());
  auto after = client.Device("wgtest0");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->peers.empty());
  EXPECT_EQ(after->private_key, priv);
}

}  // namespace
}  // namespace zorlin::tunnel
