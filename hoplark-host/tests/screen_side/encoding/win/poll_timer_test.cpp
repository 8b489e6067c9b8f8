// The Windows encoder's pause between polls of an asynchronous transform,
// on the real clock: a wait for an output polls the transform a few times
// per millisecond, never in a spin.
#include <gtest/gtest.h>

#include "encoding/mf_encoder.h"
#include "encoding/win/poll_timer.h"
#include "host_testing/scripted_transform.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using host_testing::CandidateScript;
using host_testing::FakeSource;
using host_testing::kEFail;
using host_testing::ScriptedCandidate;

const Bytes kUnit = {0, 0, 0, 1, 0x65, 0x88, 0x84};

// One scripted hardware transform, the steady clock and the Windows pause.
class TimedSystem final : public TransformSystem {
 public:
  TimedSystem(std::shared_ptr<CandidateScript> candidate, std::function<void()> after_pause)
      : candidate_(std::move(candidate)), after_pause_(std::move(after_pause)) {}

  std::optional<AdapterId> picture_adapter() override { return std::nullopt; }
  std::expected<std::vector<std::unique_ptr<HardwareCandidate>>, HResult> hardware_encoders(
      std::optional<AdapterId>) override {
    std::vector<std::unique_ptr<HardwareCandidate>> out;
    out.push_back(std::make_unique<ScriptedCandidate>(candidate_));
    return out;
  }
  std::expected<std::unique_ptr<EncoderTransform>, HResult> software_encoder() override {
    return std::unexpected(kEFail);
  }
  MonoTime now() override { return std::chrono::steady_clock::now(); }
  void pause(std::chrono::microseconds duration) override {
    timer_.wait(duration);
    after_pause_();
  }

 private:
  std::shared_ptr<CandidateScript> candidate_;
  std::function<void()> after_pause_;
  PollTimer timer_;
};

TEST(PollTimerTest, AWaitForAnOutputPollsAFewTimesPerMillisecond) {
  auto candidate = std::make_shared<CandidateScript>();
  candidate->name = "GPU";
  auto t = candidate->transform;
  t->async = true;
  t->textures = true;
  int pauses = 0;
  bool given = false;
  MonoTime start{};
  // The output shows 5 ms into the call.
  auto after_pause = [&] {
    ++pauses;
    if (!given && !t->fed.empty() && std::chrono::steady_clock::now() - start >= 5ms) {
      t->give_output(kUnit, t->fed.back().second);
      given = true;
    }
  };
  MfH264Encoder encoder(std::make_unique<TimedSystem>(candidate, after_pause), LogSink::dropping(),
                        EncoderChoice::HardwareFirst);
  ASSERT_TRUE(encoder.open({640, 360, 30, 1'000'000}));
  ASSERT_TRUE(encoder.is_hardware());
  FakeSource pictures;
  t->need_input();
  auto polls = t->polls;
  start = std::chrono::steady_clock::now();
  auto out = encoder.encode(pictures.picture(640, 360), false);
  ASSERT_TRUE(out) << out.error();
  // Each pause lasts at least 0.5 ms, so about ten fit before the output; a
  // pause that returned at once would spend the wait's 80 in a moment and end
  // it before the output came.
  EXPECT_EQ(*out, std::vector<Bytes>{kUnit});
  EXPECT_GE(pauses, 1);
  EXPECT_LE(pauses, 20);
  EXPECT_LE(t->polls - polls, pauses + 3);
}

TEST(PollTimerTest, AWaitableTimerIsMade) {
  PollTimer timer;
  EXPECT_NE(timer.kind(), PollTimer::Kind::Sleep);
  ::testing::Test::RecordProperty("high_resolution", timer.kind() == PollTimer::Kind::HighResolution ? "yes" : "no");
  timer.wait(0us);
  timer.wait(-1us);
  timer.wait(500us);
}

}  // namespace
}  // namespace hoplark::host
