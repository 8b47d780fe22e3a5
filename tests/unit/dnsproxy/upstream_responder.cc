/*
 * Runs a scripted DNS upstream for tests on one io_context thread, with a UDP socket and a TCP
 * listener sharing one port. Every query from either goes through Handle, which records it and
 * answers by the behaviour set last. Answers leave through a callback that either sends a datagram
 * to the query's source or writes a length-prefixed frame on its TCP connection. The counters sit
 * under a mutex because the test thread reads them through the getters. Sockets, timers and held
 * answers are used from the io thread, which Release and the destructor reach by posting work to
 * it.
 */
#include "upstream_responder.h"

#include <ldns/ldns.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sys/socket.h>

namespace zorlin::dnsproxy::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Builds a response with the given identifier, the query's opcode and RD flag, and a clone of its
// first question, whose owner name becomes the owner of the answers. With large set it holds 12
// TXT records of 240 repeated letters, a to l. Otherwise it holds one A record unless address is
// empty; address is read only in that branch, so callers pass nullptr with large. A record that
// fails to parse is left out, and a failed serialization gives an empty vector.
std::vector<std::uint8_t> Build(const ldns_pkt* query, std::uint16_t id, const char* address,
                                bool large) {
  ldns_pkt* r = ldns_pkt_new();
  ldns_pkt_set_id(r, id);
  ldns_pkt_set_qr(r, true);
  ldns_pkt_set_opcode(r, ldns_pkt_get_opcode(query));
  ldns_pkt_set_rd(r, ldns_pkt_rd(query));
  ldns_pkt_set_ra(r, true);
  ldns_pkt_set_rcode(r, LDNS_RCODE_NOERROR);
  std::string owner = "example.com.";
  if (ldns_pkt_qdcount(query) > 0) {
    const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(query), 0);
    ldns_pkt_push_rr(r, LDNS_SECTION_QUESTION, ldns_rr_clone(q));
    char* o = ldns_rdf2str(ldns_rr_owner(q));
    owner = o;
    std::free(o);
  }
  std::vector<std::string> records;
  if (large) {
    for (int i = 0; i < 12; ++i) {
      records.push_back(owner + " 60 IN TXT \"" + std::string(240, static_cast<char>('a' + i)) +
                        "\"");
    }
  } else if (*address != '\0') {
    records.push_back(owner + " 60 IN A " + address);
  }
  for (const auto& text : records) {
    ldns_rr* rr = nullptr;
    if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
      ldns_pkt_push_rr(r, LDNS_SECTION_ANSWER, rr);
    }
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  std::vector<std::uint8_t> out;
  if (ldns_pkt2wire(&wire, r, &size) == LDNS_STATUS_OK) out.assign(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(r);
  return out;
}

}  // namespace

struct UpstreamResponder::Impl {
  Impl(const std::string& address, std::uint16_t port)
      : ip(address), sock(io, udp::endpoint(asio::ip::make_address(address), port)) {
    bound = sock.local_endpoint().port();
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::make_address(address), bound));
    acceptor.listen();
    Accept();
    // A burst of hundreds of queries from a fast proxy overflows the default receive buffer
    // while this one thread is busy answering; the dropped queries would look like a silent
    // upstream. As root the limit of the host does not apply.
    const int size = 8 << 20;
    // 8 << 20 is 8 MiB. The forced option is tried first; if it fails, the ordinary option is
    // requested and its result is ignored.
    if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      (void)::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    Receive();
    // Accept and Receive queue their operations before run starts, so run has work and keeps the
    // thread going until everything is closed.
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    // Closing is posted to the io thread, where the sockets are used. It aborts pending operations
    // and cancels timers, so run runs out of work and join returns. Held answers are dropped
    // unsent.
    asio::post(io, [this] {
      boost::system::error_code ignored;
      sock.close(ignored);
      acceptor.close(ignored);
      for (auto& c : streams) c->close(ignored);
      for (auto& t : timers) t->cancel();
    });
    thread.join();
  }

  void Receive() {
    sock.async_receive_from(asio::buffer(buf), peer,
                            [this](const boost::system::error_code& ec, std::size_t n) {
                              if (ec == asio::error::operation_aborted || !sock.is_open()) return;
                              if (!ec) {
                                Handle(buf.data(), n, false,
                                       [this, to = peer](std::vector<std::uint8_t> w) {
                                         Send(std::move(w), to);
                                       });
                              }
                              Receive();
                            });
  }

  void Accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        // Kept in streams so the destructor can close it; the shared pointer also keeps the socket
        // alive across the reads.
        auto c = std::make_shared<tcp::socket>(std::move(s));
        streams.push_back(c);
        ReadStream(c);
      }
      Accept();
    });
  }

  void ReadStream(const std::shared_ptr<tcp::socket>& c) {
    auto len = std::make_shared<std::array<std::uint8_t, 2>>();
    asio::async_read(*c, asio::buffer(*len), [this, c, len](const boost::system::error_code& ec,
                                                            std::size_t) {
      if (ec) return;
      // The two prefix bytes are a big-endian length: 0x01 0x2c gives a 300-byte body.
      auto body = std::make_shared<std::vector<std::uint8_t>>((*len)[0] << 8 | (*len)[1]);
      asio::async_read(*c, asio::buffer(*body), [this, c, body](const boost::system::error_code& e,
                                                                std::size_t) {
        if (e) return;
        Handle(body->data(), body->size(), true, [this, c](std::vector<std::uint8_t> wire) {
          auto f = std::make_shared<std::vector<std::uint8_t>>(std::move(wire));
          const std::size_t size = f->size();
          // The reply gets the same prefix. f owns the buffer and is captured by the write
          // handler, so it lives until the write ends.
          f->insert(f->begin(), {static_cast<std::uint8_t>(size >> 8),
                                 static_cast<std::uint8_t>(size & 0xFF)});
          asio::async_write(*c, asio::buffer(*f),
                            [f](const boost::system::error_code&, std::size_t) {});
        });
        // The next read is armed only after this query is handled, so queries on one connection
        // are taken in order. Any read error ends the loop for that connection.
        ReadStream(c);
      });
    });
  }

  void Send(std::vector<std::uint8_t> wire, udp::endpoint to) {
    auto b = std::make_shared<std::vector<std::uint8_t>>(std::move(wire));
    sock.async_send_to(asio::buffer(*b), to,
                       [this, b](const boost::system::error_code& ec, std::size_t) {
                         // Counted only when a send completes without error, and under the lock
                         // because SentOverUdp reads it from another thread.
                         if (ec) return;
                         std::lock_guard lock(mu);
                         ++sentOverUdp;
                       });
  }

  void Handle(const std::uint8_t* data, std::size_t n, bool stream,
              std::function<void(std::vector<std::uint8_t>)> reply) {
    ldns_pkt* q = nullptr;
    // A query that does not parse is dropped without being recorded or answered.
    if (ldns_wire2pkt(&q, data, n) != LDNS_STATUS_OK) {
      if (q) ldns_pkt_free(q);
      return;
    }
    Behaviour b;
    std::chrono::milliseconds d;
    {
      std::lock_guard lock(mu);
      ids.push_back(ldns_pkt_id(q));
      opcodes.push_back(static_cast<int>(ldns_pkt_get_opcode(q)));
      ports.push_back(peer.port());
      if (stream) ++overTcp;
      // Behaviour and delay are copied together under the lock, so a concurrent Set applies to
      // this query either whole or not at all.
      b = behaviour;
      d = delay;
    }
    const std::uint16_t id = ldns_pkt_id(q);
    switch (b) {
      case Behaviour::kAnswer:
        reply(Build(q, id, "192.0.2.1", false));
        break;
      case Behaviour::kLate: {
        auto t = std::make_shared<asio::steady_timer>(io, d);
        // The timer is kept in timers so the destructor can cancel it. Its handler removes it and
        // sends nothing once the socket is closed.
        timers.push_back(t);
        t->async_wait([this, t, answer = Build(q, id, "192.0.2.1", false),
                       reply](const boost::system::error_code& ec) mutable {
          std::erase(timers, t);
          if (!ec && sock.is_open()) reply(std::move(answer));
        });
        break;
      }
      case Behaviour::kWrongId:
        // XOR with a nonzero mask always changes the identifier: 0x1234 becomes 0x4761.
        reply(Build(q, static_cast<std::uint16_t>(id ^ 0x5555), "192.0.2.99", false));
        break;
      case Behaviour::kWrongIdThenRight:
        reply(Build(q, static_cast<std::uint16_t>(id ^ 0x5555), "192.0.2.99", false));
        reply(Build(q, id, "192.0.2.1", false));
        break;
      case Behaviour::kLarge:
        reply(Build(q, id, nullptr, true));
        break;
      case Behaviour::kLargeTruncated:
      case Behaviour::kLargeCut: {
        std::vector<std::uint8_t> answer = Build(q, id, nullptr, true);
        const std::size_t offer =
            ldns_pkt_edns(q) ? std::max<std::size_t>(ldns_pkt_edns_udp_size(q), 512) : 512;
        if (!stream && answer.size() > offer) {
          if (b == Behaviour::kLargeCut) {
            answer.resize(offer);
          } else {
            // An empty address gives the header and question with no answer records.
            answer = Build(q, id, "", false);
          }
          answer[2] |= 0x02;
        }
        reply(std::move(answer));
        break;
      }
      case Behaviour::kSilent:
        break;
      case Behaviour::kHold:
        // The answer is built now and sent only when Release runs the closure.
        held.push_back([reply, answer = Build(q, id, "192.0.2.1", false)]() mutable {
          reply(std::move(answer));
        });
        break;
      case Behaviour::kTwice: {
        reply(Build(q, id, "192.0.2.1", false));
        auto t = std::make_shared<asio::steady_timer>(io, d);
        timers.push_back(t);
        t->async_wait([this, t, copy = Build(q, id, "192.0.2.99", false),
                       reply](const boost::system::error_code& ec) mutable {
          std::erase(timers, t);
          if (!ec && sock.is_open()) reply(std::move(copy));
        });
        break;
      }
      case Behaviour::kGarbage: {
        std::vector<std::uint8_t> g = {static_cast<std::uint8_t>(id >> 8),
                                       static_cast<std::uint8_t>(id & 0xFF),
                                       0x81,
                                       0x80,
                                       0,
                                       1,
                                       0,
                                       5,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0xC0,
                                       0x0C,
                                       0xC0};
        reply(std::move(g));
        break;
      }
    }
    // Freed last; Build has already cloned the question and copied its owner text, so the answers
    // hold nothing from q.
    ldns_pkt_free(q);
  }

  std::string ip;
  std::uint16_t bound = 0;
  asio::io_context io;
  udp::socket sock;
  std::array<std::uint8_t, 65536> buf{};
  udp::endpoint peer;
  tcp::acceptor acceptor{io};
  std::vector<std::shared_ptr<tcp::socket>> streams;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  std::vector<std::function<void()>> held;  // on the thread only
  std::thread thread;

  // Guards the fields below, which the test thread reads through the getters.
  mutable std::mutex mu;
  Behaviour behaviour = Behaviour::kAnswer;
  std::chrono::milliseconds delay{0};
  std::vector<std::uint16_t> ids;
  std::vector<int> opcodes;
  std::vector<std::uint16_t> ports;
  std::size_t overTcp = 0;
  std::size_t sentOverUdp = 0;
};

UpstreamResponder::UpstreamResponder(const std::string& ip, std::uint16_t port)
    : impl_(std::make_unique<Impl>(ip, port)) {}

UpstreamResponder::~UpstreamResponder() = default;

void UpstreamResponder::Set(Behaviour b, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->behaviour = b;
  impl_->delay = delay;
}

std::uint16_t UpstreamResponder::Port() const { return impl_->bound; }

std::string UpstreamResponder::Address() const { return impl_->ip + ":" + std::to_string(Port()); }

std::vector<std::uint16_t> UpstreamResponder::Ids() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ids;
}

// Counts only queries that parsed, because Handle adds to ids only after a successful parse.
std::size_t UpstreamResponder::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ids.size();
}

std::size_t UpstreamResponder::ReceivedOverTcp() const {
  std::lock_guard lock(impl_->mu);
  return impl_->overTcp;
}

std::vector<int> UpstreamResponder::Opcodes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->opcodes;
}

std::vector<std::uint16_t> UpstreamResponder::Ports() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ports;
}

std::size_t UpstreamResponder::SentOverUdp() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sentOverUdp;
}

void UpstreamResponder::Release() {
  asio::post(impl_->io, [impl = impl_.get()] {
    // Runs on the io thread, where held is used. The list is taken and emptied first, and no held
    // answer is sent once the socket is closed.
    for (auto& answer : std::exchange(impl->held, {})) {
      if (impl->sock.is_open()) answer();
    }
  });
}

}  // namespace zorlin::dnsproxy::testing
