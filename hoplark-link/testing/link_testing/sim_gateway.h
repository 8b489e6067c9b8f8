// A home router's port-mapping service on the simulated network: it opens
// the router's ports on request for the lifetime it grants, closes those
// not renewed in time, answers in the protocols it is told to, and can
// restart (a new epoch, every mapping gone).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "link/portmap/port_mapper.h"
#include "link_testing/sim_network.h"

namespace hoplark::link::link_testing {

class SimGateway : public MappingGateway {
 public:
  SimGateway(SimNetwork& net, int router, asio::ip::udp::endpoint inside)
      : net_(net), router_(router), inside_(inside), epoch_start_(net.now()) {}

  // Protocols that get no answer at all, and those refused with a text.
  std::set<MapProtocol> silent;
  std::map<MapProtocol, std::string> refused;
  std::chrono::seconds max_lifetime{120};

  struct Call {
    SimNetwork::TimePoint at;
    MapProtocol protocol;
  };
  std::vector<Call> calls;
  // Each grant's end, in order.
  std::vector<SimNetwork::TimePoint> expiries;
  bool lapsed = false;  // a mapping ran out before it was renewed

  Result<MappingAnswer> map(MapProtocol protocol, std::uint16_t internal_port, std::chrono::seconds lifetime,
                            const std::optional<asio::ip::udp::endpoint>&) override {
    calls.push_back({net_.now(), protocol});
    if (silent.contains(protocol)) return fail("no answer from the gateway");
    if (auto r = refused.find(protocol); r != refused.end()) return fail("the gateway refuses: " + r->second);
    if (internal_port != inside_.port()) return fail("wrong port");
    if (!open_) {
      open_ = true;
      net_.open_port(router_, port_, inside_);
    }
    auto granted = std::min(lifetime, max_lifetime);
    auto until = net_.now() + granted;
    expiries.push_back(until);
    auto grant = ++grants_;
    net_.at(until, [this, grant] {
      if (grant != grants_ || !open_) return;
      lapsed = true;
      close();
    });
    MappingAnswer a;
    a.external = asio::ip::udp::endpoint(net_.public_address(router_), port_);
    a.lifetime = granted;
    a.epoch =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(net_.now() - epoch_start_).count());
    return a;
  }

  Result<void> unmap(MapProtocol, std::uint16_t, const asio::ip::udp::endpoint&) override {
    ++unmaps;
    close();
    return {};
  }

  // Forgets every mapping and starts a new epoch, as after a power cut.
  void restart() {
    close();
    epoch_start_ = net_.now();
    ++port_;
  }

  bool is_open() const { return open_; }
  int unmaps = 0;

 private:
  void close() {
    if (open_) net_.close_port(router_, port_);
    open_ = false;
  }

  SimNetwork& net_;
  int router_;
  asio::ip::udp::endpoint inside_;
  SimNetwork::TimePoint epoch_start_;
  std::uint16_t port_ = 50000;
  std::uint64_t grants_ = 0;
  bool open_ = false;
};

// The mapper's clock and waits on the simulated network's events.
class SimMappingClock : public MappingClock {
 public:
  explicit SimMappingClock(SimNetwork& net) : net_(net) {}
  TimePoint now() const override { return net_.now(); }
  void call_at(TimePoint at, std::function<void()> fn) override { net_.at(at, std::move(fn)); }

 private:
  SimNetwork& net_;
};

}  // namespace hoplark::link::link_testing
