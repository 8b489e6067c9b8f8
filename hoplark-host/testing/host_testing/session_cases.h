// The cases the core's tests run twice: once over the in-memory link, where
// the handler's log and each write can be checked exactly, and once end to
// end over loopback QUIC with the test phone. Each table says what a phone
// sees and what the log says; each test runs it over its own link.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host_testing/core_fixture.h"
#include "host_testing/frames.h"
#include "host_testing/test_engine.h"

namespace hoplark::host::host_testing {

// A first line the handler refuses.
struct RefusalCase {
  const char* what;
  std::string line;                 // what the phone sends first
  std::string reason;               // the close reason; a bye with the same word comes first unless it is "no hello"
  std::optional<std::string> need;  // the bye's "need"
  std::string log_line;             // with "{}" for the phone's label
  // Refused only once the hello wait runs out: its test sets a short wait,
  // the others a wait that a busy machine never meets.
  bool waits_out = false;
};

// `wrong_secret` matches no offer; the last case never ends its first line.
inline std::vector<RefusalCase> refusal_cases(const std::string& wrong_secret) {
  return {
      {"no pairing secret", hello_line(), "unpaired", std::nullopt, "hello from {}: refused unpaired"},
      {"a secret that matches no offer", hello_line(wrong_secret), "badsecret", std::nullopt,
       "hello from {}: refused badsecret"},
      {"protocol version 0", hello_line(std::nullopt, 0), "version", "phone", "hello from {}: refused version"},
      {"protocol version 2", hello_line(std::nullopt, 2), "version", "mac", "hello from {}: refused version"},
      {"an empty first line", "\n", "no hello", std::nullopt, "no hello from {}"},
      {"a first line that is not JSON", "not json\n", "no hello", std::nullopt, "no hello from {}"},
      {"a first line over 65,536 bytes", std::string(65'537, 'x') + "\n", "no hello", std::nullopt, "no hello from {}"},
      {"a hello never finished", "{\"t\":\"hel", "no hello", std::nullopt, "no hello in time from {}", true},
  };
}

// What the phone received before the connection closed: one bye with the
// close reason as its word, or nothing for "no hello".
inline void expect_refused(const RefusalCase& c, const std::vector<ReadFrame>& frames) {
  if (c.reason == "no hello") {
    EXPECT_TRUE(frames.empty());
    return;
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].event["t"], "bye");
  EXPECT_EQ(frames[0].event["reason"], c.reason);
  if (c.need) {
    EXPECT_EQ(frames[0].event["need"], *c.need);
  } else {
    EXPECT_FALSE(frames[0].event.contains("need"));
  }
}

// How a running session ends.
enum class EndBy { Removal, Disconnect, PhoneLeaving, EngineNotStarting, EngineGivingUp };

struct EndingCase {
  const char* what;
  EndBy by;
  std::string word;  // the close reason
  // The events of the session's last write, in order; none for a phone that left.
  std::vector<std::string> told;
  std::optional<std::string> fatal;  // the fatal event's text
  // Lines the session logs, with "{}" for its number.
  std::vector<std::string> log_lines;
};

inline constexpr const char* kEngineFailure = "no screen here";
inline constexpr const char* kEngineGaveUp = "the screen went away";

inline std::vector<EndingCase> ending_cases() {
  return {
      {"the phone is removed",
       EndBy::Removal,
       "removed",
       {"bye"},
       std::nullopt,
       {"session {}: telling the phone bye removed"}},
      {"the user disconnects it",
       EndBy::Disconnect,
       "disconnected",
       {"bye"},
       std::nullopt,
       {"session {}: telling the phone bye disconnected"}},
      {"the phone leaves", EndBy::PhoneLeaving, "phoneLeft", {}, std::nullopt, {}},
      {"the engine does not start",
       EndBy::EngineNotStarting,
       "engine",
       {"fatal", "bye"},
       "Hoplark on this PC could not start its screen engine.",
       {"session {}: the engine did not start: no screen here", "session {}: telling the phone fatal and bye engine"}},
      {"the engine gives up",
       EndBy::EngineGivingUp,
       "engine",
       {"fatal", "bye"},
       kEngineGaveUp,
       {"session {}: the engine gave up: the screen went away", "session {}: telling the phone fatal and bye engine"}},
  };
}

// The test engines of a case: ones that fail to start or give up, or neither.
inline void engines_for(const EndingCase& c, TestEngineOptions& options) {
  options.fail_start.reset();
  options.give_up.reset();
  if (c.by == EndBy::EngineNotStarting) options.fail_start = kEngineFailure;
  if (c.by == EndBy::EngineGivingUp) options.give_up = kEngineGaveUp;
}

// The end of what the phone received: the events the ending tells it, last
// and in order, and no fatal or bye for an ending that tells nothing.
inline void expect_told(const EndingCase& c, const std::vector<ReadFrame>& frames) {
  std::vector<ReadFrame> events;
  for (const auto& f : frames) {
    if (f.kind == 2) events.push_back(f);
  }
  if (c.told.empty()) {
    for (const auto& e : events) {
      EXPECT_NE(e.event["t"], "bye");
      EXPECT_NE(e.event["t"], "fatal");
    }
    return;
  }
  ASSERT_GE(events.size(), c.told.size());
  auto first = events.size() - c.told.size();
  for (std::size_t i = 0; i < c.told.size(); ++i) {
    const auto& e = events[first + i].event;
    EXPECT_EQ(e["t"], c.told[i]);
    if (c.told[i] == "bye") {
      EXPECT_EQ(e["reason"], c.word);
    } else if (c.told[i] == "fatal" && c.fatal) {
      EXPECT_EQ(e["reason"], *c.fatal);
    }
  }
}

// A second phone takes over while the first one's engine lets go, or never does.
// `session_wait` is the core's limit on the taking session's wait for that
// engine. Where the engine lets go, only a hang may meet it, however late a
// loaded machine lets the test open the gate; where it never lets go, it has
// to run out. The sessions' goodbyes have a limit of their own,
// `kTakeoverFinishWait`, that no goodbye meets.
struct TakeoverCase {
  const char* name;
  bool lets_go;
  std::chrono::milliseconds session_wait;
};

inline constexpr std::chrono::milliseconds kTakeoverFinishWait = std::chrono::minutes(1);

inline std::vector<TakeoverCase> takeover_cases() {
  return {{"PreviousEngineLetsGo", true, std::chrono::seconds(60)},
          {"PreviousEngineNeverLetsGo", false, std::chrono::seconds(3)}};
}

// The test engines of a case: one that lets go waits at `gate` first, so the
// test can see the taking session wait for it before it opens the gate.
inline void engines_for(const TakeoverCase& c, TestEngineOptions& options, Gate& gate) {
  options.never_let_go = !c.lets_go;
  options.before_let_go = nullptr;
  if (c.lets_go) {
    options.before_let_go = [&gate] { gate.pass(); };
    gate.close();
  }
}

// The line the taking session logs when its wait for the previous engine is over.
inline std::string wait_over_line(bool lets_go, std::uint64_t taker, std::uint64_t previous,
                                  std::chrono::milliseconds limit) {
  if (lets_go) return fmt::format("session {}: session {}'s engine let go after ", taker, previous);
  return fmt::format("session {}: session {}'s engine did not let go within {} ms: starting anyway", taker, previous,
                     limit.count());
}

}  // namespace hoplark::host::host_testing
