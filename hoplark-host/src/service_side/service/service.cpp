/*
 * Runs the service's core. A blocking-pool thread reads the settings and the host key, then
 * `start_core` binds the link and builds the core. The core's status listener is made through a
 * callback that also creates the `StatusWatch`, so the listener and the returned `CoreHost` share
 * one watch. A core that binds but does not reach the phone-taking state is stopped before the
 * failure is returned. `status_to_watch` stores every snapshot in the watch, first withdrawing the
 * pairing offer once a phone session exists.
 */
#include "service/service.h"

#include "base/runtime.h"
#include "service_core/start_core.h"

namespace hoplark::host {

// The listener holds the core only weakly, so it never keeps the core alive; once the core is
// gone, snapshots are still stored as they arrive.
StatusListener status_to_watch(std::weak_ptr<ServiceCore> core, LogSink log, std::shared_ptr<StatusWatch> watch) {
  return [core = std::move(core), log = std::move(log), watch = std::move(watch)](StatusSnapshot snap) {
    // With both a phone session and an offer, pairing is cancelled and the offer is dropped from
    // the snapshot before it is stored. Watchers then never see the two together, as long as the
    // core still lives.
    if (snap.phone && snap.offer) {
      if (auto c = core.lock()) {
        c->cancel_pairing();
        log("control: a phone session started: the pairing code was taken off offer");
        snap.offer.reset();
      }
    }
    watch->put(std::move(snap));
  };
}

namespace {

struct Loaded {
  Records settings_store;
  Settings settings;
  link::HostKey key;
};

asio::awaitable<void> stop_failed_core(std::shared_ptr<ServiceCore> core) {
  co_await core->stop();
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<CoreHost>>> run_service_core(CoreRunInputs in) {
  constexpr const char* kReadFailed = "the thread that reads the host key and the settings failed";
  Runtime* rt = Runtime::current();
  // The blocking read needs the runtime's pool and stop token, so without a runtime nothing is
  // attempted.
  if (rt == nullptr) co_return fail(kReadFailed, Error("it was started outside a runtime"));
  std::optional<Loaded> loaded;
  try {
    // The read owns what it uses: it may outlive this task (a cancelled task
    // leaves it to finish on its own), and it gives up when the runtime stops.
    auto read = [settings_store = std::move(in.settings_store), records = in.records, log = in.log,
                 interval = in.retry_interval, stop = rt->stop_token()]() mutable -> std::optional<Loaded> {
      auto settings = load_settings(settings_store, log);
      SystemRecords system(records);
      RetryWait wait = [stop](std::chrono::nanoseconds d) { return sleep_unless_stopped(stop, d); };
      // Retries wait through `sleep_unless_stopped` on the runtime's stop token, so a stopping
      // runtime ends the wait; an empty key result then becomes the "runtime stopped" failure
      // below.
      auto key = load_host_key_and_phones(system, log, interval, wait);
      if (!key) return std::nullopt;
      return Loaded{std::move(settings_store), settings, *key};
    };
    loaded = co_await rt->spawn_blocking(std::move(read));
  } catch (const std::system_error& e) {
    // Cancellation is rethrown so it reaches the caller instead of being turned into a read
    // failure.
    if (e.code() == asio::error::operation_aborted) throw;  // cancelled: the caller's own doing
    co_return fail(kReadFailed, Error(e.what()));
  } catch (...) {
    co_return fail(kReadFailed, Error(current_exception_text()));
  }
  if (!loaded) co_return fail(kReadFailed, Error("the runtime stopped while it waited"));

  std::shared_ptr<StatusWatch> watch;
  // The callback fills the local `watch` by reference and passes the same pointer to
  // `status_to_watch`; `CoreHost` below receives that pointer.
  CoreStart start{in.pc_name,
                  in.records,
                  BookOwner::Service,
                  std::move(in.engine_factory),
                  in.log,
                  [&watch, log = in.log](const std::shared_ptr<ServiceCore>& core) {
                    watch = std::make_shared<StatusWatch>(core->status());
                    return status_to_watch(core, log, watch);
                  }};
  auto starting = start_core(std::move(in.link_binder), loaded->key, std::move(start));
  auto started = co_await std::move(starting);
  if (!started) co_return fail("the link would not bind", std::move(started.error()));
  auto core = std::move(*started);
  // Any run state other than taking phones counts as a failed start, and the core is stopped
  // before the error is returned.
  if (core->run_state().borrow() != kRunTakingPhones) {
    auto stopping = stop_failed_core(core);
    co_await std::move(stopping);
    co_return fail("the host service would not take phones");
  }
  co_return std::make_shared<CoreHost>(std::move(in.image_path), std::move(core), std::move(in.console),
                                       std::move(watch), in.log, std::move(loaded->settings_store), loaded->settings);
}

}  // namespace hoplark::host
