// Connections to the relay program from a loopback source address of the
// test's choosing, and the probe that tells whether the relay's HTTPS side
// turns that source away. The relay closes a connection past its limits as
// it comes, before any TLS, so a probe it refuses fails its handshake with
// the connection ended, while one it admits completes it; whichever limit
// refused it (the source's, its network's, the relay's or the process's
// descriptors) makes no difference to the probe.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "link/relay/tls_stream.h"

namespace hoplark::relay {

// Forwards TCP connections from a loopback port to the relay from another
// loopback source address, so that one test process is several sources.
// Given a receive buffer size, its sockets to the relay keep that buffer
// (the system grows none for them), so that what the relay sends waits in
// the relay once the forwarder holds it; they take segments of a
// wide-area path's size then, as a window smaller than loopback's 64 KB
// segments would let the relay's system send only at its timers' pace.
class SourceForwarder {
 public:
  SourceForwarder(asio::any_io_executor ex, std::uint16_t relay_port, std::string source,
                  std::optional<int> receive_buffer = std::nullopt)
      : state_(std::make_shared<State>(ex, relay_port, source, receive_buffer)) {
    asio::co_spawn(ex, accept_loop(state_), asio::detached);
  }
  ~SourceForwarder() {
    std::promise<void> done;
    asio::post(state_->acceptor.get_executor(), [&] {
      std::error_code ec;
      state_->acceptor.close(ec);
      done.set_value();
    });
    done.get_future().get();
  }
  std::uint16_t port() const { return port_; }
  // While held, nothing the relay sends goes on to the clients: they are as
  // clients that stopped reading.
  void hold(bool held) { state_->held = held; }

 private:
  static constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  using tcp = asio::ip::tcp;

  struct State {
    State(asio::any_io_executor ex, std::uint16_t relay_port, const std::string& source,
          std::optional<int> receive_buffer)
        : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}),
          relay({asio::ip::make_address("127.0.0.1"), relay_port}),
          from(asio::ip::make_address(source)),
          receive_buffer(receive_buffer) {}
    tcp::acceptor acceptor;
    tcp::endpoint relay;
    asio::ip::address from;
    std::optional<int> receive_buffer;
    std::atomic<bool> held{false};
  };

  // Copies `in` to `out`; while `held` says so, it waits before each read.
  static asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> in, std::shared_ptr<tcp::socket> out,
                                    const std::atomic<bool>* held = nullptr) {
    std::array<std::uint8_t, 4096> buf;
    asio::steady_timer wait(in->get_executor());
    for (;;) {
      while (held && *held) {
        wait.expires_after(std::chrono::milliseconds(1));
        co_await wait.async_wait(kTuple);
      }
      auto [ec, n] = co_await in->async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*out, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    std::error_code ignored;
    in->close(ignored);
    out->close(ignored);
  }
  static asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, client] = co_await st->acceptor.async_accept(kTuple);
      if (ec || !st->acceptor.is_open()) co_return;
      auto down = std::make_shared<tcp::socket>(std::move(client));
      auto up = std::make_shared<tcp::socket>(ex);
      std::error_code e;
      up->open(tcp::v4(), e);
      if (!e) up->bind({st->from, 0}, e);
      if (!e && st->receive_buffer) {
        up->set_option(tcp::socket::receive_buffer_size(*st->receive_buffer), e);
        if (!e) up->set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>(1400), e);
      }
      if (!e) up->connect(st->relay, e);
      if (e) continue;
      asio::co_spawn(ex, pipe(down, up), asio::detached);
      asio::co_spawn(ex, pipe(up, down, &st->held), asio::detached);
    }
  }

  std::shared_ptr<State> state_;
  std::uint16_t port_ = state_->acceptor.local_endpoint().port();
};

// Whether the relay turned a TLS connection to `port` (a forwarder's, for
// its source) away: the handshake ended with the connection. A handshake
// that never got an answer in the time given proves nothing either way.
inline bool turned_away_over_https(asio::any_io_executor ex, std::uint16_t port, const link::TlsCredentials& trust) {
  auto tls =
      asio::co_spawn(ex, link::TlsStream::connect("localhost", port, trust, std::chrono::seconds(30)), asio::use_future)
          .get();
  if (tls) {
    asio::post(ex, [t = *tls] { t->close(); });
    return false;
  }
  return tls.error().to_string().starts_with("the tls handshake failed");
}

}  // namespace hoplark::relay
