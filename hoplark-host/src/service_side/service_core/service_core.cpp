/*
 * Keeps the core's bookkeeping under one lock: each session is registered under a rising number,
 * the newest becomes current, and the one it replaced comes back with it so the new session can
 * wait on it. Calls such as disconnect, remove_phone and stop look up the current session under
 * the lock but end it only after releasing the lock. Pairing changes and session registration
 * publish a snapshot through a channel to a detached thread, so the listener never runs under the
 * core's lock. stop waits for the current session's finish, then closes the link, then waits for
 * the accept task.
 */
#include "service_core/service_core.h"

#include <thread>

#include <fmt/format.h>

namespace hoplark::host {

std::string short_id(std::string_view text) {
  return id_label(text);
}

std::uint64_t unix_now(const Clock& clock) {
  return clock.unix_seconds();
}

PhoneSession::PhoneSession(std::uint64_t number, Phone phone)
    : phone_(std::move(phone)),
      number_(number),
      end_(make_watch<std::uint8_t>(kSessionRunning).first),
      finished_(make_watch<std::uint8_t>(0).first),
      let_go_(make_watch<std::uint8_t>(0).first) {}

// The check runs inside the watch's modify callback, so of two racing calls only the first sets a
// kind: a Removed after a Disconnected returns false and leaves Disconnected.
bool PhoneSession::end_with(wire::EndKind kind) {
  return end_.send_if_modified([kind](std::uint8_t& v) {
    if (v != kSessionRunning) return false;
    v = static_cast<std::uint8_t>(kind);
    return true;
  });
}

std::shared_ptr<ServiceCore> ServiceCore::create(std::shared_ptr<CoreLink> link, std::shared_ptr<PhoneBook> phones,
                                                 CoreConfig config, EngineFactory engine_factory, LogSink log,
                                                 Options options) {
  return std::shared_ptr<ServiceCore>(new ServiceCore(std::move(link), std::move(phones), std::move(config),
                                                      std::move(engine_factory), std::move(log), std::move(options)));
}

ServiceCore::ServiceCore(std::shared_ptr<CoreLink> link, std::shared_ptr<PhoneBook> phones, CoreConfig config,
                         EngineFactory engine_factory, LogSink log, Options options)
    : link_(std::move(link)),
      phones_(std::move(phones)),
      config_(std::move(config)),
      engine_factory_(std::move(engine_factory)),
      log_(std::move(log)),
      clock_(std::move(options.clock)),
      run_state_(make_watch<std::uint8_t>(kRunNotStarted).first) {
  auto [tx, rx] = make_channel<StatusMessage>();
  // The status thread owns the receiving end; it ends by itself once the core
  // (the only sender) is gone, so it is never joined.
  try {
    // Turning the status thread off throws the same error a failed thread creation would, so both
    // leave status_queue_ empty and publishing does nothing.
    if (!options.status_thread)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread([rx = std::move(rx)]() mutable {
      set_thread_name("hoplark-status");
      while (auto msg = rx.recv_blocking()) {
        // A throwing listener is reported and the loop goes on, so later snapshots still reach it.
        try {
          (*msg->listener)(std::move(msg->snapshot));
        } catch (...) {
          report_panic(current_exception_text());
        }
      }
    }).detach();
    status_queue_.emplace(std::move(tx));
  } catch (const std::system_error& e) {
    log_(fmt::format("status reports are off: no thread for them ({})", e.what()));
  }
  endpoint_id_ = link_->endpoint_id_text();
}

ServiceCore::~ServiceCore() = default;

void ServiceCore::set_status_listener(StatusListener listener) {
  // The box is made before the lock is taken; messages already queued keep the listener they were
  // sent with after a later call replaces it.
  auto boxed = std::make_shared<StatusListener>(std::move(listener));
  std::lock_guard lock(mu_);
  listener_ = std::move(boxed);
}

namespace {
// Sets `done` when the wrapped task ends, whatever its outcome.
asio::awaitable<void> run_accept(std::shared_ptr<ServiceCore> core, WatchSender<bool> done) {
  // Swallowing every exception means done is always sent, so stop's wait for the accept task
  // cannot hang on a failed one.
  try {
    co_await accept_phones(std::move(core));
  } catch (...) {
  }
  done.send(true);
}
}  // namespace

void ServiceCore::start() {
  std::unique_lock lock(mu_);
  if (started_ || stopped_) return;
  // Set before the runtime check, so a start that failed is not retried by a second start.
  started_ = true;
  Runtime* rt = Runtime::current();
  if (rt == nullptr) {
    // The lock is released before the log sink and the watch run.
    lock.unlock();
    log_("the service could not start: it was started outside a runtime");
    run_state_.send(kRunCouldNotStart);
    return;
  }
  auto [done_tx, done_rx] = make_watch<bool>(false);
  accept_done_.emplace(std::move(done_rx));
  rt->spawn(run_accept(shared_from_this(), std::move(done_tx)));
  run_state_.send(kRunTakingPhones);
}

StatusSnapshot ServiceCore::status() {
  std::lock_guard lock(mu_);
  return snapshot_locked();
}

std::shared_ptr<PhoneSession> ServiceCore::current_locked() const {
  if (!current_) return nullptr;
  auto it = sessions_.find(*current_);
  return it == sessions_.end() ? nullptr : it->second;
}

StatusSnapshot ServiceCore::snapshot_locked() const {
  StatusSnapshot snap;
  if (auto s = current_locked()) snap.phone = s->phone();
  // current() is given the present time, so an expired code shows as no offer.
  snap.offer = offer_.current(clock_->mono_now());
  return snap;
}

void ServiceCore::publish_status_locked() {
  if (!listener_ || !status_queue_) return;
  status_queue_->send(StatusMessage{snapshot_locked(), listener_});
}

Result<wire::OfferCopy> ServiceCore::start_pairing(std::optional<std::string> asker) {
  std::lock_guard lock(mu_);
  auto offer = offer_.start(endpoint_id_, config_.name, clock_->mono_now());
  if (!offer) return offer;
  asker_ = std::move(asker);
  publish_status_locked();
  return offer;
}

void ServiceCore::cancel_pairing() {
  std::lock_guard lock(mu_);
  bool was_on = offer_.current(clock_->mono_now()).has_value();
  offer_.clear();
  asker_.reset();
  if (was_on) publish_status_locked();
}

TakeResult ServiceCore::take_pairing_offer(std::optional<std::string_view> secret) {
  std::lock_guard lock(mu_);
  // On a mismatch nothing changes; on a match the asker is handed over once and cleared.
  if (!offer_.take_if_matches(secret, clock_->mono_now())) return {};
  TakeResult r{true, std::exchange(asker_, std::nullopt)};
  publish_status_locked();
  return r;
}

void ServiceCore::disconnect() {
  std::shared_ptr<PhoneSession> s;
  {
    std::lock_guard lock(mu_);
    s = current_locked();
  }
  if (s) s->end_with(wire::EndKind::Disconnected);
}

IoResult<void> ServiceCore::remove_phone(std::string_view id) {
  // The phone book's result, failure included, does not stop the current session from ending.
  auto result = phones_->remove(id);
  std::shared_ptr<PhoneSession> s;
  {
    std::lock_guard lock(mu_);
    auto cur = current_locked();
    if (cur && cur->phone().id == id) s = std::move(cur);
  }
  if (s) s->end_with(wire::EndKind::Removed);
  return result;
}

asio::awaitable<void> ServiceCore::stop() {
  std::shared_ptr<PhoneSession> s;
  std::optional<WatchReceiver<bool>> accept_done;
  {
    std::lock_guard lock(mu_);
    // stopping_ makes register_session refuse while stop waits; taking accept_done_ leaves a
    // second stop nothing to wait for.
    stopped_ = true;
    stopping_ = true;
    s = current_locked();
    accept_done = std::exchange(accept_done_, std::nullopt);
  }
  if (s) {
    s->end_with(wire::EndKind::Disconnected);
    auto finished = s->finished();
    // No time limit here; the session's handler must set finished.
    co_await finished.wait_for([](std::uint8_t v) { return v == 1; });
  }
  co_await link_->close();
  if (accept_done) co_await accept_done->wait_for([](bool done) { return done; });
}

std::optional<ServiceCore::Registration> ServiceCore::register_session(const Phone& phone) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::nullopt;
  // Pre-incrementing starts numbers at 1.
  auto number = ++counter_;
  // The previous session stays in sessions_ until its own handler unregisters it.
  auto previous_number = std::exchange(current_, number);
  auto session = std::make_shared<PhoneSession>(number, phone);
  sessions_[number] = session;
  std::shared_ptr<PhoneSession> previous;
  if (previous_number) {
    auto it = sessions_.find(*previous_number);
    if (it != sessions_.end()) previous = it->second;
  }
  publish_status_locked();
  return Registration{std::move(session), std::move(previous)};
}

void ServiceCore::unregister_session(std::uint64_t number) {
  std::lock_guard lock(mu_);
  sessions_.erase(number);
  // Unregistering a session that was already replaced leaves the newer current one and publishes
  // nothing.
  if (current_ == number) {
    current_.reset();
    publish_status_locked();
  }
}

}  // namespace hoplark::host
