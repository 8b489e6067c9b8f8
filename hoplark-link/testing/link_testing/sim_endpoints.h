// Whole QUIC endpoints on the simulated network: each endpoint's sockets sit
// inside its router's network (or on the internet) and it keeps the
// network's virtual clock; a relay between two endpoints is a fixed delay.
// One io_context, polled between the network's events, runs the endpoints'
// tasks, so every run takes the same steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "link/quic/datagram_transport.h"
#include "link/quic/quic.h"
#include "link_testing/sim_path_peer.h"

namespace hoplark::link::link_testing {

class SimTransport : public DatagramTransport {
 public:
  SimTransport(SimNetwork& net, int router) : net_(net), router_(router) {}
  TimePoint now() const override { return net_.now(); }
  Result<asio::ip::udp::endpoint> bind(const asio::ip::udp::endpoint& at, Receiver receive) override {
    if (at.address().is_unspecified() || at.port() == 0) return fail("the simulated network binds given addresses");
    net_.bind(router_, at, std::move(receive));
    return at;
  }
  void send(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
            std::span<const std::uint8_t> bytes) override {
    net_.send(router_, from, to, bytes);
  }
  void call_at(TimePoint at, std::function<void()> fn) override { net_.at(at, std::move(fn)); }

 private:
  SimNetwork& net_;
  int router_;
};

// Deterministic bytes for an endpoint's connection ids and tokens.
inline std::function<Result<void>(std::span<std::uint8_t>)> sim_random(std::uint8_t salt) {
  auto counter = std::make_shared<std::uint64_t>(0);
  return [counter, salt](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>((++*counter * 2654435761u >> 13) ^ salt);
    return Result<void>{};
  };
}

// A phone and a host, each behind its router, with two address-discovery
// services on the internet; the phone connects to the host through a relay.
// The host streams numbered blocks to the phone on the phone's stream.
struct SimEndpointScene {
  static constexpr std::size_t kBlock = 1000;
  static constexpr auto kRelayDelay = std::chrono::milliseconds(40);

  SimEndpointScene(SimRouter phone_router, SimRouter host_router)
      : guard(io.get_executor()),
        phone_nat(net.add_nat(asio::ip::make_address("203.0.113.10"), nat_of(phone_router))),
        host_nat(net.add_nat(asio::ip::make_address("198.51.100.20"), nat_of(host_router))) {
    using namespace std::chrono_literals;
    // A virtual clock far from zero, as a steady clock is.
    net.run_until(SimNetwork::TimePoint{} + 1h);
    us = endpoint(SimNetwork::kInternet, {asio::ip::make_address("192.0.2.1"), 7842}, 1, true);
    eu = endpoint(SimNetwork::kInternet, {asio::ip::make_address("192.0.2.2"), 7842}, 2, true);
    // Both home networks use the same address and port.
    phone = endpoint(phone_nat, {asio::ip::make_address("192.168.1.2"), 7842}, 3, false);
    host = endpoint(host_nat, {asio::ip::make_address("192.168.1.2"), 7842}, 4, false);
    relay_between(*phone, *host);
    relay_between(*host, *phone);
  }
  ~SimEndpointScene() {
    for (auto* ep : {&phone, &host, &us, &eu})
      if (*ep) (*ep)->close_now();
    io.poll();
  }

  QuicEndpoint endpoint(int router, asio::ip::udp::endpoint at, std::uint8_t n, bool service) {
    auto settings = QuicSettings::minimal();
    settings.disable_relays();
    Ed25519Seed seed{};
    seed.fill(n);
    settings.set_secret_key(HostKey(seed));
    if (service) {
      settings.set_alpns({std::string(kDiscoveryAlpn)});
      settings.tell_observed_address = true;
      settings.direct_paths = false;
    } else {
      settings.set_alpns({"hoplark/1"});
    }
    (void)settings.set_bind_address(at);
    settings.transport = std::make_shared<SimTransport>(net, router);
    settings.random_source = sim_random(n);
    auto bound = QuicEndpoint::bind(io.get_executor(), std::move(settings));
    return std::move(bound.value());
  }

  // Packets from `from` to relayed peers reach `to` after the relay's delay.
  void relay_between(QuicEndpoint& from, QuicEndpoint& to) {
    auto from_id = from.id();
    auto url = std::make_shared<const Url>(parse_url("https://relay.example./").value());
    from.set_relay(
        [this, from_id, &to](const EndpointId&, std::span<const std::uint8_t> packet) {
          if (relay_cut) return true;
          std::vector<RelayedPacket> batch{{from_id, {packet.begin(), packet.end()}}};
          net.at(net.now() + kRelayDelay, [&to, batch = std::move(batch)] { to.relay_received(batch); });
          return true;
        },
        url);
  }

  // Polls the endpoints' tasks after every event until `done` holds.
  template <class Done>
  bool run_for(std::chrono::milliseconds span, Done done) {
    io.poll();
    if (done()) return true;
    return net.run_until(net.now() + span, [&] {
      io.poll();
      return done();
    });
  }
  void run_for(std::chrono::milliseconds span) {
    run_for(span, [] { return false; });
  }

  // Both ask the services, the phone connects through the relay and opens
  // its stream, and the host takes the connection.
  bool connect() {
    using namespace std::chrono_literals;
    for (auto* ep : {&*phone, &*host})
      for (auto* service : {&*us, &*eu})
        asio::co_spawn(io, discover(*ep, service->local_addresses().front()), asio::detached);
    asio::co_spawn(io, accept_phone(), asio::detached);
    asio::co_spawn(io, connect_phone(), asio::detached);
    return run_for(10s, [&] { return host_conn && phone_reading; });
  }

  // The host writes the next block; blocks carry their number.
  void send_block() {
    auto number = next_block++;
    sent_at.push_back(net.now());
    std::vector<std::uint8_t> block(kBlock, static_cast<std::uint8_t>(number));
    store_be32(block.data(), number);
    outbox.insert(outbox.end(), block.begin(), block.end());
    // One writer at a time, so that blocks never interleave.
    if (!writing) {
      writing = true;
      asio::co_spawn(io, write_outbox(), asio::detached);
    }
  }
  // A block every 20 ms for `span`.
  void stream_for(std::chrono::milliseconds span) {
    using namespace std::chrono_literals;
    auto end = net.now() + span;
    while (net.now() < end) {
      send_block();
      run_for(20ms);
    }
  }
  bool all_arrived(std::chrono::milliseconds limit) {
    return run_for(limit, [&] { return arrived_at.size() == next_block; });
  }

  std::optional<PathSnapshot> host_path() const { return host_conn ? host_conn->path() : std::nullopt; }
  std::optional<PathSnapshot> phone_path() const { return phone_conn ? phone_conn->path() : std::nullopt; }
  bool both_direct() const {
    auto h = host_path(), p = phone_path();
    return h && p && !h->relayed && !p->relayed;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  SimNetwork net;
  int phone_nat;
  int host_nat;
  std::optional<QuicEndpoint> us, eu, phone, host;
  bool relay_cut = false;
  std::optional<QuicConnection> host_conn, phone_conn;
  std::optional<QuicStream> host_stream;
  bool phone_reading = false;
  std::uint32_t next_block = 0;
  std::vector<SimNetwork::TimePoint> sent_at;     // by block number
  std::vector<SimNetwork::TimePoint> arrived_at;  // by block number
  std::vector<std::optional<QuicConnection>> discovery;

 private:
  asio::awaitable<void> discover(QuicEndpoint& ep, asio::ip::udp::endpoint service) {
    auto c = co_await ep.discover(service);
    if (c) discovery.emplace_back(std::move(*c));
  }
  asio::awaitable<void> accept_phone() {
    auto attempt = co_await host->accept();
    if (!attempt) co_return;
    auto connecting = attempt->accept();
    if (!connecting) co_return;
    auto c = co_await connecting->handshake();
    if (!c) co_return;
    auto stream = co_await c->accept_bi();
    if (!stream) co_return;
    host_stream = std::move(*stream);
    host_conn = std::move(*c);
  }
  asio::awaitable<void> connect_phone() {
    auto c = co_await phone->connect_relayed(host->id());
    if (!c) co_return;
    phone_conn = *c;
    auto stream = co_await c->open_bi();
    if (!stream) co_return;
    const std::uint8_t hello[] = {'h', 'i', '\n'};
    if (!co_await stream->send.write_some(hello)) co_return;
    phone_reading = true;
    std::vector<std::uint8_t> pending;
    for (;;) {
      auto chunk = co_await stream->recv.read_chunk(65536);
      if (!chunk || !*chunk) co_return;
      pending.insert(pending.end(), (*chunk)->begin(), (*chunk)->end());
      while (pending.size() >= kBlock) {
        arrived_at.push_back(net.now());
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(kBlock));
      }
    }
  }
  asio::awaitable<void> write_outbox() {
    while (!outbox.empty() && host_stream) {
      auto n = co_await host_stream->send.write_some(outbox);
      if (!n) break;
      outbox.erase(outbox.begin(), outbox.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    writing = false;
  }
  std::vector<std::uint8_t> outbox;
  bool writing = false;
};

}  // namespace hoplark::link::link_testing
