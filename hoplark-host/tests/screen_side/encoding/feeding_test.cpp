// Feeding pictures to scripted transforms and taking their outputs:
// synchronous refusals with one drain and one retry, asynchronous pacing
// with its 40 ms limits and stall texts, stream changes, empty samples,
// output forms made Annex B, and the key-frame refusal said once.
#include <gtest/gtest.h>

#include "encoding/mf_encoder.h"
#include "host_testing/core_fixture.h"
#include "host_testing/scripted_transform.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using host_testing::CoreLog;
using host_testing::FakeSource;
using host_testing::kEFail;
using host_testing::ScriptedSystem;
using host_testing::SystemScript;
using host_testing::TransformScript;

// Status carried by the scripted StreamChange outputs below; the encoder answers an output of that
// kind by setting its output type again, as the log line checked later shows.
constexpr HResult kStreamChange = hresult_of(0xC00D6D61);

// Builds a scripted output of kind Sample from the given bytes and optional time. The last field,
// the status that StreamChange and Failed outputs carry, is 0 for a plain sample.
TakenOutput sample(Bytes bytes, std::optional<std::int64_t> time = std::nullopt) {
  return {TakenOutput::Kind::Sample, std::move(bytes), time, 0};
}

// One NAL unit already behind a four-byte start code, so the encoder hands it back unchanged and
// tests compare outputs against it byte for byte.
const Bytes kUnit = {0, 0, 0, 1, 0x65, 0x88, 0x84};

// Builds an encoder opened at 640x360, 30 fps and 1'000'000 bit/s over a scripted system. It keeps
// the transform script t so tests can queue results and read back the calls made.
struct FeedFixture {
  std::shared_ptr<SystemScript> system = std::make_shared<SystemScript>();
  std::shared_ptr<TransformScript> t;
  CoreLog log;
  std::unique_ptr<MfH264Encoder> encoder;
  FakeSource pictures;

  // A synchronous software transform, or an asynchronous hardware one.
  explicit FeedFixture(bool asynchronous, std::function<void(TransformScript&)> script = {}) {
    if (asynchronous) {
      t = system->add_hardware("GPU")->transform;
      t->textures = true;
    } else {
      t = std::make_shared<TransformScript>();
      // The lambda captures this, so a FeedFixture must stay where it was built; every test here
      // constructs it in place and never copies it.
      system->software = [this] { return t; };
    }
    // The optional script runs before open, so settings such as codec_api or refused_settings
    // already hold while the encoder is built.
    if (script) script(*t);
    encoder =
        std::make_unique<MfH264Encoder>(std::make_unique<ScriptedSystem>(system), log.sink(),
                                        asynchronous ? EncoderChoice::HardwareFirst : EncoderChoice::SoftwareOnly);
    EXPECT_TRUE(encoder->open({640, 360, 30, 1'000'000}));
  }
  Picture picture() { return pictures.picture(640, 360); }
  Result<std::vector<Bytes>> encode(bool key = false) { return encoder->encode(picture(), key); }
  // Counts the force-key-frame settings sent to the transform, not key frames produced. A request
  // counts even when its picture is later dropped.
  int keys_asked() const { return t->count("set CODECAPI_AVEncVideoForceKeyFrame 1"); }
};

TEST(FeedingTest, ASynchronousTransformGivesBackWhatItDrains) {
  FeedFixture f(false);
  // echo maps each fed picture's number to the bytes given back for it, so every encode returns
  // exactly one unit.
  f.t->echo = [](int) { return kUnit; };
  for (int i = 0; i < 3; ++i) {
    auto out = f.encode();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, std::vector<Bytes>{kUnit});
  }
  // Times step by sample_duration_of(30) = 333'333, so picture n is fed at (n-1) x 333'333: 0,
  // 333'333 and 666'666.
  EXPECT_EQ(f.t->fed, (std::vector<std::pair<int, std::int64_t>>{{1, 0}, {2, 333'333}, {3, 666'666}}));
}

TEST(FeedingTest, ASynchronousRefusalGetsOneDrainAndOneRetryThenThePictureIsDropped) {
  FeedFixture f(false);
  // Refused, then taken after the drain.
  f.t->inputs = {kMfENotAccepting};
  f.t->outputs.push_back(sample(kUnit));
  auto out = f.encode();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::vector<Bytes>{kUnit});
  // Two ProcessInput attempts on picture 1, the refused one and the retry after the drain; fed
  // records only the one taken.
  EXPECT_EQ(f.t->count("input 1"), 2);
  EXPECT_EQ(f.t->fed.size(), 1u);

  // Refused twice: what was drained comes back, the picture is gone, and its
  // key request goes with the next picture.
  f.t->inputs = {kMfENotAccepting, kMfENotAccepting};
  f.t->outputs.push_back(sample(kUnit));
  out = f.encode(true);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, std::vector<Bytes>{kUnit});
  // Both attempts at picture 2 were refused, so it never reaches fed, which still holds only
  // picture 1.
  EXPECT_EQ(f.t->count("input 2"), 2);
  EXPECT_EQ(f.t->fed.size(), 1u);
  // The key request was set before the first attempt at picture 2, which is why it counts even
  // though that picture was dropped.
  EXPECT_EQ(f.keys_asked(), 1);
  ASSERT_TRUE(f.encode(false));
  EXPECT_EQ(f.keys_asked(), 2);
  // Picture 3 gets the time the dropped picture would have had. Times advance only for pictures
  // actually taken, so the second one taken is at 333'333.
  EXPECT_EQ(f.t->fed.back(), (std::pair<int, std::int64_t>{3, 333'333}));
  ASSERT_TRUE(f.encode(false));
  // With the carried request spent, an ordinary picture sets no key frame.
  EXPECT_EQ(f.keys_asked(), 2);

  // Any refusal other than not-accepting fails the call instead of draining and retrying.
  f.t->inputs = {kEFail};
  out = f.encode();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "ProcessInput gave 0x80004005 (E_FAIL)");
}

TEST(FeedingTest, EveryOutputFormComesOutAsTheSameAnnexB) {
  struct Case {
    const char* what;
    Bytes given;
    const char* line;
  };
  // Two NAL units, 41 9A and 41 9B 10, each behind a four-byte start code. Every case below must
  // come out as exactly these bytes.
  const Bytes annex_b = {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x41, 0x9B, 0x10};
  const Case cases[] = {
      {"4-byte lengths",
       {0, 0, 0, 2, 0x41, 0x9A, 0, 0, 0, 3, 0x41, 0x9B, 0x10},
       "encoder: the MFT's output is length-prefixed NAL units (4-byte lengths): made Annex B here"},
      {"2-byte lengths",
       {0, 2, 0x41, 0x9A, 0, 3, 0x41, 0x9B, 0x10},
       "encoder: the MFT's output is length-prefixed NAL units (2-byte lengths): made Annex B here"},
      {"Annex B", annex_b, "encoder: the MFT's output is Annex B (start codes)"},
  };
  // Each case gets a fresh fixture, so the form line is counted per encoder: two encodes give one
  // line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FeedFixture f(false);
    f.t->echo = [&c](int) { return c.given; };
    for (int i = 0; i < 2; ++i) {
      auto out = f.encode();
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, std::vector<Bytes>{annex_b});
    }
    EXPECT_EQ(f.log.count_containing(c.line), 1);
    // Only one form line in total, so the form is judged once and not logged again for the second
    // picture.
    EXPECT_EQ(f.log.count_containing("the MFT's output is"), 1);
  }
  FeedFixture f(false);
  // Fits no form: read as a 2-byte length, 0x1234 would overrun the one byte left; three bytes are
  // too few for a 4-byte length; and there is no start code.
  const Bytes odd = {0x12, 0x34, 0x80};
  f.t->echo = [&odd](int) { return odd; };
  EXPECT_EQ(*f.encode(), std::vector<Bytes>{odd});
  EXPECT_TRUE(f.log.has("encoder: the MFT's output is neither Annex B nor length-prefixed: handed on as it came"));
}

TEST(FeedingTest, StreamChangeAndEmptySamplesAndTheOutputBufferSize) {
  FeedFixture f(false);
  // Queued in order: a stream change, an empty sample and a real sample. The encoder resets the
  // output type, skips the empty sample and returns only kUnit.
  f.t->outputs.push_back(TakenOutput{TakenOutput::Kind::StreamChange, {}, {}, kStreamChange});
  f.t->outputs.push_back(sample({}));
  f.t->outputs.push_back(sample(kUnit));
  auto out = f.encode();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::vector<Bytes>{kUnit});
  EXPECT_TRUE(f.log.has("encoder: the MFT changed its output type (MF_E_TRANSFORM_STREAM_CHANGE): set again"));
  EXPECT_EQ(f.t->count("reset output type"), 1);
  // The program made the first sample, one NV12 picture; after the change
  // the transform provides its own.
  ASSERT_GE(f.t->output_buffers.size(), 2u);
  // 640 x 360 x 3 / 2 = 345'600, the NV12 size of one picture at the opened size.
  EXPECT_EQ(f.t->output_buffers[0], 345'600u);
  EXPECT_EQ(f.t->output_buffers[1], std::nullopt);

  // A failed ProcessOutput ends the encode, with its status in the error text.
  f.t->outputs.push_back(TakenOutput{TakenOutput::Kind::Failed, {}, {}, kEFail});
  out = f.encode();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "ProcessOutput gave 0x80004005 (E_FAIL)");
  // reset_needs makes the next type reset fail, so the stream change queued after it surfaces that
  // failure as the encode's error.
  f.t->reset_needs = std::unexpected("GetOutputAvailableType gave 0x80004005 (E_FAIL)");
  f.t->outputs.push_back(TakenOutput{TakenOutput::Kind::StreamChange, {}, {}, kStreamChange});
  EXPECT_EQ(f.encode().error().to_string(), "GetOutputAvailableType gave 0x80004005 (E_FAIL)");
  // An error while preparing the picture's sample is returned as it stands.
  f.t->sample_error = "Map (NV12 staging) gave no data";
  EXPECT_EQ(f.encode().error().to_string(), "Map (NV12 staging) gave no data");
}

TEST(FeedingTest, OutputBufferSizes) {
  // The NV12 size 1920 x 1080 x 3 / 2 = 3'110'400 is used as is.
  EXPECT_EQ(output_buffer_size({}, 1920, 1080), 3'110'400u);
  // 160 x 90 x 3 / 2 = 21'600 is raised to a floor of 65'536.
  EXPECT_EQ(output_buffer_size({}, 160, 90), 65'536u);
  // 7680 x 4320 x 3 / 2 = 49'766'400 is capped at 16'777'216.
  EXPECT_EQ(output_buffer_size({}, 7680, 4320), 16'777'216u);
  // A nonzero size in the first argument is taken over the size computed from the picture.
  EXPECT_EQ(output_buffer_size({0, 1234, 0}, 1920, 1080), 1234u);
  // Zero fps gives one whole second, 10'000'000. At 30 fps, 10'000'000 / 30 truncates to 333'333.
  EXPECT_EQ(sample_duration_of(0), 10'000'000);
  EXPECT_EQ(sample_duration_of(30), 333'333);
}

TEST(FeedingTest, AKeyFrameRefusalIsSaidOncePerEncoder) {
  // Without ICodecAPI every key request is refused with E_NOINTERFACE, three times here, yet the
  // line appears once.
  FeedFixture f(false, [](TransformScript& t) { t.codec_api = false; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.encode(true));
  const char* line =
      "encoder: refused setting CODECAPI_AVEncVideoForceKeyFrame 1 (0x80004002 (E_NOINTERFACE)): a keyframe asked "
      "for comes from a reopen (said once per encoder)";
  EXPECT_EQ(f.log.count_containing(line), 1);
  // Opening again after an encode builds a new transform, and the once-only line may be said again
  // for it.
  ASSERT_TRUE(f.encoder->open({640, 360, 30, 1'000'000}));
  ASSERT_TRUE(f.encode(true));
  EXPECT_EQ(f.log.count_containing(line), 2);

  // A refusal with a status other than E_NOINTERFACE is also said only once.
  FeedFixture refused(false, [](TransformScript& t) { t.refused_settings[CodecSetting::ForceKeyFrame] = kEFail; });
  ASSERT_TRUE(refused.encode(true));
  ASSERT_TRUE(refused.encode(true));
  EXPECT_EQ(refused.log.count_containing("CODECAPI_AVEncVideoForceKeyFrame 1 (0x80004005 (E_FAIL)): a keyframe"), 1);
}

TEST(FeedingTest, AnAsynchronousTransformIsFedWhenItAsksAndWaitedForAtMost40ms) {
  FeedFixture f(true);
  f.t->echo = [](int) { return kUnit; };
  // need_input grants one input request so the picture is fed at once.
  f.t->need_input();
  auto before = f.system->paused;
  auto out = f.encode(true);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, std::vector<Bytes>{kUnit});
  EXPECT_EQ(f.keys_asked(), 1);
  // One poll for the event that announces the output.
  EXPECT_EQ(f.system->paused - before, 500us);

  // Its output comes late: the wait ends at 40 ms, and the output comes
  // with a later call.
  f.t->echo = nullptr;
  f.t->need_input();
  before = f.system->paused;
  out = f.encode();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  // 80 pauses of 500 us make up the 40 ms limit.
  EXPECT_EQ(f.system->paused - before, 40ms);
  // The late output arrives between calls, stamped with picture 2's time 333'333. It comes back
  // alongside picture 3's echo, so this call returns two units.
  f.t->give_output(kUnit, 333'333);
  f.t->need_input();
  f.t->echo = [](int) { return kUnit; };
  out = f.encode();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 2u);

  // An output that comes while the call waits ends the wait.
  f.t->echo = nullptr;
  int pauses = 0;
  // on_pause runs on every pause; the sixth queues an output for the newest fed picture, which
  // ends the wait.
  f.system->on_pause = [&] {
    if (++pauses == 6) f.t->give_output(kUnit, f.t->fed.back().second);
  };
  f.t->need_input();
  before = f.system->paused;
  out = f.encode();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1u);
  // Six pauses of 500 us: the wait stopped at 3 ms instead of 40 ms.
  EXPECT_EQ(f.system->paused - before, 3ms);
}

// Each 40 ms limit polls the transform once per pause, 80 times at most,
// also when the pauses return at once and the clock does not move.
TEST(FeedingTest, EachFortyMillisecondLimitPollsAFewTimesEvenWhenPausesReturnAtOnce) {
  struct Case {
    const char* what;
    bool pauses_take_no_time;
    bool asks_for_input;
    int polls;  // one more than the pauses, and one for the NeedInput event
  };
  const Case cases[] = {
      {"waiting for an output", false, true, 82},
      {"waiting for an output, pauses at once", true, true, 82},
      {"waiting to feed", false, false, 81},
      {"waiting to feed, pauses at once", true, false, 81},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FeedFixture f(true);
    // With pauses taking no time the clock never reaches 40 ms, so the limit must come from
    // counting pauses; both variants end after 80.
    f.system->pauses_take_no_time = c.pauses_take_no_time;
    if (c.asks_for_input) f.t->need_input();
    auto polls = f.t->polls;
    auto pauses = f.system->pauses;
    auto out = f.encode();
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->empty());
    // Without an input request no picture is taken, so those cases wait to feed rather than for an
    // output.
    EXPECT_EQ(f.t->fed.size(), c.asks_for_input ? 1u : 0u);
    EXPECT_EQ(f.system->pauses - pauses, 80);
    EXPECT_EQ(f.t->polls - polls, c.polls);
  }
}

TEST(FeedingTest, AnAsynchronousTransformThatTakesNoPictureStalls) {
  FeedFixture f(true);
  auto start = f.system->now;
  auto before = f.system->paused;
  ASSERT_TRUE(f.encode(true));
  // Fed for 40 ms, then given up for this call.
  EXPECT_EQ(f.system->paused - before, 40ms);
  EXPECT_TRUE(f.t->fed.empty());
  // The clock moves between calls, so the elapsed time in the stall text includes these gaps and
  // not only the 40 ms waits.
  f.system->now += 1s;
  ASSERT_TRUE(f.encode(false));  // replaces the first picture, keeps its key request
  f.system->now += 1s;
  auto out = f.encode(false);
  // The third call in a row with no picture taken turns the stall into an error.
  ASSERT_FALSE(out);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(f.system->now - start).count();
  // The reported milliseconds are the clock difference since the first call began.
  EXPECT_EQ(out.error().to_string(), fmt::format("the encoder took no picture for {} ms (3 calls in a row)", waited));

  // Once it asks, the newest picture goes, with the key request kept.
  FeedFixture g(true);
  ASSERT_TRUE(g.encode(true));
  ASSERT_TRUE(g.encode(false));
  g.t->need_input();
  ASSERT_TRUE(g.encode(false));
  EXPECT_EQ(g.t->fed.size(), 1u);
  // Pictures 1 and 2 were replaced while no input was asked for. keys_asked of 1 shows picture 1's
  // request was set once, when picture 3 went.
  EXPECT_EQ(g.t->fed[0].first, 3);
  EXPECT_EQ(g.keys_asked(), 1);

  // Refused with NOTACCEPTING: the picture stays pending, the credit unspent.
  FeedFixture h(true);
  h.t->need_input();
  h.t->inputs = {kMfENotAccepting, kMfENotAccepting};
  ASSERT_TRUE(h.encode());
  // Unlike the synchronous case, the asynchronous feed keeps trying while its input request
  // stands: two refusals, then a third attempt that is taken.
  EXPECT_EQ(h.t->count("input 1"), 3);
  EXPECT_EQ(h.t->fed.size(), 1u);
}

TEST(FeedingTest, AnAsynchronousTransformThatGivesNothingBackFor16PicturesFails) {
  FeedFixture f(true);
  // Each call grants an input request so every picture is taken, but the transform gives nothing
  // back.
  for (int i = 1; i <= 16; ++i) {
    f.t->need_input();
    auto out = f.encode();
    if (i < 16) {
      ASSERT_TRUE(out) << i << ": " << out.error();
    } else {
      // The call fails at the 16th picture in flight with none returned, matching AsyncFeed's
      // limit of 16.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().to_string(), "the encoder took 16 pictures and gave none back");
    }
  }
  EXPECT_EQ(f.t->fed.size(), 16u);
}

TEST(FeedingTest, ErrorEventsFailTheEncode) {
  struct Case {
    TransformEvent event;
    const char* text;
  };
  const Case cases[] = {
      {{kEventError, kEFail}, "the encoder sent event 1 with 0x80004005 (E_FAIL)"},
      {{kEventError, 0}, "the encoder sent event 1 with 0x00000000"},
      {{kEventNeedInput, hresult_of(0xC00D3E85)}, "the encoder sent event 601 with 0xC00D3E85 (MF_E_SHUTDOWN)"},
  };
  for (const auto& c : cases) {
    FeedFixture f(true);
    // Queues one result on the transform's event stream. An error event fails even with a zero
    // status, and a need-input event fails when its status is a failure.
    f.t->events.push_back(std::optional<TransformEvent>(c.event));
    auto out = f.encode();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.text);
  }
  FeedFixture f(true);
  // A failure to read the event itself is reported under the failing call's name.
  f.t->events.push_back(std::unexpected(CallFailure{"IMFMediaEvent::GetType", kEFail}));
  EXPECT_EQ(f.encode().error().to_string(), "IMFMediaEvent::GetType gave 0x80004005 (E_FAIL)");
}

TEST(FeedingTest, EncodeWithoutAnOpenEncoder) {
  auto system = std::make_shared<SystemScript>();
  // The software transform cannot be made, so open fails and leaves nothing for encode to use.
  system->software_code = kEFail;
  MfH264Encoder e(std::make_unique<ScriptedSystem>(system), LogSink::dropping(), EncoderChoice::SoftwareOnly);
  ASSERT_FALSE(e.open({640, 360, 30, 1'000'000}));
  EXPECT_EQ(e.encode(FakeSource{}.picture(640, 360), false).error().to_string(), "the encoder is not open");
}

TEST(AsyncFeedTest, HoldsAtMost16PicturesInFlight) {
  // The sample duration is 100; pictures are fed at times 0, 100, ..., 1600.
  AsyncFeed feed(100);
  FakeSource pictures;
  std::weak_ptr<const PictureSurface> first;
  for (int i = 0; i < 17; ++i) {
    auto p = pictures.picture();
    if (i == 0) first = p.surface;
    feed.fed(std::move(p), i * 100);
  }
  EXPECT_EQ(feed.in_flight(), 16u);
  // Feeding the 17th picture dropped the oldest and released picture 0's surface, so the weak
  // pointer expires.
  EXPECT_TRUE(first.expired());
  // 1600 + 100, the time after the last fed picture.
  EXPECT_EQ(feed.next_sample_time(), 1700);
  feed.output_taken(500);
  // An output at 500 releases every held picture at or before it (100, 200, 300, 400 and 500),
  // leaving 11 of 16.
  EXPECT_EQ(feed.in_flight(), 11u);
  feed.output_taken(std::nullopt);
  // An output with no time releases one picture, the oldest at 600, leaving 10.
  EXPECT_EQ(feed.in_flight(), 10u);
  EXPECT_FALSE(feed.holds_at_or_before(600));
  EXPECT_TRUE(feed.holds_at_or_before(700));
}

TEST(AsyncFeedTest, AfterThreeLateOutputsItWaitsForThePreviousPictureExceptEveryThirtiethTime) {
  AsyncFeed feed(100);
  FakeSource pictures;
  std::int64_t t = 0;
  // Feeds a picture at t, advances t by 100 and returns the time just fed.
  auto feed_one = [&] {
    feed.fed(pictures.picture(), t);
    return t += 100, t - 100;
  };
  for (int i = 0; i < 3; ++i) {
    auto fed = feed_one();
    // Until three waits have been late, the target is the picture just fed.
    EXPECT_EQ(feed.wait_target(fed), fed);
    feed.note_wait(fed);  // still in flight: late
  }
  std::vector<std::optional<std::int64_t>> targets;
  for (int i = 0; i < 30; ++i) {
    auto fed = feed_one();
    targets.push_back(feed.wait_target(fed));
    // Once late, the target is the previous picture (fed - 100), except on the thirtieth wait (i
    // == 29), which waits for the picture just fed.
    EXPECT_EQ(targets.back(), i == 29 ? fed : fed - 100) << i;
    feed.note_wait(fed);
  }
  // An output in time ends the late run.
  auto fed = feed_one();
  // This picture's output is taken before note_wait, so the wait counts as on time.
  feed.output_taken(fed);
  feed.note_wait(fed);
  fed = feed_one();
  EXPECT_EQ(feed.wait_target(fed), fed);

  // With no earlier picture in flight there is nothing to wait for.
  AsyncFeed lone(100);
  lone.fed(pictures.picture(), 0);
  for (int i = 0; i < 3; ++i) lone.note_wait(0);
  // Three late waits start a late run, but only picture 0 is held, so no target is given.
  EXPECT_EQ(lone.wait_target(0), std::nullopt);
}

}  // namespace
}  // namespace hoplark::host
