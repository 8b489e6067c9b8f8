/*
 * Unit tests for SendBudget. The budget decides whether each outgoing picture may go, based on the
 * bytes sent but not yet confirmed by the phone, and on each tick it begins or ends a hold when
 * too much is in flight. A Budget helper drives one SendBudget with a hand-moved clock and mirrors
 * the sent and confirmed counts, so a test can set an exact amount in flight. Rates come from
 * confirmed bytes per busy time over windows of ticks, and measure_rate sets a known rate before
 * the checks. The expected numbers follow two rules. Admission is allowed at or below 300,000
 * bytes in flight, plus any unconfirmed key-frame rest. The hold limit is rate times (minimum
 * round trip + 500 ms), kept between 80,000 and 300,000, with that key-frame rest on top.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "service_core/send_budget.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The largest count, used to check that byte counts, limits and round trips saturate rather than
// wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A budget with a hand-moved clock, and a phone that confirms at a steady pace.
class Budget {
 public:
  SendBudget b;
  // Starts at 1,000 s, so the earlier-clock case can step back a second and still read a positive
  // time.
  MonoTime now{std::chrono::seconds(1000)};
  // Counts only admitted pictures, so it matches the budget's own sent count; leave_in_flight
  // relies on that.
  std::uint64_t sent = 0;
  // The last confirmation passed on; step adds to it.
  std::uint64_t confirmed = 0;

  SendVerdict send(std::uint64_t size, bool key = false) {
    auto v = b.try_send(size, key, now);
    // Refused pictures add nothing, since the budget does not count their bytes as sent.
    if (v.admitted) sent += size;
    return v;
  }
  void confirm(std::uint64_t n) {
    confirmed = n;
    b.confirm(n);
  }
  bool tick() { return b.tick(now); }
  // Leaves exactly `bytes` unconfirmed.
  void leave_in_flight(std::uint64_t bytes) { confirm(sent - bytes); }

  // One 10 ms step of a busy link: a picture of `per_step` bytes goes out,
  // the phone confirms `per_step` more, then the pump ticks.
  void step(std::uint64_t per_step) {
    // Each step sends and confirms the same amount, so what is in flight is the same before and
    // after the step.
    now += 10ms;
    send(per_step);
    confirm(confirmed + per_step);
    tick();
  }

  // Measures `rate` bytes per second over one window of 100 busy steps,
  // starting from an idle budget. The first confirmation after the idle start
  // (`after_idle` bytes) is left out of the rate. 100,000 - `after_idle`
  // bytes stay in flight.
  void measure_rate(std::uint64_t rate, std::uint64_t after_idle = 1'000) {
    // Sent before any confirmation, so the link is busy from the start; after the first
    // confirmation 100,000 - after_idle bytes stay in flight through the whole window.
    send(100'000);
    tick();
    now += 10ms;
    confirm(after_idle);
    tick();
    // Example: rate 100,000 gives 100 steps of 1,000 bytes, so 100,000 bytes are confirmed over
    // 100 x 10 ms = 1 s.
    for (int i = 0; i < 100; ++i) step(rate / 100);
  }
};

TEST(SendBudgetTest, HoldLimitFromRateAndRoundTrip) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> rate;
    std::optional<milliseconds> rtt;
    std::uint64_t key_frame;  // 0: none sent after measuring
    std::uint64_t hold_limit;
  };
  // Worked values: 100,000 B/s x (50 + 500) ms = 55,000, raised to 80,000. 2,000,000 x 520 ms =
  // 1,040,000, cut to 300,000. 200,000 x 600 ms = 120,000, plus the 50,000-byte key frame's
  // unconfirmed rest, gives 170,000.
  const Case cases[] = {
      {"nothing measured", {}, {}, 0, 300'000},
      {"nothing measured, a key frame in flight", {}, {}, 200'000, 500'000},
      {"a rate but no round trip", 100'000, {}, 0, 300'000},
      {"a round trip but no rate", {}, 50ms, 0, 300'000},
      {"100 KB/s with 50 ms is raised to the floor", 100'000, 50ms, 0, 80'000},
      {"2 MB/s with 20 ms is lowered to the cap", 2'000'000, 20ms, 0, 300'000},
      {"200 KB/s with 100 ms lies between", 200'000, 100ms, 0, 120'000},
      {"the key frame's rest comes on top", 200'000, 100ms, 50'000, 170'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget t;
    if (c.rate) {
      t.measure_rate(*c.rate);
      ASSERT_EQ(t.b.rate(), c.rate);
    }
    if (c.rtt) t.b.observe_rtt(*c.rtt);
    if (c.key_frame) {
      // Sent with at most 99,000 in flight, well under 300,000, so the key frame is admitted.
      ASSERT_TRUE(t.send(c.key_frame, true).admitted);
    }
    EXPECT_EQ(t.b.hold_limit(), c.hold_limit);
    // The admission limit ignores rate and round trip: it is 300,000 plus the key frame still
    // unconfirmed, for example 500,000 with the 200,000-byte key frame.
    EXPECT_EQ(t.b.admission_limit(), 300'000 + c.key_frame);
    if (!c.rate || !c.rtt) {
      // Without both a rate and a round trip there is nothing to compute from, so the hold limit
      // falls back to the admission limit.
      EXPECT_EQ(t.b.hold_limit(), t.b.admission_limit());
    }
  }
}

TEST(SendBudgetTest, HoldBeginsOnlyAboveTheHoldLimit) {
  // 80,000 is the floor reached with 100,000 B/s and 50 ms; being exactly at the limit does not
  // hold, one byte more does.
  for (std::uint64_t in_flight : {80'000u, 80'001u}) {
    SCOPED_TRACE(in_flight);
    Budget t;
    t.measure_rate(100'000);
    t.b.observe_rtt(50ms);
    t.leave_in_flight(in_flight);
    bool congested = in_flight > 80'000;
    EXPECT_EQ(t.tick(), congested);
    EXPECT_EQ(t.b.holds(), congested ? 1u : 0u);
    EXPECT_EQ(t.b.hold_deadline().has_value(), congested);
  }
}

TEST(SendBudgetTest, AdmissionByBytesInFlight) {
  struct Case {
    const char* name;
    std::uint64_t in_flight;
    std::uint64_t size;
    bool key;
    SendVerdict verdict;
  };
  // Admission looks at bytes in flight before the picture: at exactly 300,000 even a
  // 5,000,000-byte picture goes, and with nothing in flight so does one over the limit. A refusal
  // starts skipping and asks for a key frame.
  const Case cases[] = {
      {"at the limit a picture of any size goes", 300'000, 5'000'000, false, {true, false}},
      {"one byte over is refused with a key frame asked", 300'001, 1, false, {false, true}},
      {"a key frame over the limit is refused the same", 300'001, 1, true, {false, true}},
      {"nothing in flight", 0, 300'001, false, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget t;
    if (c.in_flight) {
      ASSERT_TRUE(t.send(c.in_flight).admitted);
    }
    EXPECT_EQ(t.send(c.size, c.key), c.verdict);
    EXPECT_EQ(t.b.skipping(), !c.verdict.admitted);
    EXPECT_EQ(t.b.skipped(), c.verdict.admitted ? 0u : 1u);
    // A refused picture's bytes are not counted as sent.
    EXPECT_EQ(t.b.in_flight(), c.in_flight + (c.verdict.admitted ? c.size : 0));
  }
}

TEST(SendBudgetTest, WhileSkippingOnlyAKeyFrameAtTheKeyFrameLimitGoes) {
  struct Case {
    const char* name;
    std::uint64_t in_flight;
    bool key;
    milliseconds since_ask;
    SendVerdict verdict;
  };
  // While skipping, key frames face an 80,000 limit. Deltas stay refused and re-ask for a key
  // frame only when in flight is at or below that limit and at least 250 ms have passed since the
  // last ask.
  const Case cases[] = {
      {"a key frame at 80,001 is refused without asking", 80'001, true, 100ms, {false, false}},
      {"a key frame at 80,000 is admitted", 80'000, true, 100ms, {true, false}},
      {"a delta above 80,000 is refused without asking", 80'001, false, 300ms, {false, false}},
      {"a delta at 80,000 asks again after 250 ms", 80'000, false, 300ms, {false, true}},
      {"a delta at 80,000 within 250 ms does not ask", 80'000, false, 100ms, {false, false}},
      {"an earlier clock reading does not ask", 80'000, false, -1000ms, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget t;
    // Puts 300,001 in flight, so the next picture is refused and skipping starts with an ask at
    // the current time.
    t.send(300'001);
    ASSERT_EQ(t.send(1), (SendVerdict{false, true}));
    t.leave_in_flight(c.in_flight);
    // Time since that ask; a negative step gives an earlier clock reading, which never asks.
    t.now += c.since_ask;
    EXPECT_EQ(t.send(10, c.key), c.verdict);
    EXPECT_EQ(t.b.skipping(), !c.verdict.admitted);
    // The refusal that started skipping counts as the first skip.
    EXPECT_EQ(t.b.skipped(), c.verdict.admitted ? 1u : 2u);
  }
}

TEST(SendBudgetTest, KeyFrameAsksAreSpacedBy250Ms) {
  Budget t;
  t.send(300'001);
  const MonoTime start = t.now;
  ASSERT_EQ(t.send(1), (SendVerdict{false, true}));
  // 50,000 is under the 80,000 key-frame limit, so only the 250 ms spacing decides the asks.
  t.leave_in_flight(50'000);
  struct Case {
    std::chrono::nanoseconds at;
    bool asks;
  };
  const Case cases[] = {{100ms, false},         {200ms, false}, {260ms, true}, {400ms, false},
                        {509'999'999ns, false}, {510ms, true},  {2000ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.count());
    t.now = start + c.at;
    EXPECT_EQ(t.send(20'000), (SendVerdict{false, c.asks}));
  }
  // The first refusal plus seven refused pictures.
  EXPECT_EQ(t.b.skipped(), 8u);
  EXPECT_TRUE(t.b.skipping());
}

TEST(SendBudgetTest, KeyFrameAllowanceLastsUntilConfirmed) {
  struct Step {
    const char* name;
    enum { kSend, kKey, kConfirm } what;
    std::uint64_t n;
    bool admitted;
    std::uint64_t admission_limit;
  };
  // The allowance is the key frame's unconfirmed rest. After 150,000 of deltas and a 200,000-byte
  // key frame, confirming 250,000 covers the deltas and 100,000 of the key frame, leaving 100,000
  // on top of 300,000. At exactly 500,000 in flight one more byte still goes, because the check
  // comes before it.
  const Step steps[] = {
      {"a delta", Step::kSend, 150'000, true, 300'000},
      {"a key frame with 150,000 unconfirmed", Step::kKey, 200'000, true, 500'000},
      {"up to 500,000 in flight", Step::kSend, 150'000, true, 500'000},
      {"exactly 500,000 in flight", Step::kSend, 1, true, 500'000},
      {"500,001 in flight", Step::kSend, 1, false, 500'000},
      {"part of the key frame confirmed", Step::kConfirm, 250'000, true, 400'000},
  };
  Budget t;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.what == Step::kConfirm) {
      t.confirm(s.n);
    } else {
      EXPECT_EQ(t.send(s.n, s.what == Step::kKey).admitted, s.admitted);
    }
    EXPECT_EQ(t.b.admission_limit(), s.admission_limit);
  }

  // A smaller key frame leaves the larger one's allowance; once the larger
  // one is confirmed a new key frame sets its own.
  Budget u;
  // Admitted with nothing in flight; sets a 200,000-byte allowance.
  u.send(200'000, true);
  // Admitted at 200,000 in flight, but the smaller key frame does not replace the larger
  // allowance.
  ASSERT_TRUE(u.send(50'000, true).admitted);
  EXPECT_EQ(u.b.admission_limit(), 500'000u);
  u.confirm(100'000);
  EXPECT_EQ(u.b.admission_limit(), 400'000u);
  u.confirm(200'000);
  // Once the larger key frame is confirmed, the 50,000 bytes still unconfirmed from the smaller
  // one give no allowance, and the limit is back at 300,000.
  EXPECT_EQ(u.b.admission_limit(), 300'000u);
  ASSERT_TRUE(u.send(60'000, true).admitted);
  // Admitted at 50,000 in flight; its own 60,000 becomes the allowance.
  EXPECT_EQ(u.b.admission_limit(), 360'000u);
}

TEST(SendBudgetTest, ConfirmedNeverPassesSentNorGoesBack) {
  Budget t;
  t.send(1'000);
  struct Case {
    std::uint64_t got;
    std::uint64_t in_flight;
  };
  // From 1,000 sent: 400 leaves 600 in flight. 300 is a step back and is ignored. 5,000 and kMax
  // are cut to the 1,000 sent. A 0 after that changes nothing.
  for (auto c : {Case{400, 600}, Case{300, 600}, Case{5'000, 0}, Case{kMax, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.got);
    t.b.confirm(c.got);
    EXPECT_EQ(t.b.in_flight(), c.in_flight);
  }
  t.send(100);
  // The confirmed count was cut to 1,000 and not kept at 5,000 or kMax, so all 100 new bytes show
  // as in flight.
  EXPECT_EQ(t.b.in_flight(), 100u);
}

TEST(SendBudgetTest, MinimumRoundTrip) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds rtt;
    std::uint64_t us;
  };
  // Round trips are kept in whole microseconds, rounded down, and a negative one counts as zero.
  const Case cases[] = {
      {"whole milliseconds", 50ms, 50'000},
      {"rounded down to microseconds", 1'999ns, 1},
      {"below a microsecond", 999ns, 0},
      {"negative counts as zero", -5ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendBudget b;
    b.observe_rtt(c.rtt);
    EXPECT_EQ(b.min_rtt(), c.us);
  }

  SendBudget b;
  // A duration too large for 64-bit microseconds saturates at kMax.
  b.observe_rtt(std::chrono::hours::max());
  EXPECT_EQ(b.min_rtt(), kMax);
  // The kept value is the minimum observed: a smaller value replaces kMax, and larger ones after
  // it are ignored.
  b.observe_rtt(std::chrono::seconds(3));
  EXPECT_EQ(b.min_rtt(), 3'000'000u);
  b.observe_rtt(60ms);
  b.observe_rtt(70ms);
  EXPECT_EQ(b.min_rtt(), 60'000u);
  // Clearing the minimum lets the next observation stand even though it is larger than the old
  // one.
  b.forget_min_rtt();
  EXPECT_EQ(b.min_rtt(), std::nullopt);
  b.observe_rtt(70ms);
  EXPECT_EQ(b.min_rtt(), 70'000u);
}

TEST(SendBudgetTest, ConfirmationAfterAnIdleStartIsLeftOutOfTheRate) {
  // Were the first confirmation or the first tick's time counted, the rate
  // would come out above or below 100,000.
  for (std::uint64_t after_idle : {1'000u, 40'000u, 99'000u}) {
    SCOPED_TRACE(after_idle);
    Budget t;
    // Each after_idle leaves a different amount in flight (99,000, 60,000 or 1,000), yet the rate
    // comes only from the window's 100 steps.
    t.measure_rate(100'000, after_idle);
    EXPECT_EQ(t.b.rate(), 100'000u);
  }
}

TEST(SendBudgetTest, RateRisesAtOnceAndFallsOnlyAfterACongestedWindow) {
  // Late in a window, a hold (too much in flight) or skipping (a refused
  // picture, with in flight then back under the hold limit) marks the rest of
  // the window congested. `congested_steps`: how many of the window's 100
  // ticks follow a congested one.
  struct Case {
    const char* name;
    void (*congest)(Budget&);
    int congested_steps;
    std::uint64_t rate;
  };
  // Takes in flight from 99,000 to 259,000. That is over the 250,000 hold limit but under the
  // 300,000 admission limit, so the picture goes and the next tick holds.
  auto hold = [](Budget& t) { ASSERT_TRUE(t.send(160'000).admitted); };
  // 202,000 makes 301,000 in flight, so the next picture is refused. Confirming 60,000 brings it
  // to 241,000, under the hold limit, so skipping marks the window without a hold.
  auto skip = [](Budget& t) {
    ASSERT_TRUE(t.send(202'000).admitted);
    ASSERT_FALSE(t.send(1).admitted);
    t.confirm(t.confirmed + 60'000);
  };
  const Case cases[] = {
      {"holding half of the window: the rate falls", hold, 50, 50'000},
      {"holding just under half: the rate stays", hold, 49, 500'000},
      {"no congestion: the rate stays", hold, 0, 500'000},
      {"skipping half of the window: the rate falls", skip, 50, 110'000},
      {"skipping just under half: the rate stays", skip, 49, 500'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget t;
    t.measure_rate(100'000);
    ASSERT_EQ(t.b.rate(), 100'000u);
    // 100 steps of 5,000 bytes confirm 500,000 bytes in 1 s.
    for (int i = 0; i < 100; ++i) t.step(5'000);
    EXPECT_EQ(t.b.rate(), 500'000u) << "a faster window raises the rate";
    for (int i = 0; i < 100; ++i) t.step(500);
    EXPECT_EQ(t.b.rate(), 500'000u) << "a slower window without congestion keeps it";

    // Hold limit (0 + 500 ms) x 500,000 B/s = 250,000 bytes; 99,000 are in flight.
    t.b.observe_rtt(0ms);
    ASSERT_EQ(t.b.hold_limit(), 250'000u);
    for (int i = 1; i <= 100; ++i) {
      if (i == 100 - c.congested_steps) c.congest(t);
      t.step(500);
      if (i < 100) {
        // The rate changes only at a window's end, never part way through.
        ASSERT_EQ(t.b.rate(), 500'000u);
      }
    }
    // A congested window takes what it measured: 100 x 500 = 50,000 with a hold, and 50,000 plus
    // the 60,000 confirmed inside skip gives 110,000.
    EXPECT_EQ(t.b.rate(), c.rate);
  }
}

TEST(SendBudgetTest, WindowWithNothingConfirmedGoesOn) {
  Budget t;
  t.measure_rate(100'000);
  // 249,000 in flight stays under the hold limit, which with no round trip measured is the 300,000
  // admission limit, so the stall causes no hold.
  t.send(150'000);
  // 1.5 s of a stalled phone: nothing measured but zero, and no congestion.
  for (int i = 0; i < 150; ++i) {
    t.now += 10ms;
    t.tick();
  }
  EXPECT_EQ(t.b.rate(), 100'000u);
  // The next confirmation is measured over the whole 1.51 s.
  t.now += 10ms;
  t.confirm(t.confirmed + 200'000);
  t.tick();
  // 200,000 bytes over 1.51 s is 132,450.33 B/s, kept as 132,450.
  EXPECT_EQ(t.b.rate(), 132'450u);
}

TEST(SendBudgetTest, IdleTimeIsNotMeasured) {
  Budget t;
  t.measure_rate(100'000);
  t.now += 10ms;
  // Confirms the 99,000 bytes measure_rate left in flight, after 10 ms of busy time; the final
  // rate counts them.
  t.confirm(t.sent);
  t.tick();
  // Two seconds with nothing to send: the window neither grows nor ends.
  for (int i = 0; i < 200; ++i) {
    t.now += 10ms;
    t.tick();
  }
  EXPECT_EQ(t.b.rate(), 100'000u);
  t.send(100'000);
  t.tick();
  t.now += 10ms;
  // As the first confirmation after the idle spell, these 1,000 bytes are left out of the rate.
  t.confirm(t.confirmed + 1'000);
  t.tick();
  for (int i = 0; i < 99; ++i) t.step(1'000);
  // 99,000 + 99 x 1,000 bytes over 10 ms + 99 x 10 ms of busy time.
  EXPECT_EQ(t.b.rate(), 198'000u);
}

// A budget measured at 100 KB/s with a 50 ms round trip and 99,000 bytes in
// flight: above its 80,000-byte hold limit.
Budget congested_budget() {
  Budget t;
  t.measure_rate(100'000);
  t.b.observe_rtt(50ms);
  return t;
}

TEST(SendBudgetTest, HoldLastsOneSecondThenSuspends) {
  Budget t = congested_budget();
  const MonoTime start = t.now;
  EXPECT_EQ(t.b.hold_deadline(), std::nullopt);
  ASSERT_TRUE(t.tick());
  EXPECT_EQ(t.b.holds(), 1u);
  // The deadline is one second after the tick that began the hold.
  EXPECT_EQ(t.b.hold_deadline(), start + 1s);

  // One nanosecond before the deadline, the hold goes on.
  t.now = start + 999'999'999ns;
  EXPECT_TRUE(t.tick());
  EXPECT_EQ(t.b.total_held(t.now), 999'999'999ns);
  t.now = start + 1s;
  EXPECT_FALSE(t.tick()) << "one second of holding closes the hold";
  EXPECT_TRUE(t.b.holds_suspended());
  EXPECT_EQ(t.b.hold_deadline(), std::nullopt);
  // Held time stops growing once the hold closes, whatever later reading is passed in.
  EXPECT_EQ(t.b.total_held(t.now + 5s), 1s);

  t.now += 500ms;
  EXPECT_FALSE(t.tick()) << "still congested, but suspended";
  EXPECT_EQ(t.b.holds(), 1u);

  // Admitted at 99,000 in flight, under 300,000; admitting it lifts the suspension.
  ASSERT_TRUE(t.send(1'000).admitted);
  EXPECT_FALSE(t.b.holds_suspended());
  EXPECT_TRUE(t.tick()) << "an admitted picture lets a new hold begin";
  EXPECT_EQ(t.b.holds(), 2u);
  t.now += 250ms;
  // Held time adds up across holds: 1 s from the first and 250 ms from the second.
  EXPECT_EQ(t.b.total_held(t.now), 1250ms);
}

TEST(SendBudgetTest, HoldEnds) {
  struct Case {
    const char* name;
    void (*end)(Budget&);
    bool suspended;
    // The admitted key frame lifts the suspension, and the link is still
    // congested, so the next tick begins a new hold.
    bool holds_again;
  };
  const Case cases[] = {
      {"the phone catches up", [](Budget& t) { t.leave_in_flight(80'000); }, false, false},
      {"the phone asks for a key frame or a setting", [](Budget& t) { t.b.end_hold(t.now); }, true, false},
      {"a key frame is admitted", [](Budget& t) { ASSERT_TRUE(t.send(10'000, true).admitted); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget t = congested_budget();
    ASSERT_TRUE(t.tick());
    t.now += 300ms;
    EXPECT_TRUE(t.send(5'000).admitted) << "deltas pass unchecked during a hold";
    c.end(t);
    EXPECT_EQ(t.tick(), c.holds_again);
    // Each way of ending stops held time at 300 ms, even where a new hold begins on the same tick.
    EXPECT_EQ(t.b.total_held(t.now), 300ms);
    EXPECT_EQ(t.b.holds_suspended(), c.suspended);
    EXPECT_EQ(t.b.holds(), c.holds_again ? 2u : 1u);
  }
}

TEST(SendBudgetTest, KeyFrameDuringAHoldWithTooMuchInFlightIsRefused) {
  Budget t = congested_budget();
  ASSERT_TRUE(t.tick());
  t.now += 100ms;
  // Admitted because 99,000 is under 300,000; it leaves 349,000 in flight.
  ASSERT_TRUE(t.send(250'000).admitted);
  EXPECT_TRUE(t.tick());
  EXPECT_TRUE(t.send(10'000).admitted) << "a delta during a hold passes even above the admission limit";
  t.now += 100ms;
  // At 359,000 in flight, over the admission limit, the key frame is refused and asks again; the
  // refusal ends the hold and starts skipping.
  EXPECT_EQ(t.send(60'000, true), (SendVerdict{false, true}));
  EXPECT_FALSE(t.b.holding());
  EXPECT_TRUE(t.b.skipping());
  // Held from the first tick to the refusal: 100 + 100 ms.
  EXPECT_EQ(t.b.total_held(t.now), 200ms);
  EXPECT_FALSE(t.tick()) << "no hold while skipping";
  EXPECT_EQ(t.b.holds(), 1u);
}

TEST(SendBudgetTest, NoHoldBeginsWhileSkipping) {
  Budget t = congested_budget();
  // Makes 399,000 in flight, so the next picture is refused and skipping starts.
  t.send(300'000);
  ASSERT_FALSE(t.send(1).admitted);
  EXPECT_FALSE(t.tick());
  EXPECT_EQ(t.b.holds(), 0u);
  t.leave_in_flight(80'000);
  // Admitted exactly at the 80,000 key-frame limit. It ends skipping and raises the hold limit by
  // its 70,000 unconfirmed bytes to 150,000, equal to what is now in flight.
  ASSERT_TRUE(t.send(70'000, true).admitted);
  EXPECT_FALSE(t.tick()) << "the key frame's own bytes do not congest";
  ASSERT_TRUE(t.send(5'000).admitted);
  // The 5,000-byte delta takes in flight to 155,000, over that limit.
  EXPECT_TRUE(t.tick()) << "the admitted key frame ended skipping";
}

TEST(SendBudgetTest, CountsSaturateInsteadOfWrapping) {
  {
    SCOPED_TRACE("bytes sent stop at the largest count");
    Budget t;
    ASSERT_TRUE(t.send(kMax - 5).admitted);
    // Leaves exactly 300,000 in flight.
    t.b.confirm(kMax - 300'005);
    ASSERT_TRUE(t.send(1'000'000).admitted);
    // The sent count stops at kMax instead of wrapping: kMax - (kMax - 300,005) = 300,005.
    EXPECT_EQ(t.b.in_flight(), 300'005u);
    EXPECT_EQ(t.send(1), (SendVerdict{false, true}));
  }
  {
    SCOPED_TRACE("a key frame of the largest size");
    Budget t;
    ASSERT_TRUE(t.send(kMax, true).admitted);
    EXPECT_EQ(t.b.admission_limit(), kMax);
    EXPECT_EQ(t.b.hold_limit(), kMax);
    // In flight equals the kMax hold limit, and only going over the limit holds.
    EXPECT_FALSE(t.tick());
  }
  {
    SCOPED_TRACE("a rate near the largest count with any round trip");
    Budget t;
    ASSERT_TRUE(t.send(kMax).admitted);
    t.tick();
    t.now += 10ms;
    // As the first confirmation after the idle start this is left out, so the window measures kMax
    // - 1 bytes over 1 s.
    t.b.confirm(1);
    t.tick();
    t.now += 1s;
    t.b.confirm(kMax);
    t.tick();
    EXPECT_EQ(t.b.rate(), kMax - 1);
    for (auto rtt :
         {std::chrono::microseconds(0), std::chrono::microseconds(1'000'000), std::chrono::microseconds::max()}) {
      SCOPED_TRACE(rtt.count());
      t.b.forget_min_rtt();
      t.b.observe_rtt(rtt);
      // Even with a zero round trip the product is about kMax / 2; every case is cut to the
      // 300,000 cap without wrapping.
      EXPECT_EQ(t.b.hold_limit(), 300'000u);
    }
  }
  {
    SCOPED_TRACE("the largest round trip with a small rate");
    Budget t;
    t.measure_rate(100);
    ASSERT_EQ(t.b.rate(), 100u);
    t.b.observe_rtt(std::chrono::hours::max());
    // 100 B/s times the largest round trip is cut to the cap rather than wrapping to a small
    // value.
    EXPECT_EQ(t.b.hold_limit(), 300'000u);
  }
}

TEST(SendBudgetTest, ClockAtItsLimits) {
  Budget t;
  t.now = MonoTime::min();
  // With no rate measured, 400,000 in flight is over the 300,000 hold limit, so the tick holds
  // even at the earliest clock reading.
  t.send(400'000);
  ASSERT_TRUE(t.tick());
  // Held time from the earliest to the latest reading does not fit in a Duration and saturates.
  EXPECT_EQ(t.b.total_held(MonoTime::max()), SendBudget::Duration::max());
  t.now = MonoTime::max();
  // At the latest reading the one-second deadline is long past, so the hold closes, and held time
  // stays saturated.
  EXPECT_FALSE(t.tick());
  EXPECT_EQ(t.b.total_held(t.now), SendBudget::Duration::max());

  Budget late;
  late.now = MonoTime::max();
  late.send(400'000);
  ASSERT_TRUE(late.tick());
  EXPECT_EQ(late.b.hold_deadline(), MonoTime::max()) << "a deadline past the clock's end stays at the start";
  EXPECT_EQ(late.b.total_held(MonoTime::max() - 1s), 0ns) << "a reading before the hold began adds nothing";
}

}  // namespace
}  // namespace hoplark::host
