// A simulated network on a virtual clock for the path layer's tests: hosts on
// the internet or behind NAT routers whose mapping and filtering behave as
// RFC 4787 names them, a fixed delay per hop, and an ordered queue of events,
// so that every run takes the same steps.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

namespace hoplark::link::link_testing {

class SimNetwork {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Endpoint = asio::ip::udp::endpoint;
  using Receiver = std::function<void(const Endpoint& from, std::span<const std::uint8_t> bytes)>;

  enum class Mapping { EndpointIndependent, EndpointDependent };
  enum class Filtering { EndpointIndependent, AddressDependent, AddressPortDependent };
  struct Nat {
    Mapping mapping = Mapping::EndpointIndependent;
    Filtering filtering = Filtering::AddressPortDependent;
  };
  static constexpr int kInternet = -1;

  // Delays: inside one home network, and from a host to the internet's far
  // side (each router adds its own hop).
  std::chrono::milliseconds lan_delay{1};
  std::chrono::milliseconds wan_delay{15};

  TimePoint now() const { return now_; }

  // Runs `fn` at `t` (after every event queued earlier for the same time).
  void at(TimePoint t, std::function<void()> fn) {
    events_.emplace(std::pair(std::max(t, now_), seq_++), std::move(fn));
  }

  // Runs events until `t`, then stands at `t`.
  void run_until(TimePoint t) {
    while (!events_.empty() && events_.begin()->first.first <= t) {
      auto node = events_.extract(events_.begin());
      now_ = node.key().first;
      node.mapped()();
    }
    now_ = std::max(now_, t);
  }
  // Runs until `done` holds after an event, or until `limit`.
  template <class Done>
  bool run_until(TimePoint limit, Done done) {
    while (!events_.empty() && events_.begin()->first.first <= limit) {
      auto node = events_.extract(events_.begin());
      now_ = node.key().first;
      node.mapped()();
      if (done()) return true;
    }
    now_ = std::max(now_, limit);
    return done();
  }

  // A router with its public address. Its inside hosts are added by bind.
  int add_nat(asio::ip::address public_address, Nat nat) {
    routers_.push_back({public_address, nat, {}, false, 40000, {}});
    return static_cast<int>(routers_.size()) - 1;
  }
  // Drops everything that passes the router while `cut` holds.
  void cut(int router, bool cut) { routers_.at(static_cast<std::size_t>(router)).cut = cut; }
  // Drops everything between two public addresses while `cut` holds: the
  // direct path between two routers breaks, their other paths stay.
  void cut_between(asio::ip::address a, asio::ip::address b, bool cut) {
    if (cut) {
      cut_pairs_.insert({a, b});
      cut_pairs_.insert({b, a});
    } else {
      cut_pairs_.erase({a, b});
      cut_pairs_.erase({b, a});
    }
  }

  // A port the router forwards to `inside` on request (a port mapping): open
  // to everyone, and the replies to those who used it leave from it.
  void open_port(int router, std::uint16_t port, const Endpoint& inside) {
    routers_.at(static_cast<std::size_t>(router)).forwards[port] = Forward{inside, {}};
  }
  void close_port(int router, std::uint16_t port) {
    routers_.at(static_cast<std::size_t>(router)).forwards.erase(port);
  }
  // The router's ISP gives it another address; its mappings stay.
  void set_public_address(int router, asio::ip::address address) {
    routers_.at(static_cast<std::size_t>(router)).public_address = address;
  }
  asio::ip::address public_address(int router) const {
    return routers_.at(static_cast<std::size_t>(router)).public_address;
  }

  // A socket at `local` on the internet or inside `router`'s network.
  void bind(int router, const Endpoint& local, Receiver receiver) { sockets_[{router, local}] = std::move(receiver); }

  void send(int router, const Endpoint& from, const Endpoint& to, std::span<const std::uint8_t> bytes) {
    ++sent_;
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    if (router != kInternet) {
      if (sockets_.contains({router, to})) {
        deliver(router, from, to, std::move(copy), lan_delay);
        return;
      }
      Router& r = routers_.at(static_cast<std::size_t>(router));
      if (r.cut) return;
      for (const auto& [port, forward] : r.forwards) {
        if (forward.inside == from && forward.peers.contains(to)) {
          arrive_outside(Endpoint(r.public_address, port), to, std::move(copy));
          return;
        }
      }
      auto key = std::pair(from, r.nat.mapping == Mapping::EndpointIndependent ? std::optional<Endpoint>() : to);
      auto it = r.mappings.find(key);
      if (it == r.mappings.end()) it = r.mappings.emplace(key, Binding{r.next_port++, from, {}}).first;
      it->second.sent_to.insert(to);
      arrive_outside(Endpoint(r.public_address, it->second.port), to, std::move(copy));
      return;
    }
    arrive_outside(from, to, std::move(copy));
  }

  std::uint64_t sent() const { return sent_; }

 private:
  struct Binding {
    std::uint16_t port = 0;
    Endpoint inside;
    std::set<Endpoint> sent_to;
  };
  struct Forward {
    Endpoint inside;
    std::set<Endpoint> peers;  // who sent to it: their replies leave from it
  };
  struct Router {
    asio::ip::address public_address;
    Nat nat;
    std::map<std::pair<Endpoint, std::optional<Endpoint>>, Binding> mappings;
    bool cut = false;
    std::uint16_t next_port = 40000;
    std::map<std::uint16_t, Forward> forwards;
  };

  bool allowed(const Router& r, const Binding& b, const Endpoint& from) const {
    switch (r.nat.filtering) {
      case Filtering::EndpointIndependent:
        return true;
      case Filtering::AddressDependent:
        return std::ranges::any_of(b.sent_to, [&](const Endpoint& e) { return e.address() == from.address(); });
      case Filtering::AddressPortDependent:
        return b.sent_to.contains(from);
    }
    return false;
  }

  // A packet on the internet's side, with its (translated) source.
  void arrive_outside(const Endpoint& from, const Endpoint& to, std::vector<std::uint8_t> bytes) {
    if (cut_pairs_.contains({from.address(), to.address()})) return;
    for (std::size_t i = 0; i < routers_.size(); ++i) {
      Router& r = routers_[i];
      if (r.public_address != to.address()) continue;
      if (r.cut) return;
      if (auto f = r.forwards.find(to.port()); f != r.forwards.end()) {
        f->second.peers.insert(from);
        deliver(static_cast<int>(i), from, f->second.inside, std::move(bytes), wan_delay);
        return;
      }
      for (const auto& [key, binding] : r.mappings) {
        if (binding.port != to.port()) continue;
        if (!allowed(r, binding, from)) return;
        deliver(static_cast<int>(i), from, binding.inside, std::move(bytes), wan_delay);
        return;
      }
      return;
    }
    if (sockets_.contains({kInternet, to})) deliver(kInternet, from, to, std::move(bytes), wan_delay);
  }

  void deliver(int router, const Endpoint& from, const Endpoint& to, std::vector<std::uint8_t> bytes,
               std::chrono::milliseconds delay) {
    at(now_ + delay, [this, router, from, to, bytes = std::move(bytes)] {
      auto it = sockets_.find({router, to});
      if (it != sockets_.end()) it->second(from, bytes);
    });
  }

  TimePoint now_{};
  std::uint64_t seq_ = 0;
  std::uint64_t sent_ = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> events_;
  std::vector<Router> routers_;
  std::map<std::pair<int, Endpoint>, Receiver> sockets_;
  std::set<std::pair<asio::ip::address, asio::ip::address>> cut_pairs_;
};

}  // namespace hoplark::link::link_testing
