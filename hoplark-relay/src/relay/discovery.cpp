#include "relay/discovery.h"

#include <string>

#include <asio/this_coro.hpp>

#include "base/runtime.h"
#include "relay/server.h"

namespace hoplark::relay {
namespace {

using asio::ip::udp;

// Counts a client from its accepted attempt until its connection ends.
struct Counted {
  explicit Counted(std::shared_ptr<DiscoveryService::State> s) : state(std::move(s)) { ++state->clients; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --state->clients; }
  std::shared_ptr<DiscoveryService::State> state;
};

// Counts a client against its source from its handshake until it ends.
struct FromSource {
  FromSource(std::shared_ptr<DiscoveryService::State> s, std::string from)
      : state(std::move(s)), source(std::move(from)) {
    ++state->per_source[source];
  }
  FromSource(const FromSource&) = delete;
  FromSource& operator=(const FromSource&) = delete;
  ~FromSource() {
    auto it = state->per_source.find(source);
    if (it != state->per_source.end() && --it->second == 0) state->per_source.erase(it);
  }
  std::shared_ptr<DiscoveryService::State> state;
  std::string source;
};

asio::awaitable<void> hold(link::QuicConnecting connecting, std::shared_ptr<Counted> counted) {
  auto connection = co_await connecting.handshake();
  if (!connection) co_return;
  auto path = connection->path();
  if (!path || path->address.kind != link::TransportAddress::Kind::Ip) co_return;
  auto source = source_of(path->address.ip.address());
  auto& state = *counted->state;
  if (auto it = state.per_source.find(source); it != state.per_source.end() && it->second >= state.max_per_source) {
    // Its handshake is spent; what it would hold from now on is not.
    connection->close(0, {});
    co_return;
  }
  FromSource from(counted->state, std::move(source));
  // The endpoint tells the client where it is; the service only keeps the
  // connection open until the client leaves.
  co_await connection->closed();
}

asio::awaitable<void> accept_loop(link::QuicEndpoint endpoint, std::shared_ptr<DiscoveryService::State> state) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto attempt = co_await endpoint.accept();
    if (!attempt) co_return;
    // Dropping an attempt refuses it.
    if (state->clients.load() >= state->max_clients) continue;
    auto connecting = attempt->accept();
    if (!connecting) continue;
    spawn_detached(ex, hold(std::move(*connecting), std::make_shared<Counted>(state)));
  }
}

}  // namespace

Result<std::shared_ptr<DiscoveryService>> DiscoveryService::start(asio::any_io_executor ex, DiscoveryOptions options) {
  auto settings = link::QuicSettings::minimal();
  settings.disable_relays();
  settings.direct_paths = false;
  settings.set_alpns({std::string(link::kDiscoveryAlpn)});
  settings.tell_observed_address = true;
  settings.idle_timeout = options.idle_timeout;
  // The clients keep their connections alive; the service never does.
  settings.keep_alive = options.idle_timeout * 2;
  settings.transport = options.transport;
  for (const auto& at : options.listen)
    if (auto ok = settings.set_bind_address(at); !ok) return fail("bad discovery address", ok.error());
  auto endpoint = link::QuicEndpoint::bind(ex, std::move(settings));
  if (!endpoint) return fail("the discovery service would not bind", endpoint.error());
  std::shared_ptr<DiscoveryService> service(new DiscoveryService(*endpoint));
  service->state_->max_clients = options.max_clients;
  service->state_->max_per_source = options.max_clients_per_source;
  spawn_detached(ex, accept_loop(*endpoint, service->state_));
  return service;
}

DiscoveryService::~DiscoveryService() {
  stop();
}

udp::endpoint DiscoveryService::local(udp family) const {
  for (const auto& at : endpoint_.local_addresses())
    if (at.protocol() == family) return at;
  return {};
}

void DiscoveryService::stop() {
  endpoint_.close_now();
}

}  // namespace hoplark::relay
