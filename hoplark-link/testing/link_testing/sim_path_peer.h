// One end of a relayed connection on the simulated network, doing what the
// endpoint does for its path agent: asks two address-discovery services where
// its packets come from, sends its candidates over the relay, runs the agent
// on the virtual clock, and sends a numbered stream of packets the way the
// agent routes them, counting what arrives and over which path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"

#include "link/paths/path_agent.h"
#include "link/paths/path_check.h"
#include "link/paths/path_messages.h"
#include "link_testing/sim_network.h"

namespace hoplark::link::link_testing {

// An address-discovery service: answers every datagram with where it came from.
class SimReflector {
 public:
  SimReflector(SimNetwork& net, SimNetwork::Endpoint at) : net_(net), at_(at) {
    net_.bind(SimNetwork::kInternet, at_, [this](const SimNetwork::Endpoint& from, std::span<const std::uint8_t>) {
      net_.send(SimNetwork::kInternet, at_, from, write_path_message(ObservedAddress{from}));
    });
  }
  const SimNetwork::Endpoint& address() const { return at_; }

 private:
  SimNetwork& net_;
  SimNetwork::Endpoint at_;
};

// The key both ends derive from one connection's exporter.
inline PathCheckKey sim_check_key(std::uint8_t connection, bool client) {
  std::array<std::uint8_t, kPathCheckExporterSize> exporter{};
  for (std::size_t i = 0; i < exporter.size(); ++i) exporter[i] = static_cast<std::uint8_t>(connection * 31 + i);
  return path_check_key(exporter, client);
}

class SimPathPeer {
 public:
  using Endpoint = SimNetwork::Endpoint;
  static constexpr std::uint8_t kStreamByte = 0x40;  // a QUIC short header's first bits

  SimPathPeer(SimNetwork& net, int router, Endpoint local, PathCheckKey key, PathTimings timings = {},
              std::chrono::milliseconds relay_delay = std::chrono::milliseconds(40))
      : net_(net),
        router_(router),
        local_(local),
        relay_delay_(relay_delay),
        agent_(key, timings, [this](std::span<std::uint8_t> out) {
          for (auto& b : out) b = static_cast<std::uint8_t>(++counter_ * 131 + local_.port());
          return Result<void>{};
        }) {
    net_.bind(router_, local_,
              [this](const Endpoint& from, std::span<const std::uint8_t> bytes) { on_datagram(from, bytes); });
  }
  SimPathPeer(const SimPathPeer&) = delete;
  SimPathPeer& operator=(const SimPathPeer&) = delete;

  void pair_with(SimPathPeer& other) { peer_ = &other; }
  PathAgent& agent() { return agent_; }
  const PathAgent& agent() const { return agent_; }
  const std::vector<Candidate>& observed() const { return observed_; }
  // True once two services saw different ports: the router maps per destination.
  bool maps_per_destination() const {
    return observed_.size() >= 2 && observed_[0].address.port() != observed_[1].address.port();
  }

  // Asks each service from the connection's socket.
  void discover(const std::vector<Endpoint>& services) {
    const std::uint8_t probe[] = {0};
    for (const auto& s : services) net_.send(router_, local_, s, probe);
  }

  // Sends the local and observed candidates over the relay.
  void send_candidates() {
    CandidateList list{++generation_, {{CandidateKind::Local, local_}}};
    for (const auto& c : observed_)
      if (std::ranges::find(list.candidates, c) == list.candidates.end()) list.candidates.push_back(c);
    auto bytes = write_path_message(list);
    SimPathPeer* peer = peer_;
    net_.at(net_.now() + relay_delay_, [peer, bytes] {
      auto message = read_path_message(bytes);
      if (message) peer->agent_.set_remote_candidates(std::get<CandidateList>(*message), peer->net_.now());
      peer->schedule();
    });
    agent_.start_round(net_.now());
    schedule();
  }

  // One packet of the stream, over the path the agent chose.
  void send_stream(std::uint32_t seq) {
    std::vector<std::uint8_t> packet{kStreamByte};
    append_be32(packet, seq);
    auto route = agent_.route();
    if (route != PathRoute::Relay) net_.send(router_, local_, *agent_.direct(), packet);
    if (route != PathRoute::Direct) {
      SimPathPeer* peer = peer_;
      net_.at(net_.now() + relay_delay_, [peer, packet] { peer->on_stream(packet, true); });
    }
  }

  // When each stream packet first arrived; and how many came over each path.
  std::map<std::uint32_t, SimNetwork::TimePoint> stream_seen;
  std::uint64_t stream_direct = 0;
  std::uint64_t stream_relayed = 0;
  // Checks that carried another end's tag.
  std::uint64_t foreign_checks = 0;

 private:
  void on_datagram(const Endpoint& from, std::span<const std::uint8_t> bytes) {
    if (looks_like_path_check(bytes)) {
      auto tag = read_path_check_tag(bytes);
      // A check for another connection (or our own, come back) goes nowhere.
      if (tag && *tag == agent_.key().own_tag) {
        if (auto answer = agent_.on_check(from, bytes, net_.now()))
          net_.send(router_, local_, answer->to, answer->bytes);
      } else {
        ++foreign_checks;
      }
      schedule();
      return;
    }
    if (!bytes.empty() && bytes[0] == kStreamByte) {
      on_stream(bytes, false);
      return;
    }
    auto message = read_path_message(bytes);
    if (message && std::holds_alternative<ObservedAddress>(*message))
      observed_.push_back({CandidateKind::Observed, std::get<ObservedAddress>(*message).address});
  }

  void on_stream(std::span<const std::uint8_t> packet, bool relayed) {
    std::uint32_t seq = load_be32(packet.data() + 1);
    stream_seen.emplace(seq, net_.now());
    ++(relayed ? stream_relayed : stream_direct);
  }

  void tick() {
    for (auto& send : agent_.poll(net_.now())) net_.send(router_, local_, send.to, send.bytes);
    schedule();
  }
  void schedule() {
    auto wake = agent_.next_wake();
    if (wake == PathAgent::TimePoint::max() || wake >= scheduled_) return;
    scheduled_ = wake;
    net_.at(wake, [this, wake] {
      if (scheduled_ == wake) scheduled_ = PathAgent::TimePoint::max();
      tick();
    });
  }

  SimNetwork& net_;
  int router_;
  Endpoint local_;
  std::chrono::milliseconds relay_delay_;
  SimPathPeer* peer_ = nullptr;
  std::uint64_t counter_ = 0;
  PathAgent agent_;
  std::uint32_t generation_ = 0;
  std::vector<Candidate> observed_;
  PathAgent::TimePoint scheduled_ = PathAgent::TimePoint::max();
};

enum class SimRouter { FullCone, Restricted, Home, Symmetric };

inline SimNetwork::Nat nat_of(SimRouter r) {
  using M = SimNetwork::Mapping;
  using F = SimNetwork::Filtering;
  switch (r) {
    case SimRouter::FullCone:
      return {M::EndpointIndependent, F::EndpointIndependent};
    case SimRouter::Restricted:
      return {M::EndpointIndependent, F::AddressDependent};
    case SimRouter::Home:
      return {M::EndpointIndependent, F::AddressPortDependent};
    case SimRouter::Symmetric:
      return {M::EndpointDependent, F::AddressPortDependent};
  }
  return {};
}

// Which pairs of routers let a phone and a host go direct: both sides'
// mappings must be reachable, and a router that maps per destination needs
// one that lets anyone in on the other side.
struct SimRouterPair {
  SimRouter phone, host;
  bool direct;
};
inline constexpr SimRouterPair kSimRouterPairs[] = {
    {SimRouter::Home, SimRouter::Home, true},
    {SimRouter::FullCone, SimRouter::Home, true},
    {SimRouter::Home, SimRouter::FullCone, true},
    {SimRouter::Restricted, SimRouter::Home, true},
    {SimRouter::Restricted, SimRouter::Restricted, true},
    {SimRouter::Symmetric, SimRouter::FullCone, true},
    {SimRouter::Symmetric, SimRouter::Restricted, true},
    {SimRouter::FullCone, SimRouter::Symmetric, true},
    {SimRouter::Symmetric, SimRouter::Home, false},
    {SimRouter::Home, SimRouter::Symmetric, false},
    {SimRouter::Symmetric, SimRouter::Symmetric, false},
};

inline const char* name_of(SimRouter r) {
  constexpr const char* kNames[] = {"full cone", "restricted", "home", "symmetric"};
  return kNames[static_cast<int>(r)];
}

// A phone and a host, each behind its router, that share a relayed
// connection; two address-discovery services on the internet.
struct SimPathScene {
  SimPathScene(SimRouter phone_router, SimRouter host_router)
      : phone_nat(net.add_nat(asio::ip::make_address("203.0.113.10"), nat_of(phone_router))),
        host_nat(net.add_nat(asio::ip::make_address("198.51.100.20"), nat_of(host_router))),
        // Both home networks use the same address and port: a check to the
        // other's local candidate reaches the sender itself and is ignored.
        phone(net, phone_nat, {asio::ip::make_address("192.168.1.2"), 7842}, sim_check_key(1, true)),
        host(net, host_nat, {asio::ip::make_address("192.168.1.2"), 7842}, sim_check_key(1, false)) {
    phone.pair_with(host);
    host.pair_with(phone);
  }

  // What the endpoint does after the relayed handshake.
  void start() {
    using namespace std::chrono_literals;
    start_time = net.now();
    std::vector<SimNetwork::Endpoint> services{us.address(), eu.address()};
    phone.discover(services);
    host.discover(services);
    net.run_until(net.now() + 200ms);
    phone.send_candidates();
    host.send_candidates();
  }
  bool both_direct() const {
    return phone_agent().route() == PathRoute::Direct && host_agent().route() == PathRoute::Direct;
  }
  const PathAgent& phone_agent() const { return phone.agent(); }
  const PathAgent& host_agent() const { return host.agent(); }

  // The host streams a packet every 20 ms over whatever path it has.
  void stream_for(std::chrono::milliseconds span) {
    using namespace std::chrono_literals;
    auto end = net.now() + span;
    while (net.now() < end) {
      sent_at.push_back(net.now());
      host.send_stream(next_seq++);
      net.run_until(net.now() + 20ms);
    }
  }

  // Lets the packets in flight arrive.
  void settle() { net.run_until(net.now() + std::chrono::milliseconds(100)); }

  SimNetwork net;
  int phone_nat;
  int host_nat;
  SimReflector us{net, {asio::ip::make_address("192.0.2.1"), 7842}};
  SimReflector eu{net, {asio::ip::make_address("192.0.2.2"), 7842}};
  SimPathPeer phone;
  SimPathPeer host;
  SimNetwork::TimePoint start_time{};
  std::uint32_t next_seq = 0;
  std::vector<SimNetwork::TimePoint> sent_at;  // by sequence number
};

}  // namespace hoplark::link::link_testing
