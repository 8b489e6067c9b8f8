// A loopback TCP proxy in front of a server that can go silent: while silent
// it keeps every connection open and accepts new ones but passes no byte
// either way, as a relay that hangs or a NAT that dropped its mapping looks
// from the client's side. A test may be told of every piece it reads.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace hoplark::link::link_testing {

class TcpProxy : public std::enable_shared_from_this<TcpProxy> {
 public:
  static std::shared_ptr<TcpProxy> start(asio::any_io_executor ex, asio::ip::tcp::endpoint server) {
    // One strand for the proxy's sockets: stop() closes them beside the pumps.
    auto strand = asio::make_strand(ex);
    std::shared_ptr<TcpProxy> p(new TcpProxy(strand, server));
    asio::co_spawn(strand, accept_loop(p), asio::detached);
    return p;
  }
  std::uint16_t port() const { return port_; }
  void set_silent(bool silent) { silent_ = silent; }
  // Called on the proxy's strand with each piece read, before it is passed
  // on or dropped: whether it goes toward the server, and whether it passes.
  // Set before the first connection.
  void on_piece(std::function<void(bool toward_server, bool passes)> f) { on_piece_ = std::move(f); }
  // Closes the listener and every connection, so that nothing waits on a
  // silent one past the test.
  void stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      std::error_code ec;
      self->acceptor_.close(ec);
      std::lock_guard lock(self->mu_);
      for (auto& weak : self->sockets_) {
        if (auto s = weak.lock()) s->close(ec);
      }
    });
  }

 private:
  TcpProxy(asio::any_io_executor ex, asio::ip::tcp::endpoint server)
      : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}), server_(server) {
    port_ = acceptor_.local_endpoint().port();
  }

  using As = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;

  static asio::awaitable<void> accept_loop(std::shared_ptr<TcpProxy> self) {
    for (;;) {
      auto [ec, front] = co_await self->acceptor_.async_accept(As{});
      if (ec) co_return;
      auto back = std::make_shared<asio::ip::tcp::socket>(self->acceptor_.get_executor());
      auto [cec] = co_await back->async_connect(self->server_, As{});
      if (cec) continue;
      auto f = std::make_shared<asio::ip::tcp::socket>(std::move(front));
      {
        std::lock_guard lock(self->mu_);
        self->sockets_.push_back(f);
        self->sockets_.push_back(back);
      }
      asio::co_spawn(self->acceptor_.get_executor(), pump(self, f, back, true), asio::detached);
      asio::co_spawn(self->acceptor_.get_executor(), pump(self, back, f, false), asio::detached);
    }
  }

  // Copies from one side to the other; while silent, what arrives is read
  // and dropped so the sender is never pushed back.
  static asio::awaitable<void> pump(std::shared_ptr<TcpProxy> self, std::shared_ptr<asio::ip::tcp::socket> from,
                                    std::shared_ptr<asio::ip::tcp::socket> to, bool toward_server) {
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), As{});
      if (ec) break;
      const bool silent = self->silent_;
      if (self->on_piece_) self->on_piece_(toward_server, !silent);
      if (silent) continue;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), As{});
      if (wec) break;
    }
    std::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint server_;
  std::uint16_t port_ = 0;
  std::atomic<bool> silent_{false};
  std::function<void(bool, bool)> on_piece_;
  std::mutex mu_;
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> sockets_;
};

}  // namespace hoplark::link::link_testing
