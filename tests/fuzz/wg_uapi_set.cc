// The lines of a set request on the userspace device's control socket, and the get answer made
// from what they parsed to.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wg/uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace conf = zorlin::wg::conf;
  namespace wg = zorlin::wg;
  const std::string_view lines(reinterpret_cast<const char*>(data), size);
  auto set = wg::ParseUapiSet(lines);
  if (!set) return 0;
  conf::Device snapshot;
  snapshot.private_key = set->private_key.value_or(conf::Key());
  snapshot.listen_port = set->listen_port.value_or(0);
  for (const wg::UapiPeer& p : set->peers) {
    conf::Peer& peer = snapshot.peers.emplace_back();
    peer.public_key = p.public_key;
    peer.endpoint = p.endpoint;
    for (const wg::AllowedIPChange& c : p.allowed_ips) {
      if (c.kind == wg::AllowedIPChange::Kind::kAdd) peer.allowed_ips.push_back(c.ip);
    }
  }
  (void)wg::FormatUapiGet(snapshot);
  return 0;
}
