// The screen capture as its users see it: pictures of the primary monitor,
// converted to NV12 at the output size, and the typed reasons a picture
// could not be taken, which tell a restart from giving up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.h"
#include "picture/picture.h"
#include "picture/screen_geometry.h"

namespace hoplark::host {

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
  // When the loop's next new picture is due (its last frame plus the frame
  // interval; none: any picture is wanted at once). A capture that makes its
  // pictures on demand makes the one for that instant rather than pictures
  // the loop would drop for coming early; one that only reports what the
  // system made ignores it.
  virtual void next_due(std::optional<MonoTime> at) { (void)at; }
};

}  // namespace hoplark::host
