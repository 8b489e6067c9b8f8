// A loopback relay between QUIC clients and a server that can stall
// handshakes: while stalling it passes the server's Retry packets (so that
// clients prove their address) and drops everything else the server sends.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/runtime.h"

namespace hoplark::link::link_testing {

// Both directions and stop() run on one strand: a socket closed on another
// thread while a received datagram waits to be handled is a race.
struct LoopbackProxy {
  LoopbackProxy(asio::any_io_executor strand, asio::ip::udp::endpoint server)
      : strand(strand),
        front(strand, {asio::ip::make_address("127.0.0.1"), 0}),
        back(strand, {asio::ip::make_address("127.0.0.1"), 0}),
        server(server) {}
  asio::any_io_executor strand;
  asio::ip::udp::socket front;  // clients talk to this one
  asio::ip::udp::socket back;   // the server sees this one
  asio::ip::udp::endpoint server;
  asio::ip::udp::endpoint client;  // the last client heard from
  std::atomic<bool> stalling{true};

  // How long stop() waits for the strand: only a runtime that no longer runs
  // takes that long.
  static constexpr std::chrono::seconds kStopLimit{30};

  // Closes both sockets on the proxy's strand; once it returns true nothing
  // more passes. False when the strand had not run the close within
  // kStopLimit. Called from a thread outside the proxy's strand.
  [[nodiscard]] bool stop() {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(strand, [this, closed] {
      std::error_code ec;
      front.close(ec);
      back.close(ec);
      closed->set_value();
    });
    return done.wait_for(kStopLimit) == std::future_status::ready;
  }
};

inline bool is_retry(const std::uint8_t* p, std::size_t n) {
  return n > 0 && (p[0] & 0x80) && (p[0] & 0x30) == 0x30;
}

inline asio::awaitable<void> proxy_up(std::shared_ptr<LoopbackProxy> p) {
  std::vector<std::uint8_t> buf(65536);
  // Received into a local: the system writes it outside the strand, where
  // proxy_down may be reading `client`.
  asio::ip::udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await p->front.async_receive_from(asio::buffer(buf), from,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !p->front.is_open()) co_return;
    if (ec) continue;
    p->client = from;
    std::error_code e2;
    p->back.send_to(asio::buffer(buf.data(), n), p->server, 0, e2);
  }
}

inline asio::awaitable<void> proxy_down(std::shared_ptr<LoopbackProxy> p) {
  std::vector<std::uint8_t> buf(65536);
  asio::ip::udp::endpoint from;
  for (;;) {
    auto [ec, n] =
        co_await p->back.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !p->back.is_open()) co_return;
    if (ec) continue;
    if (p->stalling && !is_retry(buf.data(), n)) continue;
    std::error_code e2;
    p->front.send_to(asio::buffer(buf.data(), n), p->client, 0, e2);
  }
}

inline std::shared_ptr<LoopbackProxy> start_proxy(Runtime& rt, asio::ip::udp::endpoint server) {
  auto p = std::make_shared<LoopbackProxy>(rt.new_strand(), server);
  // On the proxy's own strand, not a new one as Runtime::spawn would give; an
  // exception that escapes is rethrown on the runtime's thread, which reports it.
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(p->strand, proxy_up(p), rethrow);
  asio::co_spawn(p->strand, proxy_down(p), rethrow);
  return p;
}

}  // namespace hoplark::link::link_testing
