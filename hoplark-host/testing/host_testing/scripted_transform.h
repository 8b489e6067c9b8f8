// A scripted encoding transform and transform system: every answer the
// encoder's logic asks for comes from a script the test fills, and every call
// is recorded, so selection, stream start and feeding can be checked without
// Media Foundation. Time is manual: each pause moves it on.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "encoding/transform.h"
#include "host_testing/picture_fakes.h"

namespace hoplark::host::host_testing {

inline constexpr HResult kEFail = hresult_of(0x80004005);
inline constexpr HResult kMfEInvalidMediaType = hresult_of(0xC00D36B4);

// Shared by the test and each ScriptedTransform through a shared_ptr, so the answers set here and
// the records below survive the transform. No member takes a lock; every read and write happens
// straight on the fields.
struct TransformScript {
  // Answers.
  std::expected<bool, HResult> async = false;
  // Returned as is by unlock_async, which also records "unlock".
  HResult unlock = 0;
  bool textures = false;
  std::optional<std::string> textures_error;
  std::optional<std::string> memory_error;
  // Returned by stream_ids; left unset, the transform reports no stream ids.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ids;
  bool codec_api = true;
  // Settings refused, with this code, whatever their value; the value of one
  // setting alone with refused_value.
  std::map<CodecSetting, HResult> refused_settings;
  // set_codec_value checks refused_settings first, so a setting listed there is refused with its
  // own code whatever its value. This pair refuses only that exact setting and value, with kEFail.
  std::optional<std::pair<CodecSetting, std::uint32_t>> refused_value;
  std::map<std::uint32_t, HResult> refused_profiles;
  // When set, set_output_type returns it for every ask, ahead of refused_profiles, which is looked
  // up by the ask's profile.
  std::optional<TypeOffer> output_type_failure;
  // Nonzero makes set_input_type refuse with this code; the offered format is still recorded in
  // input_formats first.
  HResult input_refusal = 0;
  // The transform's own input types by index; NoMore past the end.
  std::vector<TypeOffer> available_inputs;
  // Returned by output_stream_info for any stream number.
  std::expected<OutputNeeds, HResult> needs = OutputNeeds{};
  HResult events_code = 0;
  HResult begin = 0;
  HResult start = 0;
  std::optional<std::string> sample_error;
  // Answers of process_input in order; accepted once they run out.
  std::deque<HResult> inputs;
  // Answers of process_output in order; NeedMoreInput once they run out.
  std::deque<std::expected<TakenOutput, std::string>> outputs;
  // Returned by reset_output_type for any stream; by default the transform provides its own
  // samples.
  std::expected<OutputNeeds, std::string> reset_needs = OutputNeeds{kOutputProvidesSamples, 0, 0};
  // Events in order; none once they run out.
  std::deque<std::expected<std::optional<TransformEvent>, CallFailure>> events;
  // Returned by sequence_header_blob for any stream number.
  std::optional<Bytes> blob;
  // When set, every accepted input gives an output of these bytes at its
  // sample time (and, for an asynchronous transform, the HaveOutput event
  // and a new NeedInput).
  std::function<Bytes(int picture)> echo;

  // Records.
  std::vector<std::string> calls;
  // One entry per process_output call, including calls that found no scripted output.
  std::vector<std::optional<std::uint32_t>> output_buffers;
  std::vector<PictureFormat> input_formats;
  std::vector<std::pair<int, std::int64_t>> fed;  // picture number, sample time
  int polls = 0;                                  // looks at the event queue
  bool shut_down = false;

  // Queues n NeedInput events behind any already queued; n of zero or less adds none.
  void need_input(int n = 1) {
    for (int i = 0; i < n; ++i) events.push_back(std::optional<TransformEvent>(TransformEvent{kEventNeedInput, 0}));
  }
  // Queues a sample output. A HaveOutput event follows only when `event` is true and `async` holds
  // true; an `async` holding an error counts as synchronous through value_or(false).
  void give_output(Bytes bytes, std::optional<std::int64_t> time = std::nullopt, bool event = true) {
    TakenOutput out;
    out.kind = TakenOutput::Kind::Sample;
    out.bytes = std::move(bytes);
    out.sample_time = time;
    outputs.push_back(std::move(out));
    if (event && async.value_or(false))
      events.push_back(std::optional<TransformEvent>(TransformEvent{kEventHaveOutput, 0}));
  }
  // Counts exact matches only, so formatted entries need their full text, such as "input 3" or
  // "system memory 640x480".
  int count(std::string_view call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
};

// Carries the picture number and sample time from make_input_sample to process_input.
struct ScriptedSample final : InputSample {
  int picture = 0;
  std::int64_t time = 0;
};

class ScriptedTransform final : public EncoderTransform {
 public:
  explicit ScriptedTransform(std::shared_ptr<TransformScript> s) : s_(std::move(s)) {}
  // Marks the script so a test can see the transform was released; the shared script outlives it.
  ~ScriptedTransform() override {
    s_->shut_down = true;
    s_->calls.push_back("shut down");
  }

  std::expected<bool, HResult> reads_async() override { return s_->async; }
  HResult unlock_async() override {
    s_->calls.push_back("unlock");
    return s_->unlock;
  }
  void ask_low_latency() override { s_->calls.push_back("low latency"); }
  bool takes_textures() override { return s_->textures; }
  std::optional<std::string> use_textures() override {
    s_->calls.push_back("textures");
    return s_->textures_error;
  }
  std::optional<std::string> use_system_memory(std::uint32_t w, std::uint32_t h) override {
    s_->calls.push_back(fmt::format("system memory {}x{}", w, h));
    return s_->memory_error;
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> stream_ids() override { return s_->ids; }
  bool has_codec_api() override { return s_->codec_api; }
  // Every call is recorded, refused or not. A refusal returns true with its code; otherwise a
  // default outcome.
  SettingOutcome set_codec_value(CodecSetting setting, SettingValue value) override {
    s_->calls.push_back(fmt::format("set {} {}", codec_setting_text(setting), value.value));
    if (auto r = s_->refused_settings.find(setting); r != s_->refused_settings.end()) return {true, r->second};
    if (s_->refused_value == std::pair{setting, value.value}) return {true, kEFail};
    return {};
  }
  TypeOffer set_output_type(std::uint32_t stream, const OutputTypeAsk& ask) override {
    s_->calls.push_back(fmt::format("output type {} on {}", ask.profile, stream));
    if (s_->output_type_failure) return *s_->output_type_failure;
    if (auto r = s_->refused_profiles.find(ask.profile); r != s_->refused_profiles.end())
      return TypeOffer::refused(r->second);
    return TypeOffer::accepted();
  }
  TypeOffer set_input_type(std::uint32_t stream, const PictureFormat& format) override {
    s_->calls.push_back(fmt::format("input type on {}", stream));
    s_->input_formats.push_back(format);
    return s_->input_refusal ? TypeOffer::refused(s_->input_refusal) : TypeOffer::accepted();
  }
  // Past the end of available_inputs the answer is NoMore; with two entries, index 2 already gets
  // no_more().
  TypeOffer offer_available_input_type(std::uint32_t, std::uint32_t index, const PictureFormat&) override {
    s_->calls.push_back(fmt::format("available input type {}", index));
    if (index >= s_->available_inputs.size()) return TypeOffer::no_more();
    return s_->available_inputs[index];
  }
  std::expected<OutputNeeds, HResult> output_stream_info(std::uint32_t) override { return s_->needs; }
  HResult open_events() override { return s_->events_code; }
  HResult begin_streaming() override {
    s_->calls.push_back("begin streaming");
    return s_->begin;
  }
  HResult start_of_stream() override {
    s_->calls.push_back("start of stream");
    return s_->start;
  }

  // The third argument is ignored. While sample_error is set, every call fails with it.
  std::expected<std::unique_ptr<InputSample>, std::string> make_input_sample(const Picture& picture,
                                                                             std::int64_t sample_time,
                                                                             std::int64_t) override {
    if (s_->sample_error) return std::unexpected(*s_->sample_error);
    auto sample = std::make_unique<ScriptedSample>();
    sample->picture = picture_number(picture);
    sample->time = sample_time;
    return sample;
  }
  // The sample is taken to be a ScriptedSample from make_input_sample. A failing queued code
  // returns before anything is fed; a non-failing code is returned after feeding. With echo set
  // and async true, picture 3 at time 500 adds (3, 500) to fed, a sample output at 500, then
  // HaveOutput and NeedInput events.
  HResult process_input(std::uint32_t, InputSample& sample) override {
    auto& s = static_cast<ScriptedSample&>(sample);
    s_->calls.push_back(fmt::format("input {}", s.picture));
    HResult code = 0;
    if (!s_->inputs.empty()) {
      code = s_->inputs.front();
      s_->inputs.pop_front();
    }
    if (failed(code)) return code;
    s_->fed.emplace_back(s.picture, s.time);
    if (s_->echo) {
      s_->give_output(s_->echo(s.picture), s.time);
      if (s_->async.value_or(false)) s_->need_input();
    }
    return code;
  }
  // The buffer is recorded before the queue is checked. An empty queue gives NeedMoreInput with
  // empty bytes, no time and a zero last field.
  std::expected<TakenOutput, std::string> process_output(std::uint32_t, std::optional<std::uint32_t> buffer) override {
    s_->output_buffers.push_back(buffer);
    if (s_->outputs.empty()) return TakenOutput{TakenOutput::Kind::NeedMoreInput, {}, {}, 0};
    auto out = std::move(s_->outputs.front());
    s_->outputs.pop_front();
    return out;
  }
  std::expected<OutputNeeds, std::string> reset_output_type(std::uint32_t) override {
    s_->calls.push_back("reset output type");
    return s_->reset_needs;
  }
  // Every poll counts, even one that finds nothing; an empty queue gives a successful answer
  // holding no event.
  std::expected<std::optional<TransformEvent>, CallFailure> next_event() override {
    ++s_->polls;
    if (s_->events.empty()) return std::nullopt;
    auto e = std::move(s_->events.front());
    s_->events.pop_front();
    return e;
  }
  std::optional<Bytes> sequence_header_blob(std::uint32_t) override { return s_->blob; }

 private:
  std::shared_ptr<TransformScript> s_;
};

// A failing activate_code makes activate fail. Each activation wraps the same transform script, so
// its records pile up over activations, and shut_down stays true once any of them is destroyed.
struct CandidateScript {
  std::string name;
  HResult activate_code = 0;
  std::shared_ptr<TransformScript> transform = std::make_shared<TransformScript>();
};

struct SystemScript {
  std::expected<std::vector<std::shared_ptr<CandidateScript>>, HResult> hardware =
      std::vector<std::shared_ptr<CandidateScript>>{};
  HResult software_code = 0;
  // Each software open gets a transform of this script's making.
  std::function<std::shared_ptr<TransformScript>()> software = [] { return std::make_shared<TransformScript>(); };
  std::vector<std::shared_ptr<TransformScript>> software_made;
  // The adapter that holds the pictures, and the encoders listed for it.
  std::optional<AdapterId> adapter;
  // Listed when hardware_encoders is asked with an adapter; `hardware` is listed when it is asked
  // without one.
  std::expected<std::vector<std::shared_ptr<CandidateScript>>, HResult> adapter_hardware =
      std::vector<std::shared_ptr<CandidateScript>>{};
  int enumerations = 0;
  std::vector<std::optional<AdapterId>> listings;  // the adapter each listing asked for
  // Pauses move this clock forward from 1000 seconds.
  MonoTime now{std::chrono::seconds(1000)};
  // The sum of every pause asked for, counted even when pauses_take_no_time leaves the clock
  // alone.
  std::chrono::microseconds paused{0};
  int pauses = 0;
  // Pauses that return at once, leaving the clock where it was.
  bool pauses_take_no_time = false;
  // Called after each pause; a test lets the transform answer with it.
  std::function<void()> on_pause;
  bool ended = false;

  // Returns the candidate so the test can go on scripting its transform; the candidate is appended
  // to `hardware`.
  std::shared_ptr<CandidateScript> add_hardware(std::string name) {
    auto c = hardware_candidate(std::move(name));
    hardware->push_back(c);
    return c;
  }
  // The candidate's transform reads as asynchronous, so give_output on it queues HaveOutput events
  // by default.
  static std::shared_ptr<CandidateScript> hardware_candidate(std::string name) {
    auto c = std::make_shared<CandidateScript>();
    c->name = std::move(name);
    c->transform->async = true;
    return c;
  }
};

class ScriptedCandidate final : public HardwareCandidate {
 public:
  explicit ScriptedCandidate(std::shared_ptr<CandidateScript> s) : s_(std::move(s)) {}
  std::string name() override { return s_->name; }
  std::expected<std::unique_ptr<EncoderTransform>, HResult> activate() override {
    if (failed(s_->activate_code)) return std::unexpected(s_->activate_code);
    return std::make_unique<ScriptedTransform>(s_->transform);
  }

 private:
  std::shared_ptr<CandidateScript> s_;
};

class ScriptedSystem final : public TransformSystem {
 public:
  explicit ScriptedSystem(std::shared_ptr<SystemScript> s) : s_(std::move(s)) {}
  // Lets a test check that the system was released.
  ~ScriptedSystem() override { s_->ended = true; }
  std::optional<AdapterId> picture_adapter() override { return s_->adapter; }
  // Each call is counted and its adapter recorded, then every listed candidate is wrapped in a new
  // ScriptedCandidate sharing its script. A listing that holds an error fails the call with that
  // code.
  std::expected<std::vector<std::unique_ptr<HardwareCandidate>>, HResult> hardware_encoders(
      std::optional<AdapterId> adapter) override {
    ++s_->enumerations;
    s_->listings.push_back(adapter);
    const auto& listed = adapter ? s_->adapter_hardware : s_->hardware;
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::unique_ptr<HardwareCandidate>> out;
    for (const auto& c : *listed) out.push_back(std::make_unique<ScriptedCandidate>(c));
    return out;
  }
  std::expected<std::unique_ptr<EncoderTransform>, HResult> software_encoder() override {
    if (failed(s_->software_code)) return std::unexpected(s_->software_code);
    auto script = s_->software();
    s_->software_made.push_back(script);
    return std::make_unique<ScriptedTransform>(script);
  }
  MonoTime now() override { return s_->now; }
  // on_pause runs after the clock has moved, so it sees the new time. From 1000 s, a pause of 16
  // ms gives 1000.016 s, adds 16 ms to paused and makes pauses 1.
  void pause(std::chrono::microseconds d) override {
    ++s_->pauses;
    if (!s_->pauses_take_no_time) s_->now += d;
    s_->paused += d;
    if (s_->on_pause) s_->on_pause();
  }

 private:
  std::shared_ptr<SystemScript> s_;
};

}  // namespace hoplark::host::host_testing
