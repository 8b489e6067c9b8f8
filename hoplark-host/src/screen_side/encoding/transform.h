// The seam between the H.264 encoder's logic and Media Foundation: what the
// encoder asks of one encoding transform and of the system that lists and
// makes them. Selection, stream start, feeding and output taking are written
// against these interfaces; the Windows build implements them with Media
// Foundation and the tests with a scripted transform.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "encoding/codec_settings.h"
#include "encoding/video_encoder.h"

namespace hoplark::host {

// A COM/Media Foundation result code; negative is a failure.
using HResult = std::int32_t;

constexpr HResult hresult_of(std::uint32_t code) {
  return static_cast<HResult>(code);
}
constexpr bool failed(HResult code) {
  return code < 0;
}

inline constexpr HResult kENoInterface = hresult_of(0x80004002);
inline constexpr HResult kMfENotAccepting = hresult_of(0xC00D36B5);
inline constexpr HResult kMfENoEventsAvailable = hresult_of(0xC00D3E80);

// The transform's event types the feeding answers.
inline constexpr std::uint32_t kEventError = 1;
inline constexpr std::uint32_t kEventNeedInput = 601;
inline constexpr std::uint32_t kEventHaveOutput = 602;

// The output stream's needs (MFT_OUTPUT_STREAM_INFO).
struct OutputNeeds {
  std::uint32_t flags = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
  friend bool operator==(const OutputNeeds&, const OutputNeeds&) = default;
};
// The transform makes its output samples itself (PROVIDES_SAMPLES, CAN_PROVIDE_SAMPLES).
inline constexpr std::uint32_t kOutputProvidesSamples = 0x100;
inline constexpr std::uint32_t kOutputCanProvideSamples = 0x200;

// A call that failed: its or its attribute's name and the code.
struct CallFailure {
  std::string_view what;
  HResult code = 0;
  std::string text() const;
};

// The stream's picture as a media type describes it.
struct PictureFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  // MF_MT_DEFAULT_STRIDE = width: pictures come packed through system memory.
  bool packed_rows = false;
};

// The H.264 output type asked for.
struct OutputTypeAsk {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t profile = 0;
};

// What became of one media type offered to the transform.
struct TypeOffer {
  enum class Kind : std::uint8_t {
    Accepted,
    Refused,  // Set*Type refused it with `code`
    Failed,   // building the type failed at the call or attribute `what`
    Skipped,  // an available type that is not NV12 or would not take the picture's format
    NoMore,   // no available type at that index
  };
  Kind kind = Kind::Accepted;
  HResult code = 0;
  std::string_view what;

  static TypeOffer accepted() { return {}; }
  static TypeOffer refused(HResult code) { return {Kind::Refused, code, {}}; }
  static TypeOffer build_failed(std::string_view what, HResult code) { return {Kind::Failed, code, what}; }
  static TypeOffer skipped() { return {Kind::Skipped, 0, {}}; }
  static TypeOffer no_more() { return {Kind::NoMore, 0, {}}; }
};

// One input sample made from a picture; only its transform reads it.
class InputSample {
 public:
  virtual ~InputSample() = default;
};

// One ProcessOutput call's outcome.
struct TakenOutput {
  enum class Kind : std::uint8_t {
    Sample,         // `bytes` (maybe empty) and the sample time when it had one
    NoSample,       // success without a sample
    NeedMoreInput,  // MF_E_TRANSFORM_NEED_MORE_INPUT
    StreamChange,   // MF_E_TRANSFORM_STREAM_CHANGE
    Failed,         // ProcessOutput failed with `code`
  };
  Kind kind = Kind::NoSample;
  Bytes bytes;
  std::optional<std::int64_t> sample_time;
  HResult code = 0;
};

struct TransformEvent {
  std::uint32_t type = 0;
  HResult status = 0;  // a failing GetStatus reads as success
};

// How pictures reach the transform.
enum class InputPath : std::uint8_t { None, Textures, SystemMemory };

// One encoding transform. Shut down when dropped.
class EncoderTransform {
 public:
  virtual ~EncoderTransform() = default;

  // MF_TRANSFORM_ASYNC is nonzero; a missing attribute reads as false. The
  // error is GetAttributes's code.
  virtual std::expected<bool, HResult> reads_async() = 0;
  // Sets MF_TRANSFORM_ASYNC_UNLOCK to 1.
  virtual HResult unlock_async() = 0;
  // MF_LOW_LATENCY = 1; a refusal does not matter.
  virtual void ask_low_latency() = 0;
  // MF_SA_D3D11_AWARE is nonzero.
  virtual bool takes_textures() = 0;
  // Hands the capture's device to the transform; the failing call's text.
  virtual std::optional<std::string> use_textures() = 0;
  // Makes the staging texture the pictures are copied through.
  virtual std::optional<std::string> use_system_memory(std::uint32_t width, std::uint32_t height) = 0;

  // Input and output stream identifiers; none when the transform does not say.
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> stream_ids() = 0;
  virtual bool has_codec_api() = 0;
  virtual SettingOutcome set_codec_value(CodecSetting setting, SettingValue value) = 0;
  virtual TypeOffer set_output_type(std::uint32_t stream, const OutputTypeAsk& ask) = 0;
  // An NV12 type of the transform's own making.
  virtual TypeOffer set_input_type(std::uint32_t stream, const PictureFormat& format) = 0;
  // The transform's available input type at `index`, completed with the format.
  virtual TypeOffer offer_available_input_type(std::uint32_t stream, std::uint32_t index,
                                               const PictureFormat& format) = 0;
  virtual std::expected<OutputNeeds, HResult> output_stream_info(std::uint32_t stream) = 0;
  // Takes hold of the transform's event generator.
  virtual HResult open_events() = 0;
  virtual HResult begin_streaming() = 0;
  virtual HResult start_of_stream() = 0;

  // The picture as a sample at that time and duration; the error says why not.
  virtual std::expected<std::unique_ptr<InputSample>, std::string> make_input_sample(const Picture& picture,
                                                                                     std::int64_t sample_time,
                                                                                     std::int64_t duration) = 0;
  virtual HResult process_input(std::uint32_t stream, InputSample& sample) = 0;
  // One ProcessOutput; with `buffer_size` the program makes the sample. The
  // error is a failure of making that sample or of reading its bytes.
  virtual std::expected<TakenOutput, std::string> process_output(std::uint32_t stream,
                                                                 std::optional<std::uint32_t> buffer_size) = 0;
  // Sets the first available output type again after a stream change.
  virtual std::expected<OutputNeeds, std::string> reset_output_type(std::uint32_t stream) = 0;
  // The next event without waiting; none when there is none.
  virtual std::expected<std::optional<TransformEvent>, CallFailure> next_event() = 0;
  // MF_MT_MPEG_SEQUENCE_HEADER of the current output type when it has 1 to
  // kSequenceHeaderLimit bytes.
  virtual std::optional<Bytes> sequence_header_blob(std::uint32_t stream) = 0;
};

// A hardware encoder as Windows lists it.
class HardwareCandidate {
 public:
  virtual ~HardwareCandidate() = default;
  virtual std::string name() = 0;
  virtual std::expected<std::unique_ptr<EncoderTransform>, HResult> activate() = 0;
};

inline constexpr std::string_view kUnnamedHardwareEncoder = "an unnamed hardware encoder";
inline constexpr std::string_view kUnreadableHardwareEncoderName = "a hardware encoder with an unreadable name";
inline constexpr std::string_view kSoftwareEncoderName = "Microsoft H.264 Encoder MFT";

// A graphics adapter's locally unique identifier (LUID).
struct AdapterId {
  std::uint32_t low = 0;
  std::int32_t high = 0;
  friend bool operator==(const AdapterId&, const AdapterId&) = default;
};

// Lists and makes transforms, and keeps the time of the feeding's polls.
// Whatever it started for that (COM, Media Foundation) ends when it is dropped.
class TransformSystem {
 public:
  virtual ~TransformSystem() = default;
  // The adapter that holds the pictures, when the system can list the
  // encoders of one adapter; none without a device or without that listing.
  virtual std::optional<AdapterId> picture_adapter() = 0;
  // The hardware H.264 encoders of that adapter, or every one without it.
  virtual std::expected<std::vector<std::unique_ptr<HardwareCandidate>>, HResult> hardware_encoders(
      std::optional<AdapterId> adapter) = 0;
  virtual std::expected<std::unique_ptr<EncoderTransform>, HResult> software_encoder() = 0;
  virtual MonoTime now() = 0;
  virtual void pause(std::chrono::microseconds duration) = 0;
};

// Bytes of one packed NV12 picture: w x h + w x (h - h / 2).
std::uint64_t nv12_picture_bytes(std::uint32_t width, std::uint32_t height);

// Copies a picture's rows from memory `pitch` bytes apart into packed rows.
std::expected<void, std::string> copy_nv12_rows(const std::uint8_t* source, std::size_t source_length,
                                                std::uint32_t pitch, std::uint32_t width, std::uint32_t height,
                                                std::uint8_t* destination, std::size_t destination_length);

}  // namespace hoplark::host
