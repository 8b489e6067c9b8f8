// A running service for the control code's tests: a scripted core, phone
// book, settings and console that record what was asked of them, and a log
// that tests wait on.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "control/control_core.h"
#include "service/service.h"

namespace hoplark::host::host_testing {

// Keeps every line, shared by every copy of its sink (threads that outlive a
// test's frame may still write to it).
class SharedLog {
 public:
  // Each sink holds its own reference to the state, so lines written after the SharedLog is gone
  // still land in live memory. Waiters are woken after the lock is released.
  LogSink sink() const {
    auto s = state_;
    return LogSink::forwarding([s](std::string_view text) {
      {
        std::lock_guard lock(s->mu);
        s->lines.emplace_back(text);
      }
      s->cv.notify_all();
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }
  int count_containing(std::string_view part) const {
    std::lock_guard lock(state_->mu);
    return count_locked(part);
  }
  // Rechecks the count under the lock each time a line arrives; false means fewer than n lines
  // contained part when limit ran out.
  bool wait_for(std::string_view part, int n = 1, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] { return count_locked(part) >= n; });
  }
  // Works on a copy taken through lines, so the lock is not held while the text is built.
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  int count_locked(std::string_view part) const {
    return static_cast<int>(std::count_if(state_->lines.begin(), state_->lines.end(),
                                          [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The image path own_image_path reports until a test calls set_image.
inline constexpr std::string_view kOwnImage = R"(\Device\HarddiskVolume3\Program Files\Hoplark\Hoplark.exe)";
inline constexpr std::string_view kUserSid = "S-1-5-21-1-2-3-1001";
inline constexpr std::string_view kOtherSid = "S-1-5-21-1-2-3-1002";

// Stands in for the service core: setters script what it reports, the actions it is asked for
// append lines to calls_, and mu_ guards its fields while the clock, log and status watch are used
// outside it.
class FakeCore final : public RunningCore {
 public:
  // Starts with kUserSid signed in at the console, so tests of the common case need no setup.
  FakeCore() { console_ = ConsoleSession{ConsoleUser::signed_in(std::string(kUserSid)), 1, 1}; }

  // What the tests script.
  void set_console(ConsoleSession c) {
    std::lock_guard lock(mu_);
    console_ = std::move(c);
  }
  void set_connected(std::optional<Phone> phone) {
    std::lock_guard lock(mu_);
    snapshot_.phone = std::move(phone);
  }
  void set_phones(std::vector<Phone> phones) {
    std::lock_guard lock(mu_);
    phones_ = std::move(phones);
  }
  void set_image(std::string image) {
    std::lock_guard lock(mu_);
    image_ = std::move(image);
  }
  void set_remove_error(std::optional<IoError> e) {
    std::lock_guard lock(mu_);
    remove_error_ = std::move(e);
  }
  void set_write_error(std::optional<IoError> e) {
    std::lock_guard lock(mu_);
    write_error_ = std::move(e);
  }
  // The status taken after start_pairing shows another offer than the one made.
  void set_offer_replaced_after_start(bool v) {
    std::lock_guard lock(mu_);
    offer_replaced_ = v;
  }
  // How long a new offer lives from the moment it is made.
  void set_offer_lifetime(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    lifetime_ = d;
  }
  void set_offer(std::optional<wire::OfferCopy> offer) {
    std::lock_guard lock(mu_);
    snapshot_.offer = std::move(offer);
  }
  // Raises the status watch's version, as a published status would.
  void publish() { watch_.touch(); }

  // What the tests read back.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Reads back what set_keep_reachable stored, for assertions.
  bool keep() const {
    std::lock_guard lock(mu_);
    return keep_;
  }
  ManualClock& clock() { return clock_; }
  SharedLog& shared_log() { return log_; }

  std::string own_image_path() const override {
    std::lock_guard lock(mu_);
    return image_;
  }
  ConsoleSession console() const override {
    std::lock_guard lock(mu_);
    return console_;
  }
  LogSink log() const override { return log_.sink(); }
  MonoTime now() const override { return clock_.mono_now(); }
  StatusSnapshot status() override {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  // Each offer gets a new secret from a counter written as 32 hex digits: the first call gives 31
  // zeros followed by 1. The offer expires lifetime_ after the manual clock's current time.
  Result<wire::OfferCopy> start_pairing(std::string asker) override {
    std::lock_guard lock(mu_);
    calls_.push_back("start_pairing " + asker);
    ++secrets_;
    wire::OfferCopy offer{"hostid", fmt::format("{:032x}", secrets_), "PC", clock_.mono_now() + lifetime_};
    snapshot_.offer = offer;
    // Only the snapshot's copy changes, so the returned offer and the published status disagree,
    // as when another offer has replaced it.
    if (offer_replaced_) snapshot_.offer->s = "another";
    return offer;
  }
  void cancel_pairing() override {
    std::lock_guard lock(mu_);
    calls_.push_back("cancel_pairing");
    snapshot_.offer.reset();
  }
  void disconnect() override {
    std::lock_guard lock(mu_);
    calls_.push_back("disconnect");
  }
  IoResult<void> remove_phone(std::string_view id) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("remove_phone {}", id));
    // The connected phone's session end is recorded before the error check, so it appears even
    // when removal then fails; on an error phones_ keeps the phone.
    if (snapshot_.phone && snapshot_.phone->id == id) calls_.push_back("end_session removed");
    if (remove_error_) return std::unexpected(*remove_error_);
    std::erase_if(phones_, [&](const Phone& p) { return p.id == id; });
    return {};
  }
  std::vector<Phone> phones() override {
    std::lock_guard lock(mu_);
    return phones_;
  }
  bool keep_reachable() override {
    std::lock_guard lock(mu_);
    return keep_;
  }
  IoResult<void> set_keep_reachable(bool on) override {
    std::lock_guard lock(mu_);
    // keep_ changes before the error check, so a failed write still leaves the new value in place.
    keep_ = on;
    calls_.push_back(fmt::format("write_settings {}", on));
    if (write_error_) return std::unexpected(*write_error_);
    return {};
  }
  // The call is recorded under the lock, but the watch is touched only after the lock is released.
  void touch_status() override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back("touch");
    }
    watch_.touch();
  }
  WatchReceiver<StatusSnapshot> subscribe_status() override { return watch_.subscribe(); }

 private:
  mutable std::mutex mu_;
  std::string image_{kOwnImage};
  ConsoleSession console_;
  StatusSnapshot snapshot_;
  std::vector<Phone> phones_;
  std::optional<IoError> remove_error_;
  std::optional<IoError> write_error_;
  bool offer_replaced_ = false;
  // New offers live for the wire's pairing lifetime until set_offer_lifetime changes it.
  std::chrono::nanoseconds lifetime_ = wire::kPairingLifetime;
  bool keep_ = true;
  std::uint64_t secrets_ = 0;
  std::vector<std::string> calls_;
  ManualClock clock_;
  SharedLog log_;
  // Subscribers learn of changes only when publish or touch_status touches this watch; the setters
  // alone do not touch it.
  StatusWatch watch_{StatusSnapshot{}};
};

}  // namespace hoplark::host::host_testing
