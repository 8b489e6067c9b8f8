// The path layer's direct side: a relayed connection tells its peer where it
// can be reached, checks the peer's addresses from the endpoint's own
// sockets, and once a direct path works in both directions carries its
// packets there, with the relay behind it. The QUIC layer keeps seeing the
// peer's one relay address and never migrates.
#include <algorithm>
#include <chrono>

#include <asio/ip/address.hpp>

#include "base/bytes.h"
#include "link/paths/path_check.h"
#include "link/paths/path_messages.h"
#include "link/quic/quic_connection.h"
#include "link/quic/quic_endpoint.h"

namespace hoplark::link::detail {

using asio::ip::udp;

namespace {

// The address a socket bound to a wildcard address sends from: the one of the
// interface that holds the default route. Connecting a UDP socket sends nothing.
std::optional<asio::ip::address> default_route_address(asio::any_io_executor ex, bool v6) {
  std::error_code ec;
  udp::socket probe(ex);
  probe.open(v6 ? udp::v6() : udp::v4(), ec);
  if (ec) return std::nullopt;
  auto outside = v6 ? asio::ip::make_address("2001:db8::1", ec) : asio::ip::make_address("192.0.2.1", ec);
  probe.connect(udp::endpoint(outside, 9), ec);
  if (ec) return std::nullopt;
  auto local = probe.local_endpoint(ec);
  if (ec || local.address().is_unspecified()) return std::nullopt;
  return local.address();
}

// Each address once: a local address that a service saw unchanged (no NAT
// in front) is not sent again as observed.
void add_candidate(CandidateList& list, const Candidate& c) {
  if (std::ranges::find(list.candidates, c.address, &Candidate::address) == list.candidates.end())
    list.candidates.push_back(c);
}

}  // namespace

void ConnState::start_paths() {
  if (path_agent || !tls || !core.settings.direct_paths) return;
  std::array<std::uint8_t, kPathCheckExporterSize> exporter{};
  int r = gnutls_prf_rfc5705(tls, kPathCheckExporterLabel.size(), kPathCheckExporterLabel.data(), 0, nullptr,
                             exporter.size(), reinterpret_cast<char*>(exporter.data()));
  // Without the key the connection stays on the relay, as it started.
  if (r < 0) return;
  auto key = path_check_key(exporter, !is_server);
  secure_wipe(exporter.data(), exporter.size());
  auto* owner = &core;
  path_agent = std::make_unique<PathAgent>(key, PathTimings{},
                                           [owner](std::span<std::uint8_t> out) { return owner->random(out); });
  secure_wipe(key.secret.data(), key.secret.size());
  core.check_routes[path_agent->key().own_tag] = shared_from_this();
  if (early_candidates) {
    path_agent->set_remote_candidates(*early_candidates, core.steady_now());
    early_candidates.reset();
  }
  queue_candidates();
}

void ConnState::queue_candidates() {
  if (!path_agent) return;
  CandidateList list{++core.candidate_generation, {}};
  for (const auto& s : core.sockets) {
    if (s->relayed) continue;
    auto address = s->local.address();
    if (address.is_unspecified()) {
      auto routed = default_route_address(s->socket.get_executor(), address.is_v6());
      if (!routed) continue;
      address = *routed;
    }
    add_candidate(list, {CandidateKind::Local, udp::endpoint(address, s->local.port())});
  }
  // A mapped port reaches us from anywhere, even behind a router that maps
  // each destination to a port of its own: offered before the observed ones.
  if (core.mapped) add_candidate(list, {CandidateKind::Mapped, *core.mapped});
  for (const auto& seen : core.observations) add_candidate(list, {CandidateKind::Observed, seen.seen});
  datagrams_out.clear();
  datagrams_out.push_back(write_path_message(list));
}

void ConnState::run_paths() {
  if (!path_agent) return;
  for (const auto& send : path_agent->poll(core.steady_now()))
    if (auto s = core.socket_for(send.to)) core.send_raw(s, send.to, send.bytes.data(), send.bytes.size());
}

ngtcp2_tstamp ConnState::path_wake() const {
  if (!path_agent) return UINT64_MAX;
  auto wake = path_agent->next_wake();
  if (wake == PathAgent::TimePoint::max()) return UINT64_MAX;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<ngtcp2_tstamp>(ns);
}

bool ConnState::send_routed(const udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
  auto route = path_agent ? path_agent->route() : PathRoute::Relay;
  if (route != PathRoute::Relay) {
    auto direct = *path_agent->direct();
    // A packet the socket has no room for is lost like any other: loss
    // recovery sends it again.
    if (auto s = core.socket_for(direct)) core.send_raw(s, direct, data, len);
    if (route == PathRoute::Direct) return true;
  }
  return core.relay_out(to, data, len);
}

void EndpointCore::candidates_changed() {
  auto now = steady_now();
  for (const auto& [tag, c] : check_routes) {
    if (!c->is_open()) continue;
    c->queue_candidates();
    if (c->path_agent->route() == PathRoute::Relay) c->path_agent->start_round(now);
    if (!c->write_queued) {
      c->write_queued = true;
      write_queue.push_back(c);
    }
  }
}

void EndpointCore::tell_observed(ConnState& c) {
  if (c.socket->relayed || c.told == c.remote) return;
  c.told = c.remote;
  c.datagrams_out.push_back(write_path_message(ObservedAddress{c.remote}));
}

std::shared_ptr<SocketState> EndpointCore::socket_for(const udp::endpoint& to) {
  for (const auto& s : sockets)
    if (!s->relayed && is_open(*s) && s->local.address().is_v6() == to.address().is_v6()) return s;
  return nullptr;
}

bool EndpointCore::on_path_datagram(const std::shared_ptr<SocketState>& s, const udp::endpoint& from,
                                    const std::uint8_t* data, std::size_t len) {
  std::span<const std::uint8_t> bytes(data, len);
  if (looks_like_path_check(bytes)) {
    auto tag = read_path_check_tag(bytes);
    auto it = tag ? check_routes.find(*tag) : check_routes.end();
    if (it == check_routes.end() || !it->second->is_open()) {
      ++dropped;
      return true;
    }
    auto c = it->second;
    auto answer = c->path_agent->on_check(from, bytes, steady_now());
    if (answer) send_raw(s, answer->to, answer->bytes.data(), answer->bytes.size());
    c->run_paths();
    c->arm_timer(std::min(ngtcp2_conn_get_expiry(c->conn), c->path_wake()));
    return true;
  }
  // A QUIC packet of a relayed connection that came the direct way: handed
  // to the connection as if the relay had carried it.
  for (const auto& [tag, c] : check_routes) {
    if (!c->is_open() || !c->path_agent->knows(from)) continue;
    auto keep = c;
    deliver(*keep, keep->remote, data, len);
    return true;
  }
  return false;
}

}  // namespace hoplark::link::detail
