#pragma once

// Where the device's output of one thread goes: datagrams for the UDP socket and packets for the
// TUN interface, gathered and handed over in batches by Flush. A datagram sealed or a packet
// opened in the buffer the caller is finishing is taken from that buffer; anything else
// (handshake messages, keepalives, packets staged during a handshake) is copied into spare
// buffers of its own.
//
// The device makes its sink calls with its lock held, so nothing is sent or written before
// Flush, however much one call produces: when the spare buffers run out, more are taken (what
// one call can produce is bounded by the device's own state: its staged packets, a message per
// peer) and given back at the next Flush.
//
//   BatchedSink out({.send = ..., .deliver = ...});
//   out.SetCurrent(p);
//   device.FinishOutbound(job, storage, out);   // the device calls SendDatagram
//   out.SetCurrent(nullptr);
//   out.Flush();                                // sends, after the device call returned

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "wg/device.h"
#include "wg/packet.h"

namespace zorlin::wg {

class BatchedSink : public Sink {
public:
  struct Io {
    // A run of datagrams to one endpoint, in the order the device sent them.
    std::function<void(const Endpoint& to, PacketBatch datagrams)> send;
    std::function<void(PacketBatch packets)> deliver;
  };

  explicit BatchedSink(Io io);

  // The buffer that the next Finish call's output may be taken from in place.
  void SetCurrent(Packet* p) { current_ = p; }

  void SendDatagram(const Endpoint& to, Bytes datagram) override;
  void DeliverPacket(Bytes packet) override;

  // Hands everything gathered to the Io, then makes the spare buffers free again.
  void Flush();

private:
  Packet* Place(Bytes bytes);

  Io io_;
  // The first arena stays; the others are taken when it runs out and freed at Flush.
  std::vector<std::unique_ptr<PacketArena>> spares_;
  std::size_t used_ = 0;  // spare buffers handed out since the last Flush, over all arenas
  Packet* current_ = nullptr;
  std::vector<std::pair<Endpoint, Packet*>> sends_;
  std::vector<Packet*> delivers_;
  std::vector<Packet*> batch_;
};

}  // namespace zorlin::wg
