#include "wg/native_device.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "wg/batched_sink.h"

namespace zorlin::wg {
namespace {

// How long the timer thread sleeps at most: timers armed by the data path meanwhile wait no
// longer than this.
constexpr auto kTickCap = std::chrono::milliseconds(250);

conf::Endpoint ToTunnel(const Endpoint& e) {
  if (e.family == AF_INET) {
    in_addr a{};
    std::memcpy(&a, e.address.data(), 4);
    return conf::Endpoint::V4(a, e.port);
  }
  in6_addr a{};
  std::memcpy(&a, e.address.data(), 16);
  return conf::Endpoint::V6(a, e.port, e.scope_id);
}

Endpoint FromTunnel(const conf::Endpoint& e) {
  Endpoint out;
  if (e.family() == AF_INET) {
    out.family = AF_INET;
    std::memcpy(out.address.data(), &e.in4.sin_addr, 4);
  } else if (e.family() == AF_INET6) {
    out.family = AF_INET6;
    std::memcpy(out.address.data(), &e.in6.sin6_addr, 16);
    out.scope_id = e.in6.sin6_scope_id;
  }
  out.port = e.port();
  return out;
}

MutableBytes Storage(Packet* p) { return {p->storage(), Packet::kCapacity}; }

DeviceOptions Queued(DeviceOptions options) {
  options.queue_handshakes = true;
  return options;
}

// Threads for handshake messages: one per core, but one core is left to the data path, so a
// flood of handshakes cannot take every core from it.
std::size_t HandshakeThreads() {
  return std::max(2u, std::thread::hardware_concurrency()) - 1;
}
constexpr int kHandshakeNice = 10;

}  // namespace

// The device's output of one thread: datagrams to the current UDP socket (with the link down
// there is none, and what the device sends is lost as on a wire), packets to the TUN interface.
class NativeDevice::Output final : public BatchedSink {
public:
  explicit Output(NativeDevice& device) : BatchedSink(IoOf(device)) {}

private:
  static Io IoOf(NativeDevice& device) {
    Io io;
    io.send = [&device](const Endpoint& to, PacketBatch datagrams) {
      // A refused send is a lost datagram, as UDP has them; the protocol recovers.
      if (const std::shared_ptr<UdpSocket> socket = device.Socket()) {
        (void)socket->Send(ToTunnel(to), datagrams);
      }
    };
    io.deliver = [&device](PacketBatch packets) { (void)device.tun_->Write(packets); };
    return io;
  }
};

util::Result<std::unique_ptr<NativeDevice>> NativeDevice::Create(const std::string& name,
                                                                 NativeDeviceOptions options) {
  auto tun = Tun::Create(name, options.mtu, options.tun);
  if (!tun) return util::Fail(tun.error());
  return Create(std::move(*tun), std::move(options));
}

util::Result<std::unique_ptr<NativeDevice>> NativeDevice::Create(std::unique_ptr<Tun> tun,
                                                                 NativeDeviceOptions options,
                                                                 Step* failed) {
  const auto fail = [failed](Step step, util::Error error) {
    if (failed != nullptr) *failed = step;
    return util::Fail(std::move(error));
  };
  std::unique_ptr<NativeDevice> device(new NativeDevice(std::move(options), std::move(tun)));
  NativeDevice* const d = device.get();
  // Made first and served last: a later failure takes the socket file with it.
  auto server = UapiServer::Listen(
      d->options_.socketDir / (d->Name() + ".sock"), *d,
      UapiServerOptions{.logError = [d](std::string_view m) { d->log_->Error(m); }});
  if (!server) return fail(Step::kControlSocket, server.error());
  d->uapi_ = std::move(*server);
  auto log = DeviceLog::Open(d->options_.logDir / (d->Name() + ".log"));
  if (!log) return fail(Step::kLogFile, log.error());
  d->log_ = std::move(*log);
  auto link = LinkWatch::Open(d->Name());
  if (!link) return fail(Step::kLinkWatch, link.error());
  d->link_ = std::move(*link);

  d->log_->Info("Device started");
  // Padding follows the interface's own MTU, whoever set it, from now on.
  d->device_.SetMtu(d->link_->Mtu());
  // An interface that is up already (made by someone else) starts the device at once.
  if (d->link_->Up()) d->Up();
  d->tun_thread_ = std::thread([d] { d->TunLoop(); });
  d->udp_thread_ = std::thread([d] { d->UdpLoop(); });
  d->timer_thread_ = std::thread([d] { d->TimerLoop(); });
  d->link_thread_ = std::thread([d] { d->LinkLoop(); });
  d->uapi_thread_ = std::thread([d] { d->Serve(); });
  for (std::size_t i = 0; i < HandshakeThreads(); ++i) {
    d->handshake_threads_.emplace_back([d] { d->HandshakeLoop(); });
  }
  return device;
}

NativeDevice::NativeDevice(NativeDeviceOptions options, std::unique_ptr<Tun> tun)
    : options_(std::move(options)),
      device_(options_.clock, Queued(options_.device)),
      workers_(std::max(1u, std::thread::hardware_concurrency()) - 1),
      tun_(std::move(tun)),
      name_(tun_->Name()) {}

NativeDevice::~NativeDevice() { Close(); }

void NativeDevice::Close() {
  {
    std::lock_guard lock(stop_mu_);
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The control socket first, so no listen-port change swaps the socket from under the rest.
  if (uapi_) uapi_->Close();
  if (uapi_thread_.joinable()) uapi_thread_.join();
  // Then the link's thread, so no up opens a socket that nobody would close.
  if (link_) link_->Shutdown();
  if (link_thread_.joinable()) link_thread_.join();
  tun_->Shutdown();
  {
    std::lock_guard lock(socket_mu_);
    if (udp_) udp_->Shutdown();
  }
  socket_cv_.notify_all();
  for (std::thread* t : {&tun_thread_, &udp_thread_, &timer_thread_}) {
    if (t->joinable()) t->join();
  }
  device_.StopHandshakes();
  for (std::thread& t : handshake_threads_) t.join();
  handshake_threads_.clear();
  uapi_.reset();
  tun_.reset();
  {
    std::lock_guard lock(socket_mu_);
    udp_.reset();
  }
  // A device whose creation failed part way never started.
  if (log_ && link_) log_->Info("Device closed");
}

std::shared_ptr<UdpSocket> NativeDevice::Socket() const {
  std::lock_guard lock(socket_mu_);
  return udp_;
}

void NativeDevice::TunLoop() {
  PacketArena arena(options_.batch);
  Output out(*this);
  std::vector<std::optional<OutboundJob>> jobs(arena.size());
  while (!stopping_) {
    auto n = tun_->Read(arena.packets());
    if (!n) {
      log_->Error("Failed to read packet from TUN device: " + n.error().message());
      return;
    }
    if (*n == 0) return;
    const PacketBatch packets = arena.packets().first(*n);
    for (std::size_t i = 0; i < *n; ++i) {
      Packet* p = packets[i];
      if (p->offset() != Device::kHeadroom) continue;
      jobs[i] = device_.PrepareOutbound(Storage(p), p->size(), out);
    }
    workers_.ParallelFor(*n, [&](std::size_t i) {
      if (jobs[i]) Device::Seal(*jobs[i], Storage(packets[i]));
    });
    for (std::size_t i = 0; i < *n; ++i) {
      if (!jobs[i]) continue;
      out.SetCurrent(packets[i]);
      device_.FinishOutbound(*jobs[i], Storage(packets[i]), out);
      out.SetCurrent(nullptr);
      jobs[i].reset();
    }
    out.Flush();
  }
}

void NativeDevice::UdpLoop() {
  PacketArena arena(options_.batch);
  Output out(*this);
  std::vector<conf::Endpoint> sources(arena.size());
  std::vector<std::optional<InboundJob>> jobs(arena.size());
  while (!stopping_) {
    std::shared_ptr<UdpSocket> socket;
    {
      std::unique_lock lock(socket_mu_);
      socket_cv_.wait(lock, [this] { return udp_ != nullptr || stopping_; });
      socket = udp_;
    }
    if (socket == nullptr) return;
    auto n = socket->Receive(arena.packets(), sources);
    if (!n) {
      log_->Error("Failed to receive datagram: " + n.error().message());
      return;
    }
    if (*n == 0) continue;  // shut down, closed with the link, or replaced on a new port
    const PacketBatch packets = arena.packets().first(*n);
    for (std::size_t i = 0; i < *n; ++i) {
      jobs[i] = device_.PrepareInbound(FromTunnel(sources[i]), packets[i]->data(), out);
    }
    workers_.ParallelFor(*n, [&](std::size_t i) {
      if (jobs[i]) Device::Open(*jobs[i], packets[i]->data());
    });
    for (std::size_t i = 0; i < *n; ++i) {
      if (!jobs[i]) continue;
      out.SetCurrent(packets[i]);
      device_.FinishInbound(*jobs[i], packets[i]->data(), out);
      out.SetCurrent(nullptr);
      jobs[i].reset();
    }
    out.Flush();
  }
}

void NativeDevice::TimerLoop() {
  Output out(*this);
  std::unique_lock lock(stop_mu_);
  while (!stopping_) {
    lock.unlock();
    const Instant next = device_.Tick(out);
    out.Flush();
    lock.lock();
    const Instant now = Clock::now();
    const Instant until = std::clamp(next, now + std::chrono::milliseconds(1), now + kTickCap);
    stop_cv_.wait_until(lock, until, [this] { return stopping_.load(); });
  }
}

void NativeDevice::HandshakeLoop() {
  // The data path first: under a flood these threads take only what processor time is left,
  // instead of an equal share of it. Without contention they run as fast as any other.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kHandshakeNice);
  Output out(*this);
  while (device_.ServeHandshake(out, true)) out.Flush();
}

void NativeDevice::LinkLoop() {
  bool up = link_->Up();
  for (;;) {
    auto change = link_->Wait();
    if (!change) {
      log_->Error("Failed to follow the interface's link state: " + change.error().message());
      return;
    }
    if (!*change) return;
    device_.SetMtu((*change)->mtu);
    if ((*change)->up == up) continue;
    up = (*change)->up;
    if (up) {
      Up();
    } else {
      Down();
    }
  }
}

void NativeDevice::Up() {
  {
    std::lock_guard lock(socket_mu_);
    if (udp_ != nullptr) return;
    auto opened = UdpSocket::Open(port_, options_.udp);
    if (!opened) {
      log_->Error("Interface up, but the UDP socket failed: " + opened.error().message());
      return;
    }
    if (fwmark_ != 0) {
      if (auto marked = (*opened)->SetMark(fwmark_); !marked) {
        log_->Error("Failed to set fwmark: " + marked.error().message());
      }
    }
    udp_ = std::shared_ptr<UdpSocket>(std::move(*opened));
    port_ = udp_->Port();
    log_->Info("Interface up, listening on UDP port " + std::to_string(port_));
  }
  socket_cv_.notify_all();
  // A handshake begun while the link was down never left (no socket): forget it, so its
  // retry timer does not hold back the initiation that goes out now.
  device_.ResetSessions();
  Output out(*this);
  device_.SendPersistentKeepalives(out);
  out.Flush();
}

void NativeDevice::Down() {
  std::shared_ptr<UdpSocket> old;
  {
    std::lock_guard lock(socket_mu_);
    old = std::exchange(udp_, nullptr);
  }
  if (old == nullptr) return;
  old->Shutdown();
  device_.ResetSessions();
  log_->Info("Interface down, sessions ended");
}

void NativeDevice::Serve() {
  if (auto served = uapi_->Serve(); !served) {
    if (options_.controlSocketEnded) {
      options_.controlSocketEnded(served.error());
    } else {
      log_->Error("UAPI listener stopped: " + served.error().message());
    }
  }
}

conf::Device NativeDevice::Get() {
  const DeviceSnapshot snapshot = device_.Snapshot();
  conf::Device d;
  d.name = Name();
  d.private_key = conf::Key(snapshot.private_key);
  if (!d.private_key.IsZero()) d.public_key = conf::Key(device_.public_key());
  {
    std::lock_guard lock(socket_mu_);
    d.listen_port = port_;
    d.fwmark = fwmark_;
  }
  for (const PeerSnapshot& s : snapshot.peers) {
    conf::Peer& p = d.peers.emplace_back();
    p.public_key = conf::Key(s.public_key);
    p.preshared_key = conf::Key(s.preshared_key);
    if (s.endpoint.Valid()) p.endpoint = ToTunnel(s.endpoint);
    if (s.last_handshake_unix_nanos > 0) {
      p.last_handshake = timespec{.tv_sec = s.last_handshake_unix_nanos / 1'000'000'000,
                                  .tv_nsec = s.last_handshake_unix_nanos % 1'000'000'000};
    }
    p.rx_bytes = static_cast<std::int64_t>(s.rx_bytes);
    p.tx_bytes = static_cast<std::int64_t>(s.tx_bytes);
    p.persistent_keepalive = std::chrono::seconds(s.persistent_keepalive);
    p.protocol_version = 1;
    for (const AllowedIps::Entry& e : s.allowed_ips) {
      conf::AllowedIP ip;
      ip.family = e.address.size() == 4 ? AF_INET : AF_INET6;
      std::copy(e.address.begin(), e.address.end(), ip.address.begin());
      ip.cidr = static_cast<std::uint8_t>(e.cidr);
      p.allowed_ips.push_back(ip);
    }
  }
  return d;
}

int NativeDevice::Set(const UapiSet& set, std::string& error) {
  if (set.listen_port || set.fwmark) {
    std::lock_guard lock(socket_mu_);
    const std::uint32_t mark = set.fwmark.value_or(fwmark_);
    // While the link is down the port is only remembered for the next up.
    if (set.listen_port && udp_ != nullptr && *set.listen_port != udp_->Port()) {
      auto fresh = UdpSocket::Open(*set.listen_port, options_.udp);
      if (!fresh) {
        error = "Failed to set listen_port: " + fresh.error().message();
        return fresh.error().errno_value() == EADDRINUSE ? kUapiErrorPortInUse : kUapiErrorIO;
      }
      if (mark != 0) (void)(*fresh)->SetMark(mark);
      std::shared_ptr<UdpSocket> old = std::exchange(udp_, std::shared_ptr<UdpSocket>(std::move(*fresh)));
      old->Shutdown();
    }
    if (set.listen_port) port_ = udp_ != nullptr ? udp_->Port() : *set.listen_port;
    if (set.fwmark) {
      if (udp_ != nullptr) {
        if (auto marked = udp_->SetMark(*set.fwmark); !marked) {
          error = "Failed to set fwmark: " + marked.error().message();
          return kUapiErrorIO;
        }
      }
      fwmark_ = *set.fwmark;
    }
  }
  if (set.private_key) device_.SetPrivateKey(set.private_key->bytes());
  if (set.replace_peers) device_.RemoveAllPeers();

  Output out(*this);
  for (const UapiPeer& change : set.peers) {
    const Key key = change.public_key.bytes();
    if (key == device_.public_key() && key != Key{}) continue;
    if (change.remove) {
      device_.RemovePeer(key);
      continue;
    }
    Peer* peer = device_.FindPeer(key);
    if (peer == nullptr) {
      if (change.update_only) continue;
      peer = &device_.AddPeer(key);
    }
    if (change.preshared_key) device_.SetPresharedKey(*peer, change.preshared_key->bytes());
    if (change.endpoint) device_.SetEndpoint(*peer, FromTunnel(*change.endpoint));
    if (!change.allowed_ips.empty()) device_.ChangeAllowedIps(*peer, TableChanges(change.allowed_ips));
    if (change.persistent_keepalive) {
      device_.SetPersistentKeepalive(*peer, *change.persistent_keepalive, out);
    }
  }
  out.Flush();
  return 0;
}

}  // namespace zorlin::wg
