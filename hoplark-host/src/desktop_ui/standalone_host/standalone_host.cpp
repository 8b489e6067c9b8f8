#include "standalone_host/standalone_host.h"

#include <future>
#include <optional>

#include <fmt/format.h>

#include "service_core/start_core.h"

namespace hoplark::host {

AppShared::View AppShared::view() const {
  std::lock_guard lock(mu_);
  return {status_, start_state_};
}

std::shared_ptr<ServiceCore> AppShared::core() const {
  std::lock_guard lock(mu_);
  return core_;
}

void AppShared::set_status(StatusSnapshot status) {
  {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  notify_();
}

void AppShared::set_start_state(std::uint8_t state) {
  {
    std::lock_guard lock(mu_);
    start_state_ = state;
  }
  notify_();
}

void AppShared::set_core(std::shared_ptr<ServiceCore> core, std::uint8_t state) {
  {
    std::lock_guard lock(mu_);
    core_ = std::move(core);
    start_state_ = state;
  }
  notify_();
}

namespace {

using namespace std::chrono_literals;

// The task's value in a box that a future can hold (a Link has no empty state).
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
  std::optional<T> out;
  out.emplace(co_await std::move(task));
  co_return out;
}

// Runs `task` on the runtime and waits for it on this (non-runtime) thread;
// nothing once the runtime is shutting down, whose stop ends the wait.
template <class T>
std::optional<T> run_unless_stopping(Runtime& rt, asio::awaitable<T> task) {
  auto stop = rt.stop_token();
  if (stop.stop_requested()) return std::nullopt;
  auto done = asio::co_spawn(rt.new_strand(), boxed(std::move(task)), asio::use_future);
  while (done.wait_for(50ms) != std::future_status::ready) {
    if (stop.stop_requested()) return std::nullopt;
  }
  try {
    return done.get();
  } catch (...) {
    // The runtime went away under the task.
    return std::nullopt;
  }
}

// Named, not a temporary: g++ 12 frees a temporary made inside co_await twice.
asio::awaitable<bool> stop_on_runtime(std::shared_ptr<ServiceCore> core) {
  auto stopping = core->stop();
  co_await std::move(stopping);
  co_return true;
}

// What the start-up load tells the app while it waits for the records.
class SharedStartReport final : public StartProblemReport {
 public:
  explicit SharedStartReport(std::shared_ptr<AppShared> shared) : shared_(std::move(shared)) {}
  void cannot_read_phones() override { shared_->set_start_state(kStartPhonesUnreadable); }
  void starting_again() override { shared_->set_start_state(kStartStarting); }

 private:
  std::shared_ptr<AppShared> shared_;
};

// Follows the core's run state into the shared start state; ends when the
// core (the watch's sender) is gone or the app is.
asio::awaitable<void> app_status_task(WatchReceiver<std::uint8_t> run_state, std::weak_ptr<AppShared> weak) {
  while (co_await run_state.changed()) {
    auto value = run_state.borrow_and_update();
    auto shared = weak.lock();
    if (!shared) co_return;
    shared->set_start_state(value);
  }
}

}  // namespace

void start_standalone_host(StandaloneStart in) {
  auto& rt = *in.runtime;
  auto& shared = in.shared;
  auto& log = in.log;
  Records records(in.folder, in.sealer);
  SharedStartReport report(shared);
  RetryWait wait = [stop = rt.stop_token()](std::chrono::nanoseconds d) { return sleep_unless_stopped(stop, d); };
  auto key = load_host_key_and_phones(records, log, in.retry_interval, wait, &report);
  if (!key) return;  // the app is quitting

  CoreStart start{in.pc_name,
                  Records(in.folder, in.sealer),
                  BookOwner::App,
                  std::move(in.engine_factory),
                  log,
                  [weak = std::weak_ptr<AppShared>(shared)](const std::shared_ptr<ServiceCore>&) -> StatusListener {
                    return [weak](StatusSnapshot snapshot) {
                      if (auto s = weak.lock()) s->set_status(std::move(snapshot));
                    };
                  }};
  // On the runtime: the core runs its accept loop on the runtime it is started on.
  auto started = run_unless_stopping(rt, start_core(std::move(in.bind), *key, std::move(start)));
  if (!started) return;
  if (!*started) {
    log(fmt::format("Hoplark could not start: the link would not bind ({})", started->error().context()));
    shared->set_start_state(kStartFailed);
    return;
  }
  auto core = std::move(**started);
  auto run_state = core->run_state();
  auto state = run_state.borrow_and_update();
  shared->set_core(core, state);
  log(state == kRunTakingPhones ? "taking phones" : "Hoplark could not start: the service would not take phones");
  rt.spawn(app_status_task(std::move(run_state), shared));
}

bool stop_core_within(Runtime& rt, std::shared_ptr<ServiceCore> core, std::chrono::milliseconds limit) {
  auto done = asio::co_spawn(rt.new_strand(), stop_on_runtime(std::move(core)), asio::use_future);
  return done.wait_for(limit) == std::future_status::ready;
}

void stop_core_with_deadline(Runtime& rt, std::shared_ptr<ServiceCore> core, const LogSink& log,
                             std::chrono::milliseconds limit) {
  if (!stop_core_within(rt, std::move(core), limit)) log("the service did not stop within 4 s: quitting anyway");
}

std::optional<wire::OfferCopy> new_standalone_offer(const AppShared& shared, const LogSink& log) {
  auto core = shared.core();
  if (!core) return std::nullopt;
  auto offer = core->start_pairing(std::nullopt);
  if (!offer) {
    log(fmt::format("no pairing code ({})", offer.error().to_string()));
    return std::nullopt;
  }
  log("new pairing code");
  return std::move(*offer);
}

void say_goodbye_at_session_end(Runtime& rt, const AppShared& shared, const LogSink& log) {
  log("the Windows session ends: telling the phone goodbye");
  auto core = shared.core();
  if (!core) return;
  // A stop that outlasts the session's end is not worth a line: the quit's
  // own deadline logs.
  (void)stop_core_within(rt, std::move(core), std::chrono::seconds(2));
}

}  // namespace hoplark::host
