/*
 * Feeds one picture to an open encoder transform and collects what comes back as Annex B byte
 * strings. Without a feed the picture is submitted once, outputs are drained, and one retry
 * follows a not-accepting answer; with a feed, events are pumped, need-input credits let the
 * pending picture in, and the call may wait for an output before returning. take_output is the
 * step drain_outputs and pump_events share: it fetches one output, retires in-flight pictures and
 * re-reads the output needs after a stream change. A key request on a dropped picture passes to
 * the next one.
 */
#include "encoding/feeding.h"

#include <algorithm>

#include <fmt/format.h>

#include "picture/step_error.h"

namespace hoplark::host {

namespace {

// Sample times and durations are in 100 ns units: 30 fps gives 333333 per picture.
constexpr std::int64_t kHundredNsPerSecond = 10'000'000;
// Output buffers sized from an NV12 picture stay between 64 KiB and 16 MiB.
constexpr std::uint32_t kSmallestOutputBuffer = 65'536;
constexpr std::uint32_t kLargestOutputBuffer = 16'777'216;
constexpr int kDrainLimit = 16;
constexpr int kEventsPerPump = 64;
constexpr auto kFeedingLimit = std::chrono::milliseconds(40);
constexpr auto kWaitLimit = std::chrono::milliseconds(40);
constexpr auto kPoll = std::chrono::microseconds(500);
// The pauses each 40 ms limit has room for. A pause that returns early (the
// thread library's short sleep on Windows returned at once) must not turn
// the limit into a spin on the transform's events, so each phase also stops
// after that many pauses.
constexpr int kPausesPerLimit = static_cast<int>(kWaitLimit / kPoll);
// kPausesPerLimit comes from kWaitLimit alone, so the feeding loop relies on both limits being
// equal: 40 ms over 500 µs is 80 pauses.
static_assert(kFeedingLimit == kWaitLimit);

Result<std::vector<Bytes>> feed_synchronously(OpenEncoder& open, const Picture& picture, bool force_key) {
  // The deferred request is cleared before use; it is set again only if this picture is dropped
  // too.
  bool key = force_key || open.deferred_key;
  open.deferred_key = false;
  if (key) force_key_frame(open);
  auto sample = open.transform->make_input_sample(picture, open.next_sample_time, open.sample_duration);
  if (!sample) return fail(sample.error());
  std::vector<Bytes> outputs;
  auto accepted = [&]() -> Result<std::vector<Bytes>> {
    // The time advances only when the sample was taken, so a dropped picture leaves no gap.
    open.next_sample_time = saturating_add(open.next_sample_time, open.sample_duration);
    if (auto drained = drain_outputs(open, outputs); !drained) return std::unexpected(drained.error());
    return std::move(outputs);
  };
  auto code = open.transform->process_input(open.input_stream, **sample);
  if (!failed(code)) return accepted();
  if (code != kMfENotAccepting) return fail(gave_text("ProcessInput", code));
  // Not accepting: outputs are drained to make room and the same sample is offered once more.
  if (auto drained = drain_outputs(open, outputs); !drained) return std::unexpected(drained.error());
  code = open.transform->process_input(open.input_stream, **sample);
  if (!failed(code)) return accepted();
  if (code != kMfENotAccepting) return fail(gave_text("ProcessInput", code));
  // Dropped; the next picture carries its key request.
  open.deferred_key = key;
  // Outputs drained before the retry are still returned; the picture is dropped without an error.
  return outputs;
}

Result<std::vector<Bytes>> feed_asynchronously(OpenEncoder& open, TransformSystem& system, const Picture& picture,
                                               bool force_key) {
  auto& feed = *open.feed;
  auto start = system.now();
  feed.offer(picture, force_key, start);
  std::vector<Bytes> outputs;
  std::optional<std::int64_t> fed_time;
  for (int pauses = 0;; ++pauses) {
    if (auto pumped = pump_events(open, outputs); !pumped) return std::unexpected(pumped.error());
    // A picture goes in only on a credit from a need-input event; a not-accepting answer puts it
    // back for the next pass or call.
    if (feed.input_credits() > 0 && feed.has_pending()) {
      auto pending = *feed.take_pending();
      if (pending.key) force_key_frame(open);
      auto time = feed.next_sample_time();
      auto sample = open.transform->make_input_sample(pending.picture, time, open.sample_duration);
      if (!sample) return fail(sample.error());
      auto code = open.transform->process_input(open.input_stream, **sample);
      if (!failed(code)) {
        fed_time = feed.fed(std::move(pending.picture), time);
      } else if (code == kMfENotAccepting) {
        feed.put_back(std::move(pending));
      } else {
        return fail(gave_text("ProcessInput", code));
      }
    }
    // Stops once the slot is empty, after 40 ms, or after 80 pauses.
    if (!feed.has_pending() || system.now() - start >= kFeedingLimit || pauses >= kPausesPerLimit) break;
    system.pause(kPoll);
  }
  if (fed_time) {
    auto target = feed.wait_target(*fed_time);
    // No earlier picture to wait for: one more pump without pausing.
    if (!target) {
      if (auto pumped = pump_events(open, outputs); !pumped) return std::unexpected(pumped.error());
    } else {
      auto waiting_since = system.now();
      // Waits while any picture at or before the target is still in flight.
      for (int pauses = 0;
           feed.holds_at_or_before(*target) && system.now() - waiting_since < kWaitLimit && pauses < kPausesPerLimit;
           ++pauses) {
        system.pause(kPoll);
        if (auto pumped = pump_events(open, outputs); !pumped) return std::unexpected(pumped.error());
      }
    }
    // Recorded after the wait, so the next call knows whether this one was late.
    feed.note_wait(*fed_time);
  }
  // A picture left pending counts toward the stall check.
  if (feed.has_pending()) feed.call_without_feeding();
  if (auto stalled = feed.stall(system.now())) return fail(*stalled);
  return outputs;
}

}  // namespace

OpenEncoder::OpenEncoder(std::unique_ptr<EncoderTransform> t, std::string n, bool hw, LogSink l,
                         std::shared_ptr<OutputForms> f, std::uint32_t w, std::uint32_t h, std::uint32_t fps)
    : name(std::move(n)),
      transform(std::move(t)),
      log(std::move(l)),
      forms(std::move(f)),
      sample_duration(sample_duration_of(fps)),
      width(w),
      height(h),
      hardware(hw) {}

OpenEncoder::~OpenEncoder() {
  // The transform goes first, while the pictures it may still read are held.
  transform.reset();
}

std::int64_t sample_duration_of(std::uint32_t fps) {
  // Integer division: 60 fps gives 166666.
  return kHundredNsPerSecond / std::max<std::uint32_t>(fps, 1);
}

std::uint32_t output_buffer_size(const OutputNeeds& needs, std::uint32_t width, std::uint32_t height) {
  // A size the transform names is used as given.
  if (needs.size != 0) return needs.size;
  auto picture = nv12_picture_bytes(width, height);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(picture, kSmallestOutputBuffer, kLargestOutputBuffer));
}

void force_key_frame(OpenEncoder& open) {
  HResult code = kENoInterface;
  // Without codec properties the refusal is logged with kENoInterface.
  if (open.codec_api) {
    auto outcome = open.transform->set_codec_value(CodecSetting::ForceKeyFrame, SettingValue::u32(1));
    if (!outcome.refused) return;
    code = outcome.code;
  }
  // The refusal is logged once per encoder.
  if (open.key_refusal_said) return;
  open.key_refusal_said = true;
  open.log(fmt::format(
      "encoder: refused setting {} 1 ({}): a keyframe asked for comes from a reopen (said once per encoder)",
      codec_setting_text(CodecSetting::ForceKeyFrame), mf_hresult_text(code)));
}

Result<OutputTaken> take_output(OpenEncoder& open, std::vector<Bytes>& outputs) {
  std::optional<std::uint32_t> buffer;
  // A buffer is passed only when the transform neither provides nor can provide its own samples.
  if ((open.output_needs.flags & (kOutputProvidesSamples | kOutputCanProvideSamples)) == 0)
    buffer = output_buffer_size(open.output_needs, open.width, open.height);
  auto taken = open.transform->process_output(open.output_stream, buffer);
  if (!taken) return fail(taken.error());
  switch (taken->kind) {
    case TakenOutput::Kind::NoSample:
    case TakenOutput::Kind::NeedMoreInput:
      return OutputTaken::NoOutput;
    case TakenOutput::Kind::Sample:
      if (open.feed) open.feed->output_taken(taken->sample_time);
      // The in-flight list is updated even when output_as_annex_b yields nothing to keep.
      if (auto annex_b = output_as_annex_b(taken->bytes, *open.forms)) outputs.push_back(std::move(*annex_b));
      return OutputTaken::Output;
    case TakenOutput::Kind::StreamChange: {
      // The output needs are read again so later buffers use the new size.
      auto needs = open.transform->reset_output_type(open.output_stream);
      if (!needs) return fail(needs.error());
      open.output_needs = *needs;
      open.log("encoder: the MFT changed its output type (MF_E_TRANSFORM_STREAM_CHANGE): set again");
      return OutputTaken::StreamChanged;
    }
    case TakenOutput::Kind::Failed:
      break;
  }
  return fail(gave_text("ProcessOutput", taken->code));
}

Result<void> drain_outputs(OpenEncoder& open, std::vector<Bytes>& outputs) {
  for (int i = 0; i < kDrainLimit; ++i) {
    auto taken = take_output(open, outputs);
    if (!taken) return std::unexpected(taken.error());
    // Any other result, a stream change included, keeps draining, up to 16 outputs.
    if (*taken == OutputTaken::NoOutput) break;
  }
  return {};
}

Result<void> pump_events(OpenEncoder& open, std::vector<Bytes>& outputs) {
  for (int i = 0; i < kEventsPerPump; ++i) {
    auto event = open.transform->next_event();
    if (!event) return fail(event.error().text());
    // No event queued ends the pump early.
    if (!*event) break;
    auto [type, status] = **event;
    if (type == kEventError || failed(status))
      return fail(fmt::format("the encoder sent event {} with {}", type, mf_hresult_text(status)));
    if (type == kEventHaveOutput) {
      if (auto taken = take_output(open, outputs); !taken) return std::unexpected(taken.error());
    } else if (type == kEventNeedInput && open.feed) {
      open.feed->need_input();
    }
  }
  return {};
}

Result<std::vector<Bytes>> feed_picture(OpenEncoder& open, TransformSystem& system, const Picture& picture,
                                        bool force_key) {
  // With a feed the asynchronous path paces the picture; without one it is submitted directly.
  if (open.feed) return feed_asynchronously(open, system, picture, force_key);
  return feed_synchronously(open, picture, force_key);
}

}  // namespace hoplark::host
