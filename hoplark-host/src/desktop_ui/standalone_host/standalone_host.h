// The standalone host's start: the state that its user-facing side shares
// with the start thread, the core's status thread and a runtime task, and the
// start thread's body, which loads the host key and the phone list, binds
// the link and brings the in-process phone core up. How the user sees the
// state (a tray, or a terminal) is the app's; it is told of each change.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/log.h"
#include "base/runtime.h"
#include "engine/engine.h"
#include "link/link.h"
#include "service_core/service_core.h"
#include "state/state.h"

namespace hoplark::host {

// Start states: the first two and the failure are the core's run states.
inline constexpr std::uint8_t kStartStarting = 0;
inline constexpr std::uint8_t kStartTakingPhones = kRunTakingPhones;
inline constexpr std::uint8_t kStartFailed = kRunCouldNotStart;
inline constexpr std::uint8_t kStartPhonesUnreadable = 3;

// One lock over the latest status, the core and the start state. Every
// writer calls `notify` after releasing the lock; nobody calls out under it.
class AppShared {
 public:
  explicit AppShared(std::function<void()> notify) : notify_(std::move(notify)) {}

  struct View {
    StatusSnapshot status;
    std::uint8_t start_state = kStartStarting;
  };
  View view() const;
  std::shared_ptr<ServiceCore> core() const;

  void set_status(StatusSnapshot status);
  void set_start_state(std::uint8_t state);
  // Once, by the start: the core is kept from then on.
  void set_core(std::shared_ptr<ServiceCore> core, std::uint8_t state);

 private:
  mutable std::mutex mu_;
  StatusSnapshot status_;
  std::shared_ptr<ServiceCore> core_;
  std::uint8_t start_state_ = kStartStarting;
  std::function<void()> notify_;
};

struct StandaloneStart {
  std::filesystem::path folder;  // the user's folder with its sealed records
  std::shared_ptr<const Sealer> sealer;
  std::shared_ptr<AppShared> shared;
  LogSink log;
  // The app's runtime; it outlives the start thread (the app joins the
  // thread after shutting the runtime down, which ends every wait here).
  Runtime* runtime = nullptr;
  link::LinkBinder bind;
  EngineFactory engine_factory;
  std::string pc_name;
  std::chrono::seconds retry_interval = kStartRetryInterval;
};

// The body of thread "hoplark-start". Every outcome lands in `shared`.
void start_standalone_host(StandaloneStart in);

// Stops the core on the runtime, blocking the calling thread (never one of
// the runtime's) at most `limit`; when the stop takes longer, logs so and
// gives up waiting: the rest of the stop is abandoned with the runtime.
// Stops the core on the runtime, blocking the calling thread (never one of
// the runtime's) at most `limit`; whether the stop completed in time.
bool stop_core_within(Runtime& rt, std::shared_ptr<ServiceCore> core, std::chrono::milliseconds limit);

void stop_core_with_deadline(Runtime& rt, std::shared_ptr<ServiceCore> core, const LogSink& log,
                             std::chrono::milliseconds limit = std::chrono::seconds(4));

// A new pairing code from the in-process core, replacing any earlier one;
// the host's pairings name no user as the phone's owner. Logged; none
// without a core or when the core could not make one.
std::optional<wire::OfferCopy> new_standalone_offer(const AppShared& shared, const LogSink& log);

// When the Windows session ends under the app: the connected phone is told
// goodbye and the link closed, waiting at most 2 s.
void say_goodbye_at_session_end(Runtime& rt, const AppShared& shared, const LogSink& log);

}  // namespace hoplark::host
