// The stream's timing rules at their exact boundaries.
#include <gtest/gtest.h>

#include "timing/timing.h"

namespace hoplark::timing {
namespace {

using namespace std::chrono_literals;

// A fixed instant every test measures from; no test reads a clock.
const Instant t0 = Instant(1'000s);

TEST(FramePacerTest, ClampsTheAskedRate) {
  struct Case {
    std::uint32_t asked, paced;
    Duration interval;
  };
  // The interval is 1e9 / rate, truncated. A rate of 0 and a rate of 120 show the clamp to 1 and
  // to 60.
  for (auto c : {Case{0, 1, 1s}, Case{1, 1, 1s}, Case{2, 2, 500ms}, Case{10, 10, 100ms}, Case{30, 30, 33'333'333ns},
                 Case{60, 60, 16'666'666ns}, Case{120, 60, 16'666'666ns}}) {
    FramePacer p(c.asked, t0);
    EXPECT_EQ(p.fps(), c.paced) << c.asked;
    EXPECT_EQ(p.rate(t0), c.paced) << c.asked;
    EXPECT_EQ(p.interval(t0), c.interval) << c.asked;
  }
}

TEST(FramePacerTest, IdleCapsByWholeSecondsSinceActivity) {
  FramePacer p(30, t0);
  struct Case {
    Duration idle;
    std::uint32_t rate;
  };
  // Each boundary is checked 1 ns before it: 4 s − 1 ns is still 3 whole seconds, so the rate
  // stays full.
  for (auto c : {Case{0s, 30}, Case{3'900ms, 30}, Case{4s - 1ns, 30}, Case{4s, 10}, Case{44'900ms, 10},
                 Case{45s - 1ns, 10}, Case{45s, 2}, Case{3'600s, 2}}) {
    EXPECT_EQ(p.rate(t0 + c.idle), c.rate) << c.idle.count();
  }
  // Under the 2 fps cap, 1e9 / 2 gives 500 ms.
  EXPECT_EQ(p.interval(t0 + 45s), 500ms);
  // A newer activity brings the full rate back at once; an older one changes nothing.
  p.note_activity(t0 + 50s);
  EXPECT_EQ(p.rate(t0 + 50s), 30);
  p.note_activity(t0 + 10s);
  EXPECT_EQ(p.last_activity(), t0 + 50s);
  // 54 s is 4 whole seconds after the activity at 50 s, so the 10 fps cap applies.
  EXPECT_EQ(p.rate(t0 + 54s), 10);
  // An instant before the activity counts as no time idle.
  EXPECT_EQ(p.rate(t0), 30);
}

TEST(FramePacerTest, DueTwoAndAHalfMillisecondsEarly) {
  FramePacer p60(60, t0);
  EXPECT_TRUE(p60.is_due(t0, std::nullopt));
  // 16,666,666 − 2,500,000 = 14,166,666 ns is the first due instant.
  EXPECT_FALSE(p60.is_due(t0 + 14'166'665ns, t0));
  EXPECT_TRUE(p60.is_due(t0 + 14'166'666ns, t0));
  EXPECT_FALSE(p60.is_due(t0, t0 + 1s));  // a last frame in the future is never due
  FramePacer p1(0, t0);
  // fps 0 paces at 1: 1,000,000,000 − 2,500,000 = 997,500,000 ns.
  EXPECT_FALSE(p1.is_due(t0 + 997'500'000ns - 1ns, t0));
  EXPECT_TRUE(p1.is_due(t0 + 997'500'000ns, t0));
  // The interval is taken at now: idle, the 30 fps pacer waits 97.5 ms.
  FramePacer p30(30, t0);
  // At t0 + 10 s the pacer has been idle 10 whole seconds, so it is capped at 10 fps: 100 ms − 2.5
  // ms gives 97.5 ms.
  EXPECT_FALSE(p30.is_due(t0 + 10s + 97'500'000ns - 1ns, t0 + 10s));
  EXPECT_TRUE(p30.is_due(t0 + 10s + 97'500'000ns, t0 + 10s));
}

TEST(CaptureRestartPolicyTest, RefusalsEndAfterTwoSecondsUnlessExpected) {
  using K = RestartAnswer::Kind;
  struct Case {
    bool expected;
    Duration at;
    K answer;
  };
  // Unexpected refusals meet the 2 s limit counted from begin(); expected ones only meet the 10 s
  // give-up.
  for (auto c : {Case{false, 500ms, K::Retry}, Case{false, 1'900ms, K::Retry}, Case{false, 2s - 1ns, K::Retry},
                 Case{false, 2s, K::DeniedTooLong}, Case{true, 1'900ms, K::Retry}, Case{true, 2s, K::Retry},
                 Case{true, 10s - 1ns, K::Retry}, Case{true, 10s, K::GiveUp}}) {
    CaptureRestartPolicy p;
    if (c.expected) p.expect_denials();
    p.begin(t0);
    // Each case makes a single step on a fresh policy.
    auto a = p.step(RestartKind::Denied, t0 + c.at);
    EXPECT_EQ(a.kind, c.answer) << c.expected << " " << c.at.count();
    if (a.kind == K::Retry) {
      EXPECT_EQ(a.retry_in, 500ms);
    }
  }
}

TEST(CaptureRestartPolicyTest, FailuresGiveUpAfterTenSeconds) {
  CaptureRestartPolicy p;
  p.begin(t0);
  EXPECT_EQ(p.step(RestartKind::Failed, t0 + 9'999ms).kind, RestartAnswer::Kind::Retry);
  EXPECT_EQ(p.step(RestartKind::Failed, t0 + 10s).kind, RestartAnswer::Kind::GiveUp);
}

TEST(CaptureRestartPolicyTest, AFailedRetryRestartsTheRefusalCount) {
  CaptureRestartPolicy p;
  p.begin(t0);  // the first failure starts the refusal count whatever its kind
  EXPECT_EQ(p.step(RestartKind::Failed, t0 + 1s).kind, RestartAnswer::Kind::Retry);
  // The Failed step reset the refusal clock that begin() started.
  EXPECT_FALSE(p.denied_since());
  // This refusal starts a new refusal clock at 1.5 s; 3,499 ms is 1 whole second later, and 3,500
  // ms is 2.
  EXPECT_EQ(p.step(RestartKind::Denied, t0 + 1'500ms).kind, RestartAnswer::Kind::Retry);
  EXPECT_EQ(p.step(RestartKind::Denied, t0 + 3'499ms).kind, RestartAnswer::Kind::Retry);
  EXPECT_EQ(p.step(RestartKind::Denied, t0 + 3'500ms).kind, RestartAnswer::Kind::DeniedTooLong);
  // DeniedTooLong changes nothing: asked again it says the same.
  EXPECT_EQ(p.step(RestartKind::Denied, t0 + 3'500ms).kind, RestartAnswer::Kind::DeniedTooLong);
}

TEST(CaptureRestartPolicyTest, BackClearsSoTheNextFailureHasAFreshBudget) {
  CaptureRestartPolicy p;
  p.begin(t0);
  EXPECT_EQ(p.step(RestartKind::Back, t0 + 9s).kind, RestartAnswer::Kind::Clear);
  EXPECT_FALSE(p.first_failure());
  EXPECT_FALSE(p.denied_since());
  // A step without begin begins at its own instant.
  EXPECT_EQ(p.step(RestartKind::Failed, t0 + 15s).kind, RestartAnswer::Kind::Retry);
  // The budget starts at the instant of the step.
  EXPECT_EQ(p.first_failure(), t0 + 15s);
  EXPECT_EQ(p.step(RestartKind::Failed, t0 + 24'999ms).kind, RestartAnswer::Kind::Retry);
  // t0 + 25 s is 10 whole seconds after the new first failure.
  EXPECT_EQ(p.step(RestartKind::Failed, t0 + 25s).kind, RestartAnswer::Kind::GiveUp);
}

TEST(CaptureRestartPolicyTest, ExpectingDenialsForgetsARunningFailure) {
  CaptureRestartPolicy p;
  p.begin(t0);
  p.expect_denials();
  EXPECT_FALSE(p.first_failure());
  EXPECT_TRUE(p.denials_expected());
  // With refusals expected, begin() starts no refusal clock.
  p.begin(t0 + 1s);
  EXPECT_FALSE(p.denied_since());
}

TEST(ResendLimiterTest, EightResendsMoreThan250msApart) {
  ResendLimiter r;
  // There is no anchor until sent().
  EXPECT_FALSE(r.allow(t0));  // nothing sent yet
  r.sent(t0);
  // Exactly 250 ms is not more than the gap.
  EXPECT_FALSE(r.allow(t0 + 250ms));
  ASSERT_TRUE(r.allow(t0 + 250ms + 1ns));
  // Each grant moves the anchor, so the next gap counts from it.
  EXPECT_EQ(r.anchor(), t0 + 250ms + 1ns);
  auto at = t0 + 250ms + 1ns;
  for (int i = 2; i <= 8; ++i) {
    at += 251ms;
    auto g = r.allow(at);
    ASSERT_TRUE(g) << i;
    EXPECT_FALSE(g->as_key);
  }
  EXPECT_EQ(r.count(), 8u);
  // The count has reached 8; time alone does not lift the limit.
  EXPECT_FALSE(r.allow(at + 10s));  // the ninth
  r.keyframe_wanted = true;
  ASSERT_TRUE(r.allow(at + 10s));  // unlimited while a key frame is wanted
  // A key-frame grant resets the count to 0.
  EXPECT_EQ(r.count(), 0u);
  // A new picture starts the count again.
  r.keyframe_wanted = false;
  r.sent(at + 20s);
  EXPECT_TRUE(r.allow(at + 20s + 251ms));
}

TEST(ResendLimiterTest, KeyFramesEvery120msWithoutLimit) {
  ResendLimiter r;
  r.keyframe_wanted = true;
  r.sent(t0);
  auto at = t0;
  for (int i = 0; i < 50; ++i) {
    // Exactly 120 ms after the last grant is refused and 1 ns later is granted; the loop then
    // moves on from that grant.
    EXPECT_FALSE(r.allow(at + 120ms));
    auto g = r.allow(at + 120ms + 1ns);
    ASSERT_TRUE(g) << i;
    EXPECT_TRUE(g->as_key);
    at += 120ms + 1ns;
  }
}

TEST(ResendLimiterTest, ResetForgetsAnchorCountAndWish) {
  ResendLimiter r;
  r.keyframe_wanted = true;
  r.sent(t0);
  r.reset();
  EXPECT_FALSE(r.keyframe_wanted);
  EXPECT_FALSE(r.anchor());
  // Without an anchor nothing is granted, however long after.
  EXPECT_FALSE(r.allow(t0 + 1s));
}

TEST(KeyframeWatchTest, AskingAgainKeepsTheCount) {
  KeyframeWatch w;
  w.ask();
  EXPECT_TRUE(w.waiting);
  w.frames = 2;
  w.ask();
  // The watch is still waiting, so the second ask keeps the frames counted so far.
  EXPECT_EQ(w.frames, 2u);
  w.waiting = false;
  w.ask();
  // Once the loop clears waiting, a new ask starts counting from zero.
  EXPECT_EQ(w.frames, 0u);
}

TEST(FollowUpWindowTest, OneReportPer33msAndOneTrailing) {
  using K = FollowUpAnswer::Kind;
  FollowUpWindow w;
  EXPECT_EQ(w.poll(t0).kind, K::ReportNow);
  w.reported(t0);
  // 10 ms after a report is inside the window, so a follow-up is planned for the report's instant
  // plus 33 ms.
  EXPECT_EQ(w.poll(t0 + 10ms), (FollowUpAnswer{K::FollowUpAt, t0 + 33ms}));
  EXPECT_EQ(w.poll(t0 + 20ms).kind, K::AlreadyPlanned);
  // Planned stays planned until 33 ms past the planned instant.
  EXPECT_EQ(w.poll(t0 + 66ms).kind, K::AlreadyPlanned);
  EXPECT_EQ(w.poll(t0 + 66ms + 1ns).kind, K::ReportNow);
  FollowUpWindow v;
  v.reported(t0);
  // 1 ns before the window closes still plans a follow-up.
  EXPECT_EQ(v.poll(t0 + 33ms - 1ns).kind, K::FollowUpAt);
  v.reported(t0 + 33ms);  // the follow-up was sent
  // reported() cleared the plan; 33 ms after that report the window has passed.
  EXPECT_EQ(v.poll(t0 + 66ms).kind, K::ReportNow);
}

}  // namespace
}  // namespace hoplark::timing
