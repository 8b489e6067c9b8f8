// The phone side of one host process: it takes phone connections from the
// link, answers each hello, keeps the current phone session and every session
// still ending, the pairing offer and who asked for it, and publishes what a
// user can see to one status listener on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/watch.h"
#include "engine/engine.h"
#include "state/state.h"
#include "wire/events.h"
#include "wire/pairing.h"

namespace hoplark::host {

// The core's built-in limits; the service and the standalone host pass the
// same values.
struct CoreConfig {
  std::string name;  // the computer's name: the pairing code's name and the welcome's "mac"
  std::chrono::milliseconds hello_wait{10'000};
  std::chrono::milliseconds session_wait{3'000};
  std::chrono::milliseconds stats_every{5'000};
  // For tests: a limit of its own for a session's finish, so that a wait for
  // the previous engine can run out while a goodbye is never cut; the
  // session wait when none (the product's).
  std::optional<std::chrono::milliseconds> finish_wait;
};

// The path a connection's packets take, as the session logs and budgets it.
struct ConnectionPath {
  std::string address;
  std::uint64_t rtt_ms = 0;
  bool relayed = false;
};

// What the core needs of one accepted phone connection.
class CoreConnection {
 public:
  virtual ~CoreConnection() = default;
  // The phone's endpoint id text.
  virtual std::string remote_id() const = 0;
  // At most `max` bytes of the phone's stream; empty at its end. Wiped when
  // dropped: they may hold a password or typed text.
  virtual asio::awaitable<Result<WipingBytes>> read(std::size_t max) = 0;
  virtual asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Finishes the stream (at most the link's finish limit), then closes with
  // code 0 and `reason`.
  virtual asio::awaitable<void> close(std::string_view reason) = 0;
  // Closes with code 0 and `reason` at once, without finishing the stream.
  virtual void close_now(std::string_view reason) = 0;
  virtual std::optional<ConnectionPath> path() const = 0;
};

// What the core needs of the network endpoint.
class CoreLink {
 public:
  virtual ~CoreLink() = default;
  virtual std::string endpoint_id_text() const = 0;
  // The next accepted connection, or nullptr once the link is closing.
  virtual asio::awaitable<std::shared_ptr<CoreConnection>> next_connection() = 0;
  virtual asio::awaitable<void> close() = 0;
};

// What the status listener is shown after every visible change.
struct StatusSnapshot {
  std::optional<Phone> phone;            // the current session's phone
  std::optional<wire::OfferCopy> offer;  // the pairing code while it is valid
};

using StatusListener = std::function<void(StatusSnapshot)>;

// The first 10 characters (Unicode scalar values) of a text: how log lines
// name a phone or a host.
std::string short_id(std::string_view text);

// Seconds since 1970 on the wall clock; 0 for a clock set before then.
std::uint64_t unix_now(const Clock& clock);

constexpr std::uint8_t kSessionRunning = 255;

// One phone session as the core keeps it, shared by the core, the session's
// handler and a later session that takes over from it.
class PhoneSession {
 public:
  PhoneSession(std::uint64_t number, Phone phone);

  // Sets the end kind unless one is set already; true when this call set it.
  bool end_with(wire::EndKind kind);

  const Phone& phone() const { return phone_; }
  std::uint64_t number() const { return number_; }
  // 255 while the session runs, else the number of its end kind.
  WatchReceiver<std::uint8_t> end() const { return end_.subscribe(); }
  std::uint8_t end_value() const { return end_.get(); }
  // 1 once its handler is done with it.
  WatchReceiver<std::uint8_t> finished() const { return finished_.subscribe(); }
  void set_finished() { finished_.send(1); }
  // 1 once its engine has let go of the screen.
  WatchReceiver<std::uint8_t> let_go() const { return let_go_.subscribe(); }
  void set_let_go() { let_go_.send(1); }

 private:
  Phone phone_;
  std::uint64_t number_;
  WatchSender<std::uint8_t> end_;
  WatchSender<std::uint8_t> finished_;
  WatchSender<std::uint8_t> let_go_;
};

struct TakeResult {
  bool taken = false;
  std::optional<std::string> asker;
};

// Run states: not started, taking phones, could not start.
constexpr std::uint8_t kRunNotStarted = 0;
constexpr std::uint8_t kRunTakingPhones = 1;
constexpr std::uint8_t kRunCouldNotStart = 2;

class ServiceCore : public std::enable_shared_from_this<ServiceCore> {
 public:
  struct Options {
    std::shared_ptr<const Clock> clock = system_clock();
    // Tests switch the status thread off to show that everything else works.
    bool status_thread = true;
  };

  static std::shared_ptr<ServiceCore> create(std::shared_ptr<CoreLink> link, std::shared_ptr<PhoneBook> phones,
                                             CoreConfig config, EngineFactory engine_factory, LogSink log,
                                             Options options);
  static std::shared_ptr<ServiceCore> create(std::shared_ptr<CoreLink> link, std::shared_ptr<PhoneBook> phones,
                                             CoreConfig config, EngineFactory engine_factory, LogSink log) {
    return create(std::move(link), std::move(phones), std::move(config), std::move(engine_factory), std::move(log),
                  Options{});
  }
  ~ServiceCore();
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  void set_status_listener(StatusListener listener);
  // Starts taking phones on the runtime the caller runs on; the outcome is in
  // run_state(). A second start, or a start after stop, changes nothing.
  void start();
  WatchReceiver<std::uint8_t> run_state() const { return run_state_.subscribe(); }

  StatusSnapshot status();
  // Runs `f` with the snapshot under the core's lock (for the control code,
  // which builds its answers with the same lock and order).
  template <class F>
  auto with_snapshot(F&& f) {
    std::lock_guard lock(mu_);
    return f(snapshot_locked());
  }

  // Opens a fresh pairing code (the earlier one stops working at once).
  Result<wire::OfferCopy> start_pairing(std::optional<std::string> asker);
  void cancel_pairing();
  TakeResult take_pairing_offer(std::optional<std::string_view> secret);
  // Ends the current session, if any, as "disconnected".
  void disconnect();
  // Removes the phone from the list and ends its session when it is the
  // current one; the phone book's result is returned unchanged.
  IoResult<void> remove_phone(std::string_view id);
  // Ends the current session, closes the link and waits for the accept task.
  // No time limit of its own: callers bound it.
  asio::awaitable<void> stop();

  const std::string& endpoint_id() const { return endpoint_id_; }
  const CoreConfig& config() const { return config_; }
  const LogSink& log() const { return log_; }
  PhoneBook& phones() { return *phones_; }
  CoreLink& link() { return *link_; }
  const EngineFactory& engine_factory() const { return engine_factory_; }
  const Clock& clock() const { return *clock_; }
  const std::shared_ptr<const Clock>& shared_clock() const { return clock_; }
  std::atomic<bool>& phone_list_unreadable_said() { return phone_list_unreadable_said_; }

  // For the connection handler: registers a new current session, or nothing
  // while the core is stopping. The previous current session, still
  // registered, comes back beside it.
  struct Registration {
    std::shared_ptr<PhoneSession> session;
    std::shared_ptr<PhoneSession> previous;
  };
  std::optional<Registration> register_session(const Phone& phone);
  void unregister_session(std::uint64_t number);

 private:
  struct StatusMessage {
    StatusSnapshot snapshot;
    std::shared_ptr<StatusListener> listener;
  };

  ServiceCore(std::shared_ptr<CoreLink> link, std::shared_ptr<PhoneBook> phones, CoreConfig config,
              EngineFactory engine_factory, LogSink log, Options options);

  StatusSnapshot snapshot_locked() const;
  void publish_status_locked();
  std::shared_ptr<PhoneSession> current_locked() const;

  std::shared_ptr<CoreLink> link_;
  std::shared_ptr<PhoneBook> phones_;
  CoreConfig config_;
  EngineFactory engine_factory_;
  LogSink log_;
  std::shared_ptr<const Clock> clock_;
  std::string endpoint_id_;
  std::optional<Sender<StatusMessage>> status_queue_;
  WatchSender<std::uint8_t> run_state_;
  std::atomic<bool> phone_list_unreadable_said_{false};

  // The core's lock: bookkeeping only, never held across a wait.
  mutable std::mutex mu_;
  std::optional<std::uint64_t> current_;
  wire::PairingOfferSlot offer_;
  std::uint64_t counter_ = 0;
  bool stopping_ = false;
  std::optional<std::string> asker_;
  std::map<std::uint64_t, std::shared_ptr<PhoneSession>> sessions_;
  std::shared_ptr<StatusListener> listener_;
  std::optional<WatchReceiver<bool>> accept_done_;
  bool started_ = false;
  bool stopped_ = false;
};

// Takes connections from the core's link, one handler task each, until the
// link yields no more and every handler has ended.
asio::awaitable<void> accept_phones(std::shared_ptr<ServiceCore> core);

// Answers one connection: a refusal, or a registered phone session.
asio::awaitable<void> handle_phone(std::shared_ptr<ServiceCore> core, std::shared_ptr<CoreConnection> conn);

}  // namespace hoplark::host
