// Port mapping's portable decisions: which protocol to ask the gateway with,
// when to renew a mapping, when the gateway lost it or moved it, and which
// failures to tell. The protocols themselves sit behind MappingGateway; time
// comes in from the caller, so the plan runs on any clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/error.h"

namespace hoplark::link {

// In the order they are tried: PCP and NAT-PMP share the gateway's port and
// answer fast; UPnP needs a discovery first.
enum class MapProtocol : std::uint8_t { Pcp, NatPmp, Upnp };
inline constexpr MapProtocol kMapProtocols[] = {MapProtocol::Pcp, MapProtocol::NatPmp, MapProtocol::Upnp};
std::string_view protocol_name(MapProtocol p);

// What a gateway granted.
struct MappingAnswer {
  asio::ip::udp::endpoint external;
  std::chrono::seconds lifetime{0};
  // The gateway's seconds since its mapping state began (PCP, NAT-PMP).
  std::optional<std::uint32_t> epoch;
};

// The gateway as the protocols reach it. Calls block (sockets with
// time-outs, UPnP's discovery and SOAP calls): they run on the mapping's own
// thread, never on the runtime's workers.
class MappingGateway {
 public:
  virtual ~MappingGateway() = default;
  // Asks for a UDP mapping of `internal_port`, for `lifetime`, hoping for
  // `previous` again when there was one.
  virtual Result<MappingAnswer> map(MapProtocol protocol, std::uint16_t internal_port, std::chrono::seconds lifetime,
                                    const std::optional<asio::ip::udp::endpoint>& previous) = 0;
  virtual Result<void> unmap(MapProtocol protocol, std::uint16_t internal_port,
                             const asio::ip::udp::endpoint& external) = 0;
};

struct MappingTimings {
  std::chrono::seconds lifetime{7200};
  // A mapping is renewed at half its lifetime, and at least this often, so
  // that a new external address is seen soon.
  std::chrono::seconds recheck{600};
  // After every protocol failed: the first wait and the longest.
  std::chrono::seconds first_retry{30};
  std::chrono::seconds max_retry{1800};
  // A renewal that fails is tried again after this, until the mapping ends.
  std::chrono::seconds renew_retry{30};
};

// True when a gateway's epoch shows that it lost its mappings since the
// last answer: it went back, or moved on much less than the time that
// passed (RFC 6886 3.6; RFC 6887 8.5).
bool epoch_lost(std::uint32_t previous, std::chrono::seconds elapsed, std::uint32_t now);

class MappingPlan {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit MappingPlan(MappingTimings timings = {}) : timings_(timings) {}

  // Ask `protocol` at `at` (now or later); `renewal` when a mapping is held.
  struct Ask {
    TimePoint at;
    MapProtocol protocol = MapProtocol::Pcp;
    bool renewal = false;
  };
  Ask next() const;

  // What an answer changed, and what is worth a log line.
  struct Outcome {
    bool external_changed = false;
    std::vector<std::string> log;
  };
  Outcome on_answer(TimePoint now, MapProtocol protocol, const Result<MappingAnswer>& answer);
  // Time passed without an answer (the plan's wait ended): a held mapping
  // whose lifetime is over is gone.
  Outcome on_time(TimePoint now);

  // The external address while a mapping is held.
  std::optional<asio::ip::udp::endpoint> external() const;
  // The protocol of the mapping held, to delete it with.
  std::optional<MapProtocol> held_protocol() const;

 private:
  struct Held {
    MapProtocol protocol = MapProtocol::Pcp;
    MappingAnswer answer;
    TimePoint obtained;
    TimePoint expires;
    TimePoint renew_at;
  };
  Outcome lose(std::string why);
  void tell_once(Outcome& out, std::string line);

  MappingTimings timings_;
  std::optional<Held> held_;
  std::size_t trying_ = 0;
  TimePoint retry_at_{};
  std::chrono::seconds backoff_{0};
  // Failures already told, so that a network without a gateway logs each once.
  std::vector<std::string> told_;
  // This round's failures, one per protocol, told together.
  std::vector<std::string> round_;
};

}  // namespace hoplark::link
