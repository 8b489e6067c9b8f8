#include "relay/dns_tcp.h"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/bytes.h"
#include "base/runtime.h"

namespace hoplark::relay {

namespace {

using asio::ip::tcp;
// The admission's rates run on the service's clock, which a test may drive.
// A connection's deadline and idle limit are only slept on with an Asio
// timer (with_timeout), so they stay on the steady clock of Asio's timers,
// which a test's clock could not wake.
using Steady = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// `op` done by `until`; false when it failed or time ran out, in which case
// the socket is left for the caller to close.
asio::awaitable<bool> by(Steady::time_point until, asio::awaitable<bool> op) {
  auto now = Steady::now();
  if (now >= until) co_return false;
  auto done = co_await with_timeout(until - now, std::move(op));
  co_return done.has_value() && *done;
}

// One whole message: its two length bytes, then as many more.
asio::awaitable<bool> read_message(tcp::socket& socket, std::vector<std::uint8_t>& msg) {
  std::array<std::uint8_t, 2> head{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), kTuple);
  if (ec) co_return false;
  msg.resize(load_be16(head.data()));
  auto [ec2, m] = co_await asio::async_read(socket, asio::buffer(msg), kTuple);
  co_return !ec2;
}

asio::awaitable<bool> write_all(tcp::socket& socket, const std::vector<std::uint8_t>& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  co_return !ec;
}

}  // namespace

DnsTcpService::DnsTcpService(tcp::acceptor acceptor, DnsTcpLimits limits, std::shared_ptr<const Clock> clock,
                             DnsAnswerer answer)
    : acceptor_(std::move(acceptor)),
      limits_(std::move(limits)),
      answer_(std::move(answer)),
      admitted_(ConnectionLimits::make({.total = limits_.max_clients,
                                        .per_source = limits_.max_clients_per_source,
                                        .per_network = limits_.max_clients_per_network,
                                        .per_site = limits_.max_clients_per_site,
                                        .new_per_site = limits_.new_clients_per_site},
                                       limits_.budget, std::move(clock))) {}

std::shared_ptr<DnsTcpService> DnsTcpService::start(tcp::acceptor acceptor, DnsTcpLimits limits,
                                                    std::shared_ptr<const Clock> clock, DnsAnswerer answer) {
  std::shared_ptr<DnsTcpService> self(
      new DnsTcpService(std::move(acceptor), std::move(limits), std::move(clock), std::move(answer)));
  asio::co_spawn(self->acceptor_.get_executor(), accept_loop(self), asio::detached);
  return self;
}

asio::awaitable<void> DnsTcpService::accept_loop(std::shared_ptr<DnsTcpService> self) {
  for (;;) {
    auto next = co_await accept_admitted(self->acceptor_, *self->admitted_, self->stopped_);
    if (!next) co_return;
    self->sockets_.remove_if([](const auto& w) { return w.expired(); });
    auto socket = std::make_shared<tcp::socket>(std::move(next->socket));
    self->sockets_.push_back(socket);
    asio::co_spawn(self->acceptor_.get_executor(), serve(self, std::move(socket), std::move(next->place)),
                   asio::detached);
  }
}

asio::awaitable<void> DnsTcpService::serve(std::shared_ptr<DnsTcpService> self, std::shared_ptr<tcp::socket> socket,
                                           [[maybe_unused]] Admission place) {
  auto deadline = Steady::now() + self->limits_.deadline;
  std::vector<std::uint8_t> msg, out;
  std::error_code ec;
  const auto from = socket->remote_endpoint(ec).address();
  for (;;) {
    if (!co_await by(std::min(deadline, Steady::now() + self->limits_.idle), read_message(*socket, msg))) break;
    if (self->stopped_) break;
    auto answer = self->answer_(msg, from);
    if (!answer) continue;
    out.clear();
    append_be16(out, static_cast<std::uint16_t>(answer->size()));
    out.insert(out.end(), answer->begin(), answer->end());
    if (!co_await by(deadline, write_all(*socket, out))) break;
  }
  std::error_code ignored;
  socket->close(ignored);
}

void DnsTcpService::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  for (auto& w : sockets_)
    if (auto s = w.lock()) s->close(ignored);
}

}  // namespace hoplark::relay
