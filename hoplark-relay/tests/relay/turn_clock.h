// A clock for a silence limit that only the conversation through proxies
// moves: a step passes each time the answering side's bytes pass a proxy
// after the asking side's did (before the answer goes on), and each time the
// asking side's bytes meet a proxy gone silent. A machine too busy to run
// either side holds the clock still, so only silence, never slowness, adds
// up against the limit: a side that answers every question is never more
// than a few steps behind, however late it answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "link_testing/tcp_proxy.h"

namespace hoplark::relay {

class TurnClock {
 public:
  explicit TurnClock(std::chrono::milliseconds step) : step_(step) {}

  // Counts the turns through `proxy`, where the client asks and the server
  // answers, or the other way round.
  void watch(link::link_testing::TcpProxy& proxy, bool client_asks) {
    // Read and written on the proxy's strand only.
    auto asked = std::make_shared<bool>(false);
    proxy.on_piece([clock = clock_, step = step_, asked, client_asks](bool toward_server, bool passes) {
      const bool from_asker = toward_server == client_asks;
      if (!passes) {
        if (from_asker) clock->advance(step);
      } else if (from_asker) {
        *asked = true;
      } else if (std::exchange(*asked, false)) {
        clock->advance(step);
      }
    });
  }

  std::shared_ptr<ManualClock> clock() const { return clock_; }
  std::chrono::milliseconds step() const { return step_; }
  // The steps that have passed.
  std::int64_t steps() const { return (clock_->mono_now() - start_) / step_; }

 private:
  std::chrono::milliseconds step_;
  // Its wall time starts at the system's and moves a step at a time with the
  // rest: a link on this clock stamps its records by it, and a relay reads
  // those stamps by its own wall clock, which refuses one from long ago.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(system_clock()->wall_now());
  MonoTime start_ = clock_->mono_now();
};

}  // namespace hoplark::relay
