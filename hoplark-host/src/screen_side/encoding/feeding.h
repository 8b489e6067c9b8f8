// One open transform and the feeding of pictures to it: synchronous
// (give the picture, pull the outputs) or asynchronous (answer the
// transform's events, paced by an AsyncFeed), key frames on demand, and the
// taking of outputs, each handed on as Annex B.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "encoding/async_feed.h"
#include "encoding/output_form.h"
#include "encoding/transform.h"

namespace hoplark::host {

// A transform and what it was opened with. Dropping it shuts the transform
// down before anything it holds is released.
struct OpenEncoder {
  OpenEncoder(std::unique_ptr<EncoderTransform> t, std::string n, bool hw, LogSink l, std::shared_ptr<OutputForms> f,
              std::uint32_t w, std::uint32_t h, std::uint32_t fps);
  OpenEncoder(const OpenEncoder&) = delete;
  OpenEncoder& operator=(const OpenEncoder&) = delete;
  ~OpenEncoder();

  InputPath input = InputPath::None;
  std::string name;
  std::optional<AsyncFeed> feed;
  std::unique_ptr<EncoderTransform> transform;
  LogSink log;
  std::shared_ptr<OutputForms> forms;
  bool codec_api = false;
  std::int64_t sample_duration = 0;
  std::int64_t next_sample_time = 0;
  std::uint32_t input_stream = 0;
  std::uint32_t output_stream = 0;
  OutputNeeds output_needs;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool hardware = false;
  bool deferred_key = false;
  bool key_refusal_said = false;
};

// 10,000,000 / max(fps, 1) in 100-ns units.
std::int64_t sample_duration_of(std::uint32_t fps);

// The size of an output buffer the program makes: the stream's own size, or
// one NV12 picture kept between 64 KiB and 16 MiB.
std::uint32_t output_buffer_size(const OutputNeeds& needs, std::uint32_t width, std::uint32_t height);

enum class OutputTaken : std::uint8_t { Output, NoOutput, StreamChanged };

// Asks for a key frame; a refusal is said once per open encoder.
void force_key_frame(OpenEncoder& open);
Result<OutputTaken> take_output(OpenEncoder& open, std::vector<Bytes>& outputs);
Result<void> drain_outputs(OpenEncoder& open, std::vector<Bytes>& outputs);
Result<void> pump_events(OpenEncoder& open, std::vector<Bytes>& outputs);

// One picture through the open transform: the access units that came back.
Result<std::vector<Bytes>> feed_picture(OpenEncoder& open, TransformSystem& system, const Picture& picture,
                                        bool force_key);

}  // namespace hoplark::host
