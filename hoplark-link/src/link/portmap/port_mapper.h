// Keeps a UDP mapping of the endpoint's port on the home router: asks the
// gateway beside the endpoint's start (never before it), renews it, says
// when the external address changes, and deletes it when stopped. The
// gateway's blocking calls run through `run_blocking` (the mapper's own
// thread in the product); the plan's decisions run on the executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/watch.h"
#include "link/portmap/port_mapping.h"

namespace hoplark::link {

// The time the mapper plans with and how it waits: the steady clock and
// Asio timers in the product, a simulated network's clock in tests.
class MappingClock {
 public:
  using TimePoint = MappingPlan::TimePoint;
  virtual ~MappingClock() = default;
  virtual TimePoint now() const = 0;
  // Calls `fn` at `at` or soon after, on the mapper's executor.
  virtual void call_at(TimePoint at, std::function<void()> fn) = 0;
  // Drops every call not made yet: nothing waits on the executor after a stop.
  virtual void cancel_all() {}
};

// The steady clock, waiting with timers on `ex`.
std::shared_ptr<MappingClock> steady_mapping_clock(asio::any_io_executor ex);

struct PortMapperOptions {
  std::uint16_t internal_port = 0;
  MappingTimings timings;
  // Where the mapper's log lines go (each failure once); called on the
  // executor, and on the mapper's own thread for a failed deletion.
  std::function<void(std::string_view)> log;
  // The external address changed: the new one, or none once it is gone.
  // Called on the executor.
  std::function<void(std::optional<asio::ip::udp::endpoint>)> on_change;
  // Runs a blocking call somewhere that may block. Empty: the mapper's own
  // thread.
  std::function<void(std::function<void()>)> run_blocking;
};

class PortMapper : public std::enable_shared_from_this<PortMapper> {
 public:
  static std::shared_ptr<PortMapper> start(asio::any_io_executor ex, std::shared_ptr<MappingClock> clock,
                                           std::shared_ptr<MappingGateway> gateway, PortMapperOptions options);
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;
  ~PortMapper();

  // Stops asking, deletes the mapping held, and completes once that is done
  // (the gateway's own time-outs bound it). Idempotent.
  asio::awaitable<void> stop();
  // Stops asking and deletes the mapping held without waiting for it.
  void stop_soon();

  std::optional<asio::ip::udp::endpoint> external() const;

 private:
  struct Worker;
  PortMapper(asio::any_io_executor ex, std::shared_ptr<MappingClock> clock, std::shared_ptr<MappingGateway> gateway,
             PortMapperOptions options);
  void schedule();
  void ask();
  void answered(MapProtocol protocol, Result<MappingAnswer> answer);
  void apply(MappingPlan::Outcome outcome);
  void begin_stop();
  void finish_stop();

  asio::any_io_executor ex_;
  std::shared_ptr<MappingClock> clock_;
  std::shared_ptr<MappingGateway> gateway_;
  PortMapperOptions options_;
  std::shared_ptr<Worker> worker_;
  mutable std::mutex mu_;
  MappingPlan plan_;
  std::uint64_t wake_generation_ = 0;
  bool asking_ = false;
  bool stopping_ = false;
  std::optional<asio::ip::udp::endpoint> external_;
  // True once stopped and the mapping deleted.
  std::pair<WatchSender<bool>, WatchReceiver<bool>> stopped_ = make_watch(false);
};

}  // namespace hoplark::link
