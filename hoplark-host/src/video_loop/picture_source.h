// What the video loop sees of the screen: a capture that yields converted
// pictures and an encoder that turns them into H.264, made together as one
// screen source. A picture is a handle to an NV12 surface whose storage the
// loop never looks at: a GPU texture on Windows, memory on Linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace hoplark::host {

// The picture settings of a stream, from the hello's clamped values.
struct VideoSettings {
  std::uint32_t width = 0;    // the asked picture width
  std::uint32_t fps = 0;      // frames per second
  std::uint32_t bitrate = 0;  // bits per second
  friend bool operator==(const VideoSettings&, const VideoSettings&) = default;
};

// The captured monitor's rectangle on the desktop and its DPI.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t dpi = 0;
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

// Where the picture lies on the desktop, for mapping phone points to pixels.
struct ScreenGeometry {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t dpi = 0;
  std::uint32_t picture_width = 0;
  std::uint32_t picture_height = 0;
  friend bool operator==(const ScreenGeometry&, const ScreenGeometry&) = default;
};

// The storage behind a picture; each platform's capture and encoder agree on
// the concrete kind.
class PictureSurface {
 public:
  virtual ~PictureSurface() = default;
};

// One converted desktop picture. Copies share the surface, which lives until
// the last copy is dropped.
struct Picture {
  std::shared_ptr<const PictureSurface> surface;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Why a picture could not be taken.
struct CaptureError {
  enum class Kind : std::uint8_t {
    Lost,    // the capture lost its access
    Denied,  // the desktop is one the capture may not read (a secure desktop)
    Failed,  // anything else; the text says what failed
  };
  Kind kind = Kind::Failed;
  std::string text;

  static CaptureError lost() { return {Kind::Lost, {}}; }
  static CaptureError denied() { return {Kind::Denied, {}}; }
  static CaptureError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

struct NothingNew {};

using NextPicture = std::variant<Picture, NothingNew, CaptureError>;

// The capture's Direct3D 11 device as an opaque handle (an ID3D11Device*
// on Windows, borrowed for as long as the capture lives), so that an encoder
// can take its textures; null where pictures live in memory.
struct CaptureDevice {
  void* d3d11 = nullptr;
};

// Yields pictures of the primary monitor at the output size. Used by the
// video thread only.
class DesktopCapture {
 public:
  virtual ~DesktopCapture() = default;
  // Waits at most `wait` for the picture to change; `now` is the loop's
  // instant for this pass.
  virtual NextPicture next_picture(MonoTime now, std::chrono::nanoseconds wait) = 0;
  // Tries to bring a failed capture back.
  virtual std::expected<void, CaptureError> restart(MonoTime now) = 0;
  // Every later picture is scaled to this size; the next one comes at once.
  virtual void set_output_size(std::uint32_t width, std::uint32_t height) = 0;
  virtual MonitorRect monitor() const = 0;
  // The desktop the capture is on; none for a capture that does not follow
  // the input desktop.
  virtual std::optional<std::string> desktop_name() const = 0;
  virtual CaptureDevice device() const { return {}; }
};

using Bytes = std::vector<std::uint8_t>;

// Turns pictures into H.264 access units in Annex B form.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Opens, or opens again. The same four values right after an open, with
  // no encode between, keep the encoder that is open.
  virtual Result<void> open(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate) = 0;
  // None, one or several access units. With force_key the next output is
  // asked to be a key frame.
  virtual Result<std::vector<Bytes>> encode(const Picture& picture, bool force_key) = 0;
  // The current SPS and PPS in Annex B form.
  virtual std::optional<Bytes> sequence_header() = 0;
  // "no encoder" while none is open.
  virtual std::string name() const = 0;
  virtual bool is_hardware() const = 0;
};

// A capture and its encoder, made together and handed whole to the loop.
struct ScreenSource {
  std::unique_ptr<DesktopCapture> capture;
  std::unique_ptr<VideoEncoder> encoder;
};

// The encoder's texts both platforms share.
inline constexpr std::string_view kEncoderNotOpen = "the encoder is not open";
inline constexpr std::string_view kNoEncoderName = "no encoder";
// "a {}x{} picture for an encoder opened at {}x{}"
std::string wrong_picture_size_text(std::uint32_t width, std::uint32_t height, std::uint32_t open_width,
                                    std::uint32_t open_height);

}  // namespace hoplark::host
