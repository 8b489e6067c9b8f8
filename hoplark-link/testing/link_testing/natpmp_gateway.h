// A home router's NAT-PMP service on a loopback UDP port, answering on a
// thread of its own in the bytes a real one sends: the external address, and
// UDP mappings granted for at most `max_lifetime` at the suggested port (or
// its own when none is suggested). It can refuse, stay silent for the first
// requests, send a stray answer first, or answer as a PCP-only gateway.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "base/bytes.h"

namespace hoplark::link::link_testing {

class NatPmpGateway {
 public:
  struct Behaviour {
    std::array<std::uint8_t, 4> external{198, 51, 100, 20};
    std::uint16_t result = 0;  // for every answer
    std::uint32_t max_lifetime = 3600;
    std::uint32_t epoch = 1000;
    int ignore_first = 0;            // requests that get no answer
    bool stray_first = false;        // each answer follows one for another request
    bool speaks_pcp = false;         // answers with a PCP head of its own version
    bool refused_head_only = false;  // a refusal carries only the head
  };

  // One request as the gateway read it.
  struct Request {
    std::vector<std::uint8_t> bytes;
    std::uint8_t opcode = 0xff;
    std::uint16_t internal_port = 0;
    std::uint16_t suggested_port = 0;
    std::uint32_t lifetime = 0;
  };

  // How long the gateway's end waits for its thread.
  static constexpr std::chrono::seconds kEndLimit{30};

  explicit NatPmpGateway(Behaviour behaviour) : behaviour_(behaviour) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    served_ = serving_.get_future();
    thread_ = std::thread([this] {
      serve();
      serving_.set_value();
    });
  }
  ~NatPmpGateway() {
    // A datagram of its own wakes the blocked receive, which then sees the
    // flag; sent again until the thread has ended, as a datagram may be lost.
    quit_ = true;
    asio::io_context io;
    asio::ip::udp::socket waker(io, asio::ip::udp::v4());
    const std::uint8_t quit = 0xff;
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    do {
      std::error_code ec;
      waker.send_to(asio::buffer(&quit, 1), endpoint(), 0, ec);
    } while (served_.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline);
    if (served_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Its thread still uses this gateway: it can be neither joined nor left.
      std::fprintf(stderr, "the NAT-PMP gateway's thread had not ended %lld s after it was asked to quit\n",
                   static_cast<long long>(kEndLimit.count()));
      std::abort();
    }
    thread_.join();
  }

  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    std::array<std::uint8_t, 1100> in{};
    std::uint16_t own_port = 50000;
    while (!quit_) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      auto n = socket_.receive_from(asio::buffer(in), from, 0, ec);
      if (ec || (n == 1 && in[0] == 0xff)) continue;
      Request r;
      r.bytes.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      if (n >= 2) r.opcode = in[1];
      if (n == 12) {
        r.internal_port = load_be16(in.data() + 4);
        r.suggested_port = load_be16(in.data() + 6);
        r.lifetime = load_be32(in.data() + 8);
      }
      int seen = 0;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        seen = static_cast<int>(requests_.size());
      }
      if (seen <= behaviour_.ignore_first) continue;
      std::vector<std::uint8_t> out;
      if (behaviour_.speaks_pcp) {
        // Unsupported version, in PCP's own head.
        out = {2, static_cast<std::uint8_t>(0x80 | r.opcode), 0, 1};
        append_be32(out, 0);
        append_be32(out, behaviour_.epoch);
        out.resize(24, 0);
      } else if (r.opcode == 0 && n == 2) {
        out = answer_head(0, behaviour_.result);
        if (!(behaviour_.result != 0 && behaviour_.refused_head_only))
          out.insert(out.end(), behaviour_.external.begin(), behaviour_.external.end());
      } else if (r.opcode == 1 && n == 12) {
        out = answer_head(1, behaviour_.result);
        if (!(behaviour_.result != 0 && behaviour_.refused_head_only)) {
          const bool grant = behaviour_.result == 0 && r.lifetime != 0;
          std::uint16_t port = r.suggested_port != 0 ? r.suggested_port : own_port;
          append_be16(out, r.internal_port);
          append_be16(out, grant ? port : 0);
          append_be32(out, grant ? std::min(r.lifetime, behaviour_.max_lifetime) : 0);
        }
      } else {
        out = answer_head(r.opcode, 5);  // unsupported opcode
      }
      if (behaviour_.stray_first) {
        // An answer to the other request, as a late copy would be.
        auto stray = answer_head(r.opcode == 0 ? 1 : 0, 0);
        stray.resize(r.opcode == 0 ? 16 : 12, 7);
        socket_.send_to(asio::buffer(stray), from, 0, ec);
      }
      socket_.send_to(asio::buffer(out), from, 0, ec);
    }
  }

  std::vector<std::uint8_t> answer_head(std::uint8_t opcode, std::uint16_t result) const {
    std::vector<std::uint8_t> out = {0, static_cast<std::uint8_t>(0x80 | opcode)};
    append_be16(out, result);
    append_be32(out, behaviour_.epoch);
    return out;
  }

  Behaviour behaviour_;
  asio::io_context io_;
  asio::ip::udp::socket socket_{io_};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::atomic<bool> quit_{false};
  std::promise<void> serving_;
  std::future<void> served_;
  std::thread thread_;
};

}  // namespace hoplark::link::link_testing
