// The running half of the screen capture: takes frames from desktop
// duplication, follows the pointer's position and shape, decides when a
// picture is due, makes it through the compose pipeline and the NV12
// converter under the device's lock, keeps the capture shut while the
// session is locked, makes the duplication again on request, and turns every
// failure into the CaptureError the video loop acts on. The Windows calls sit
// behind CaptureCalls; this class holds the rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/said_once.h"
#include "capture/desktop_capture.h"
#include "capture/nv12_converter.h"
#include "compose/pointer.h"
#include "logon/sessions.h"

namespace hoplark::host {

// One frame's information as duplication reports it.
struct FrameInfo {
  std::int64_t last_present_time = 0;
  std::int64_t last_mouse_update_time = 0;
  bool pointer_visible = false;
  std::int32_t pointer_x = 0;
  std::int32_t pointer_y = 0;
  std::uint32_t pointer_shape_size = 0;
};

struct PointerShape {
  PointerShapeInfo info;
  std::vector<std::uint8_t> bytes;
};

// A duplication just made: the call that made it, the duplication's rotation
// and image size.
struct Duplicated {
  std::string_view api;
  std::uint32_t rotation = 1;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
};

struct PointerAt {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The capture's calls into the system and the GPU.
class CaptureCalls {
 public:
  virtual ~CaptureCalls() = default;
  virtual CaptureDevice device() const = 0;
  // Moves the calling thread to the input desktop; the failure's text.
  virtual std::optional<std::string> follow_input_desktop() = 0;
  // The calling thread's desktop name; none when it cannot be read.
  virtual std::optional<std::string> thread_desktop_name() = 0;
  // The failure's text when the session cannot be read.
  virtual std::expected<LockState, std::string> session_lock() = 0;
  // Releases the held frame and the duplication, then duplicates the primary
  // output of the device's adapter afresh; steps that do not stop it append
  // notes. `monitor` is overwritten as soon as the output has been read
  // again, so a duplication that fails after that leaves the capture with
  // the monitor as it is now, not as it was.
  virtual StepResult<Duplicated> duplicate_output(std::vector<std::string>& notes, MonitorRect& monitor) = 0;
  // Releases the held frame, then the duplication.
  virtual void release_duplication() = 0;
  virtual StepResult<FrameInfo> acquire_next_frame(std::uint32_t timeout_ms) = 0;
  // Hands the held frame's image to the compose pipeline, which copies it.
  virtual StepResult<void> take_desktop_image() = 0;
  virtual StepResult<PointerShape> read_pointer_shape(std::uint32_t size) = 0;
  virtual StepResult<void> release_frame() = 0;
  // Replaces the compose pipeline's pointer textures; on failure it has none.
  virtual StepResult<void> set_pointer_image(const PointerImage& image) = 0;
  // The device's multithread protection (nothing when it has none).
  virtual void enter_device() = 0;
  virtual void leave_device() = 0;
  virtual StepResult<ComposedPicture> compose(std::uint32_t width, std::uint32_t height, std::uint32_t rotation,
                                              std::optional<PointerAt> pointer) = 0;
};

// Pointer shapes of more bytes than this are not drawn.
inline constexpr std::uint32_t kPointerShapeLimit = 4 * 1024 * 1024;
// The session's lock is read at most this often.
inline constexpr std::chrono::milliseconds kLockCheckEvery{250};

inline constexpr std::string_view kLockedLine =
    "capture: the session is locked: nothing is captured until it is unlocked";
inline constexpr std::string_view kUnlockedLine = "capture: the session is unlocked";

class ScreenCapture final : public DesktopCapture {
 public:
  struct Opened {
    std::unique_ptr<CaptureCalls> calls;
    std::unique_ptr<VideoProcessorPort> processor;
    MonitorRect monitor;
    std::vector<std::string> notes;  // queued while the device opened
    bool follows_input_desktop = false;
  };
  ScreenCapture(Opened opened, LogSink log);

  // Once on a new capture: reads the lock and makes the first duplication;
  // whatever goes wrong is kept as the stored error.
  void prime();

  NextPicture next_picture(MonoTime now, std::chrono::nanoseconds wait) override;
  std::expected<void, CaptureError> restart(MonoTime now) override;
  void set_output_size(std::uint32_t width, std::uint32_t height) override;
  MonitorRect monitor() const override { return monitor_; }
  std::optional<std::string> desktop_name() const override { return desktop_name_; }
  CaptureDevice device() const override { return calls_->device(); }

  std::uint32_t rotation() const { return rotation_; }

 private:
  enum class Acquired : std::uint8_t { Taken, NothingNew };

  void check_lock(MonoTime now);
  bool read_lock();
  void set_locked(bool locked);
  CaptureError locked_error();
  std::expected<void, CaptureError> open_duplication();
  std::expected<Acquired, CaptureError> acquire(std::uint32_t timeout_ms);
  // The frame's pointer shape; an error that ends the frame.
  std::optional<CaptureStepError> take_pointer_shape(std::uint32_t size, bool& changed);
  void drop_pointer(bool& changed);
  void pointer_note(int kind, std::string_view line);
  StepResult<Picture> make_picture(std::optional<PointerAt> pointer);
  CaptureError classify(const CaptureStepError& error);
  void say(std::string_view text);
  void flush_notes();

  std::unique_ptr<CaptureCalls> calls_;
  Nv12Converter converter_;
  LogSink log_;
  MonitorRect monitor_;
  std::uint32_t rotation_ = 1;
  bool follows_input_desktop_ = false;
  std::optional<std::string> duplication_api_;
  std::optional<std::string> desktop_name_;
  std::vector<std::string> notes_;
  SaidOnceRing said_;
  std::set<int> pointer_notes_said_;

  bool image_held_ = false;
  bool dirty_ = false;
  std::int32_t pointer_x_ = 0;
  std::int32_t pointer_y_ = 0;
  bool pointer_visible_ = false;
  bool pointer_ready_ = false;
  bool locked_ = false;
  std::optional<MonoTime> lock_checked_at_;
  std::optional<CaptureError> stored_error_;
  std::optional<CaptureError> sticky_error_;
  std::uint32_t output_width_ = 0;
  std::uint32_t output_height_ = 0;
};

}  // namespace hoplark::host
