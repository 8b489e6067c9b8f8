// The shared hold state of one process engine and the pure console rules
// behind it: when the console is clear for a phone, how long an unclear
// console is waited for, how many helper deaths are tolerated, and the
// messages that reach the engine's supervisor thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "logon/sessions.h"
#include "wire/phone.h"

namespace hoplark::host {

// How long an unclear console is waited for before the session is given up.
inline constexpr std::chrono::seconds kConsoleClearLimit{5};
// Helper deaths and failed starts tolerated: the third within the window
// gives up.
inline constexpr std::size_t kRestartLimit = 3;
inline constexpr std::chrono::seconds kRestartWindow{60};
// The least time between two key-frame asks while pictures are withheld.
inline constexpr std::chrono::milliseconds kKeyRequestInterval{250};

inline constexpr std::string_view kLogonHoldText = "holding frames: a logon";
inline constexpr std::string_view kSignInHoldText =
    "holding frames: the console reads as the sign-in screen, and the helper is not on Winlogon";
inline constexpr std::string_view kToDefaultHoldText =
    "holding frames: the input desktop moved from Winlogon to Default";
inline constexpr std::string_view kToOtherHoldText =
    "holding frames: the input desktop moved from Winlogon to another desktop";

// Whether pictures may reach the phone, shared by an engine's supervisor and
// its helper readers; every field is read and changed under `mu` only.
struct FrameGate {
  std::mutex mu;
  std::optional<std::string> helper_desktop;
  std::optional<ConsoleSession> cleared_for;
  std::optional<MonoTime> hold_since;
  std::optional<MonoTime> last_key_request;
  std::uint64_t generation = 0;
  std::uint64_t hold_events = 0;
  std::uint64_t held = 0;
  std::uint64_t holds = 0;
  std::uint64_t logons_seen = 0;
  bool left_winlogon = false;
  bool want_key = false;
  bool stalled = false;

  // The helper's input desktop is "winlogon" (any case).
  bool helper_on_winlogon() const;
  // With `mu` held. Begins a hold when the console shows the sign-in screen
  // while the helper is not on Winlogon, unless that is the very reading the
  // last hold was lifted for; true when it began one.
  bool sign_in_check(const ConsoleSession& reading, MonoTime now);
  // With `mu` held: a hold begins now with `first_held` pictures in it.
  void begin_hold(MonoTime now, std::uint64_t first_held = 0);
  // With `mu` held: a key frame was last asked long enough ago (or never);
  // when so, now is the last ask.
  bool key_request_due(MonoTime now);
};

bool is_winlogon_name(std::string_view name);

// What one console value means for one phone.
struct ConsoleReading {
  enum class Kind : std::uint8_t { Clear, SomeoneElse, Unclear };
  Kind kind = Kind::Unclear;
  std::uint32_t session = 0;  // for Clear
  friend bool operator==(const ConsoleReading&, const ConsoleReading&) = default;
};

// The owner check. `nobody_clear` says whether the sign-in screen counts as
// clear: always on a console change; in a hold's re-check only when the
// helper runs in that session and is on Winlogon.
ConsoleReading owner_check(const ConsoleSession& console, const std::optional<std::string>& owner, bool nobody_clear);

struct ClearVerdict {
  enum class Kind : std::uint8_t { Clear, SomeoneElse, Waiting, Overdue };
  Kind kind = Kind::Waiting;
  std::uint32_t session = 0;  // for Clear
  friend bool operator==(const ClearVerdict&, const ClearVerdict&) = default;
};

// Counts how long the console has read unclear without a clear or
// someone-else reading in between.
struct ConsoleClearWait {
  std::optional<MonoTime> unclear_since;
  ClearVerdict judge(const ConsoleReading& reading, MonoTime now);
};

// The recent helper deaths and failed starts of one engine, oldest first.
struct RestartWindow {
  std::vector<MonoTime> deaths;
  // Notes one; false when it is the third within the window.
  bool note_death(MonoTime now);
};

// A message to an engine's supervisor thread.
struct SupervisorMsg {
  struct Line {
    wire::PhoneMsg msg;
    std::uint64_t generation = 0;
  };
  struct Keyframe {
    std::uint64_t generation = 0;
  };
  struct Hold {
    std::uint64_t generation = 0;
    bool on = false;
  };
  struct KeyframeWanted {
    std::uint64_t generation = 0;
  };
  struct Recheck {};
  struct HelperEnded {
    std::uint64_t generation = 0;
    bool said_gone = false;
  };
  struct Stop {};
  std::variant<Line, Keyframe, Hold, KeyframeWanted, Recheck, HelperEnded, Stop> value;
};

// The supervisor's channel: unbounded, any number of senders that never
// block, one reader that waits with a deadline. Once the reader has closed
// it, posts fail.
class SupervisorChannel {
 public:
  bool post(SupervisorMsg msg);
  // The next message; nothing once the deadline passed or after a wake.
  std::optional<SupervisorMsg> receive_until(MonoTime deadline);
  // Ends the reader's current (or next) wait without a message.
  void wake();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SupervisorMsg> queue_;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace hoplark::host
