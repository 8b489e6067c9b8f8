/*
 * Opens a Media Foundation H.264 encoder transform for a stream format and feeds it pictures. open
 * tries each listed hardware encoder in turn, then Windows' software encoder, and runs
 * start_encoder_stream on the one that comes up. That sets codec values, an output type at the
 * first accepted profile, the NV12 input type, codec values again, stream info, then the start
 * messages. A failed hardware encode is remembered and, at the next open, switches the object to
 * software for good. open, encode and sequence_header all work on the one OpenEncoder held in
 * open_.
 */
#include "encoding/mf_encoder.h"

#include <fmt/format.h>

#include "encoding/hardware_list.h"
#include "picture/step_error.h"

namespace hoplark::host {

namespace {

// Upper bound on the available input types that set_input_type offers; the loop also stops at the
// first NoMore.
constexpr std::uint32_t kAvailableInputTypes = 64;

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

Result<void> set_input_type(OpenEncoder& open, const PictureFormat& format) {
  auto& t = *open.transform;
  auto offer = t.set_input_type(open.input_stream, format);
  if (offer.kind == TypeOffer::Kind::Accepted) return {};
  // Only a plain refusal moves on to the transform's own input types; any other outcome is
  // returned as an error straight away.
  if (offer.kind != TypeOffer::Kind::Refused) return fail(gave_text(offer.what, offer.code));
  // The transform may want its own NV12 type, completed with the picture's format.
  for (std::uint32_t index = 0; index < kAvailableInputTypes; ++index) {
    auto own = t.offer_available_input_type(open.input_stream, index, format);
    if (own.kind == TypeOffer::Kind::Accepted) return {};
    if (own.kind == TypeOffer::Kind::NoMore) break;
  }
  // The error carries the code of the first refusal, not of the later offers.
  return fail(gave_text("SetInputType (NV12)", offer.code));
}

}  // namespace

Result<void> start_encoder_stream(OpenEncoder& open, const StreamFormat& format, bool asynchronous) {
  const auto [width, height, fps, bitrate] = format;
  auto& t = *open.transform;
  // When the transform reports no stream ids, the ids already in open are kept.
  if (auto ids = t.stream_ids()) std::tie(open.input_stream, open.output_stream) = *ids;
  open.codec_api = t.has_codec_api();
  auto groups = codec_setting_groups(fps, bitrate);
  SetCodecValue set = [&t](CodecSetting s, SettingValue v) { return t.set_codec_value(s, v); };
  std::optional<SettingsPass> first_pass;
  // Codec values are applied once before the types are set and once after. report_settings gets
  // both passes, or null for a pass that never ran because the transform has no codec API.
  if (open.codec_api) first_pass = apply_setting_groups(set, groups);

  std::optional<std::string_view> profile;
  std::vector<std::string> notes;
  // Profiles are tried in kProfiles order and the first accepted one wins. Each refusal is kept as
  // "label: text", and all of them are joined by ", " into the failure text.
  for (const auto& p : kProfiles) {
    auto offer = t.set_output_type(open.output_stream, {width, height, fps, bitrate, p.value});
    if (offer.kind == TypeOffer::Kind::Accepted) {
      profile = p.label;
      break;
    }
    if (offer.kind != TypeOffer::Kind::Refused) return fail(gave_text(offer.what, offer.code));
    notes.push_back(fmt::format("{}: {}", p.label, mf_hresult_text(offer.code)));
  }
  if (!profile)
    return fail(fmt::format("SetOutputType refused H.264 at every profile asked ({})", joined(notes, ", ")));

  // The input type is set only after an output type is accepted; the last field says whether
  // pictures arrive through system memory.
  if (auto input = set_input_type(open, {width, height, fps, open.input == InputPath::SystemMemory}); !input)
    return input;

  std::optional<SettingsPass> second_pass;
  if (open.codec_api) second_pass = apply_setting_groups(set, groups);
  auto report = report_settings(groups, first_pass ? &*first_pass : nullptr, second_pass ? &*second_pass : nullptr);
  if (auto ceiling = rate_ceiling_group(report, bitrate)) {
    auto outcome = t.set_codec_value(ceiling->setting, ceiling->alternatives.front().value);
    open.log(note_rate_ceiling(report, *ceiling, outcome));
  }

  auto needs = t.output_stream_info(open.output_stream);
  if (!needs) return fail(gave_text("GetOutputStreamInfo", needs.error()));
  open.output_needs = *needs;
  // Only an asynchronous transform gets an event generator and a feed, and the feed is built with
  // the sample duration.
  if (asynchronous) {
    if (auto code = t.open_events(); failed(code))
      return fail(gave_text("IMFTransform as IMFMediaEventGenerator", code));
    open.feed.emplace(open.sample_duration);
  }
  // BEGIN_STREAMING and then START_OF_STREAM must both succeed before the encoder counts as open.
  if (auto code = t.begin_streaming(); failed(code)) return fail(gave_text("ProcessMessage(BEGIN_STREAMING)", code));
  if (auto code = t.start_of_stream(); failed(code)) return fail(gave_text("ProcessMessage(START_OF_STREAM)", code));

  open.log(fmt::format("encoder: opened {}, {}, {}, fed {}, profile {}, {}x{} at {} fps, {} bit/s", open.name,
                       open.hardware ? "hardware" : "software", asynchronous ? "asynchronous" : "synchronous",
                       open.input == InputPath::Textures ? "textures" : "system memory", *profile, width, height, fps,
                       bitrate));
  if (!report.refused.empty()) open.log(fmt::format("encoder: refused settings: {}", joined(report.refused, "; ")));
  open.forms->forget();
  return {};
}

MfH264Encoder::MfH264Encoder(std::unique_ptr<TransformSystem> system, LogSink log, EncoderChoice choice)
    : system_(std::move(system)),
      log_(log),
      forms_(std::make_shared<OutputForms>(std::move(log))),
      software_only_(choice == EncoderChoice::SoftwareOnly) {}

MfH264Encoder::~MfH264Encoder() {
  // Releases the open encoder before the other members, whatever their declaration order.
  open_.reset();
}

Result<void> MfH264Encoder::open(const StreamFormat& asked) {
  // A reopen with the same format is skipped only while no picture has been encoded since the last
  // open. encode clears fresh_, so after that an open always rebuilds the transform.
  if (open_ && fresh_ && opened_with_ == asked) return {};
  open_.reset();
  opened_with_.reset();
  // A recorded hardware failure is taken and cleared on every open. Only the first one turns
  // software_from_now_on_ on and is logged; any later one is dropped.
  if (auto failure = std::exchange(hardware_failure_, std::nullopt); failure && !software_from_now_on_) {
    software_from_now_on_ = true;
    log_(fmt::format("encoder: the hardware encoder failed mid-session ({}): Windows' software encoder from now on",
                     *failure));
  }
  // A zero side fails before any encoder is tried; open_ was already reset, so the object is left
  // closed.
  if (asked.width == 0 || asked.height == 0)
    return fail(fmt::format("no encoder opens at {}x{}", asked.width, asked.height));

  std::unique_ptr<OpenEncoder> opened;
  if (!software_only_ && !software_from_now_on_) {
    std::string reason;
    // A hardware failure only logs its reason and falls through to the software encoder.
    if (auto hardware = open_hardware(asked, reason)) {
      opened = std::move(*hardware);
    } else {
      log_(fmt::format("encoder: no hardware encoder opened ({}): Windows' software encoder", reason));
    }
  }
  if (!opened) {
    auto software = open_software(asked);
    // When the software encoder also fails, open_ and opened_with_ stay empty.
    if (!software) return std::unexpected(software.error());
    opened = std::move(*software);
  }
  open_ = std::move(opened);
  opened_with_ = asked;
  fresh_ = true;
  return {};
}

Result<std::unique_ptr<OpenEncoder>> MfH264Encoder::open_hardware(const StreamFormat& asked, std::string& reason) {
  auto candidates = hardware_encoders_to_try(*system_, log_);
  if (!candidates) {
    reason = gave_text("MFTEnumEx", candidates.error());
    return fail(reason);
  }
  if (candidates->empty()) {
    reason = "Windows lists no hardware H.264 encoder";
    return fail(reason);
  }
  for (auto& candidate : *candidates) {
    auto name = candidate->name();
    // Each candidate is tried inside a lambda, so any failing step gives one error. The loop logs
    // it and moves on to the next candidate.
    auto attempt = [&]() -> Result<std::unique_ptr<OpenEncoder>> {
      auto transform = candidate->activate();
      if (!transform) return fail(gave_text("IMFActivate::ActivateObject", transform.error()));
      auto open = std::make_unique<OpenEncoder>(std::move(*transform), name, true, log_, forms_, asked.width,
                                                asked.height, asked.fps);
      auto& t = *open->transform;
      auto async = t.reads_async();
      if (!async) return fail(gave_text("IMFTransform::GetAttributes", async.error()));
      // Hardware transforms must be asynchronous; a synchronous one is rejected rather than used.
      if (!*async) return fail("it is a hardware encoder that is not asynchronous");
      // An asynchronous transform has to be unlocked before it accepts the type and streaming
      // calls that follow.
      if (auto code = t.unlock_async(); failed(code))
        return fail(gave_text("SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK)", code));
      t.ask_low_latency();
      // Direct3D 11 textures are used when the transform takes them; otherwise pictures go through
      // system memory at the stream's size.
      if (t.takes_textures()) {
        if (auto error = t.use_textures()) return fail(*error);
        open->input = InputPath::Textures;
      } else {
        log_(fmt::format("encoder: {} does not take Direct3D 11 textures: fed through system memory", name));
        if (auto error = t.use_system_memory(asked.width, asked.height)) return fail(*error);
        open->input = InputPath::SystemMemory;
      }
      if (auto started = start_encoder_stream(*open, asked, true); !started) return std::unexpected(started.error());
      return open;
    };
    auto opened = attempt();
    if (opened) return opened;
    log_(fmt::format("encoder: {} would not open: {}", name, opened.error().to_string()));
  }
  // For example, three candidates that all fail give "none of the 3 hardware encoders opened".
  reason = fmt::format("none of the {} hardware encoders opened", candidates->size());
  return fail(reason);
}

Result<std::unique_ptr<OpenEncoder>> MfH264Encoder::open_software(const StreamFormat& asked) {
  auto transform = system_->software_encoder();
  if (!transform) return fail(gave_text("CoCreateInstance(CLSID_MSH264EncoderMFT)", transform.error()));
  auto open = std::make_unique<OpenEncoder>(std::move(*transform), std::string(kSoftwareEncoderName), false, log_,
                                            forms_, asked.width, asked.height, asked.fps);
  auto& t = *open->transform;
  auto async = t.reads_async();
  // A failed attribute read counts as synchronous, so the software encoder then runs
  // synchronously.
  bool asynchronous = async && *async;
  if (asynchronous) t.unlock_async();
  if (auto error = t.use_system_memory(asked.width, asked.height)) return fail(*error);
  open->input = InputPath::SystemMemory;
  if (auto started = start_encoder_stream(*open, asked, asynchronous); !started)
    return fail(fmt::format("{} would not open: {}", kSoftwareEncoderName, started.error().to_string()));
  return open;
}

Result<std::vector<Bytes>> MfH264Encoder::encode(const Picture& picture, bool force_key) {
  // fresh_ is cleared before any check, so even a refused picture makes the next open rebuild the
  // encoder.
  fresh_ = false;
  if (!open_) return fail(std::string(kEncoderNotOpen));
  // The picture must match the opened size exactly; a new size needs a new open first.
  if (picture.width != open_->width || picture.height != open_->height)
    return fail(wrong_picture_size_text(picture.width, picture.height, open_->width, open_->height));
  auto outputs = feed_picture(*open_, *system_, picture, force_key);
  // Only a hardware encoder's failure is remembered, and it takes effect at the next open.
  if (!outputs && open_->hardware) hardware_failure_ = outputs.error().to_string();
  return outputs;
}

std::optional<Bytes> MfH264Encoder::sequence_header() {
  if (!open_) return std::nullopt;
  auto blob = open_->transform->sequence_header_blob(open_->output_stream);
  if (!blob) return std::nullopt;
  // Returns none when no encoder is open or the transform gives no blob.
  return sequence_header_from_blob(*blob, *forms_);
}

std::string MfH264Encoder::name() const {
  return open_ ? open_->name : std::string(kNoEncoderName);
}

bool MfH264Encoder::is_hardware() const {
  return open_ && open_->hardware;
}

}  // namespace hoplark::host
