/*
 * Runs the desktop-duplication capture through CaptureCalls. next_picture checks the session lock
 * first, then returns any stored error, then acquires a frame unless a changed image is already
 * held, and finally composes and converts that frame under the device lock. acquire tracks the
 * held image and the pointer's position and shape, and sets dirty_ when a picture would differ
 * from the last one. Failures are classified as Lost, Denied or Failed and kept in stored_error_
 * until restart reopens the duplication. A compose or convert failure is also kept in
 * sticky_error_, which restart returns instead of reopening.
 */
#include "capture/screen_capture.h"

#include <fmt/format.h>

#include "capture/capture_texts.h"

namespace hoplark::host {

namespace {

// The kinds of pointer trouble; pointer_note logs each kind once for the life of the capture.
enum PointerNote : int { kTooBig = 0, kNotRead = 1, kCannotDraw = 2, kNotMade = 3 };

}  // namespace

ScreenCapture::ScreenCapture(Opened opened, LogSink log)
    : calls_(std::move(opened.calls)),
      converter_(std::move(opened.processor)),
      log_(std::move(log)),
      monitor_(opened.monitor),
      follows_input_desktop_(opened.follows_input_desktop),
      notes_(std::move(opened.notes)) {}

void ScreenCapture::say(std::string_view text) {
  auto line = fmt::format("capture: {}", text);
  // said_ drops a line that was said recently, so a failure repeated every frame is logged once.
  // open_duplication clears it on success.
  if (said_.admit(line)) log_(line);
}

void ScreenCapture::flush_notes() {
  // notes_ is emptied before the notes are logged.
  auto notes = std::exchange(notes_, {});
  for (const auto& note : notes) say(note);
}

// Access denied and a disconnected session mean the capture cannot read this desktop; lost access
// can be restarted. Any other code, or an error that is not a failed call, becomes Failed with its
// text.
CaptureError ScreenCapture::classify(const CaptureStepError& error) {
  say(error.text());
  if (const auto* call = error.as_call()) {
    if (call->code == kEAccessDenied || call->code == kDxgiSessionDisconnected) return CaptureError::denied();
    if (call->code == kDxgiAccessLost) return CaptureError::lost();
  }
  return CaptureError::failed(error.text());
}

void ScreenCapture::prime() {
  if (read_lock()) {
    set_locked(true);
    return;
  }
  // A failed first open is kept, so the first next_picture returns it and the video loop can call
  // restart.
  if (auto opened = open_duplication(); !opened) stored_error_ = opened.error();
}

// A session_lock failure or an Unknown state counts as unlocked; a note is queued and logged on
// the next flush.
bool ScreenCapture::read_lock() {
  // The helper's capture follows the input desktop instead: it has no gate.
  if (follows_input_desktop_) return false;
  auto lock = calls_->session_lock();
  if (!lock) {
    notes_.push_back(fmt::format("{}: the lock is not known, read as unlocked", lock.error()));
    return false;
  }
  if (*lock == LockState::Unknown) {
    notes_.emplace_back("the session's lock state is neither locked nor unlocked: read as unlocked");
    return false;
  }
  return *lock == LockState::Locked;
}

void ScreenCapture::set_locked(bool locked) {
  if (locked == locked_) return;
  locked_ = locked;
  // Unlocking only logs. stored_error_ is still Denied, so pictures come again only after restart
  // reopens the duplication.
  if (!locked) {
    log_(kUnlockedLine);
    return;
  }
  log_(kLockedLine);
  // Locking releases the duplication and forgets the held image, and stores Denied.
  calls_->release_duplication();
  image_held_ = dirty_ = false;
  stored_error_ = CaptureError::denied();
}

CaptureError ScreenCapture::locked_error() {
  stored_error_ = CaptureError::denied();
  return *stored_error_;
}

void ScreenCapture::check_lock(MonoTime now) {
  // The first call always reads the lock. After that it is read at most once every
  // kLockCheckEvery; a call 100 ms after the last read does nothing.
  if (lock_checked_at_ && now - *lock_checked_at_ < kLockCheckEvery) return;
  lock_checked_at_ = now;
  bool locked = read_lock();
  flush_notes();
  set_locked(locked);
}

NextPicture ScreenCapture::next_picture(MonoTime now, std::chrono::nanoseconds wait) {
  check_lock(now);
  if (locked_) return locked_error();
  if (stored_error_) return *stored_error_;
  // A changed image that is already held is used without acquiring again; set_output_size leads
  // here.
  if (!(dirty_ && image_held_)) {
    auto taken = acquire(acquire_timeout_ms(wait));
    if (!taken) {
      stored_error_ = taken.error();
      return taken.error();
    }
    // A timeout, or a frame that changed nothing visible, gives NothingNew.
    if (!(dirty_ && image_held_)) return NothingNew{};
  }
  std::optional<PointerAt> pointer;
  if (pointer_visible_ && pointer_ready_) pointer = PointerAt{pointer_x_, pointer_y_};
  auto picture = make_picture(pointer);
  if (!picture) {
    auto error = classify(picture.error());
    stored_error_ = error;
    // Unlike an acquire failure, this error also blocks restart.
    sticky_error_ = error;
    return error;
  }
  dirty_ = false;
  return std::move(*picture);
}

std::expected<void, CaptureError> ScreenCapture::restart(MonoTime now) {
  check_lock(now);
  if (locked_) return std::unexpected(locked_error());
  // A compose or convert failure is never cleared: restart returns it and does not reopen.
  if (sticky_error_) return std::unexpected(*sticky_error_);
  auto opened = open_duplication();
  if (opened) {
    stored_error_.reset();
  } else {
    stored_error_ = opened.error();
  }
  return opened;
}

void ScreenCapture::set_output_size(std::uint32_t width, std::uint32_t height) {
  if (width == output_width_ && height == output_height_) return;
  output_width_ = width;
  output_height_ = height;
  converter_.set_output_size(width, height);
  // With an image still held, the next next_picture makes a picture at the new size at once.
  dirty_ = true;
}

std::expected<void, CaptureError> ScreenCapture::open_duplication() {
  // Whatever was held belonged to the old duplication; the desktop name is read again below.
  image_held_ = dirty_ = false;
  desktop_name_.reset();
  if (follows_input_desktop_) {
    if (auto failed = calls_->follow_input_desktop())
      notes_.push_back(fmt::format("the input desktop could not be followed ({})", *failed));
  }
  auto duplicated = calls_->duplicate_output(notes_, monitor_);
  std::optional<std::string> name;
  std::optional<CaptureStepError> failure;
  if (!duplicated) {
    failure = duplicated.error();
  } else {
    rotation_ = duplicated->rotation;
    // The duplication line is logged only when the API in use differs from the last one.
    if (duplication_api_ != duplicated->api) {
      duplication_api_ = std::string(duplicated->api);
      log_(duplicating_line(duplicated->api, duplicated->image_width, duplicated->image_height, monitor_, rotation_));
    }
    if (follows_input_desktop_) {
      name = calls_->thread_desktop_name();
      if (!name) failure = CaptureStepError::text("the capture thread's desktop name could not be read");
    }
  }
  flush_notes();
  if (failure) return std::unexpected(classify(*failure));
  desktop_name_ = std::move(name);

  bool took_any = false;
  // Up to kFirstFrameAttempts long waits for a first desktop image. A frame that brings only
  // pointer updates still counts as taken, so the open succeeds without an image.
  for (std::uint32_t attempt = 0; attempt < kFirstFrameAttempts && !image_held_; ++attempt) {
    auto taken = acquire(kLongestAcquireMs);
    if (!taken) return std::unexpected(taken.error());
    took_any = took_any || *taken == Acquired::Taken;
  }
  if (!image_held_ && !took_any) return std::unexpected(CaptureError::failed(no_first_frame_text()));
  said_.clear();
  return {};
}

std::expected<ScreenCapture::Acquired, CaptureError> ScreenCapture::acquire(std::uint32_t timeout_ms) {
  auto frame = calls_->acquire_next_frame(timeout_ms);
  if (!frame) {
    const auto* call = frame.error().as_call();
    // A timeout changes no state and is not an error.
    if (call && call->code == kDxgiWaitTimeout) return Acquired::NothingNew;
    return std::unexpected(classify(frame.error()));
  }
  bool changed = false;
  std::optional<CaptureStepError> kept;
  // A nonzero present time means the frame carries a new desktop image.
  if (frame->last_present_time != 0) {
    if (auto taken = calls_->take_desktop_image(); taken) {
      image_held_ = true;
      changed = true;
    } else {
      kept = taken.error();
    }
  }
  if (!kept && frame->last_mouse_update_time != 0) {
    bool moved = frame->pointer_x != pointer_x_ || frame->pointer_y != pointer_y_;
    // Pointer moves matter only while a pointer image exists to draw. Moving an invisible pointer
    // changes nothing, but hiding or showing it does.
    if (pointer_ready_ && (frame->pointer_visible != pointer_visible_ || (frame->pointer_visible && moved)))
      changed = true;
    pointer_visible_ = frame->pointer_visible;
    pointer_x_ = frame->pointer_x;
    pointer_y_ = frame->pointer_y;
  }
  // The shape is read only when the image step did not fail.
  if (!kept && frame->pointer_shape_size != 0) kept = take_pointer_shape(frame->pointer_shape_size, changed);
  // The frame is released before any error is returned, so it is never left held.
  auto released = calls_->release_frame();
  if (kept) return std::unexpected(classify(*kept));
  if (!released) return std::unexpected(classify(released.error()));
  if (changed) dirty_ = true;
  return Acquired::Taken;
}

std::optional<CaptureStepError> ScreenCapture::take_pointer_shape(std::uint32_t size, bool& changed) {
  if (size > kPointerShapeLimit) {
    pointer_note(kTooBig, fmt::format("capture: a pointer shape of {} bytes is too big: it is not drawn", size));
    drop_pointer(changed);
    return std::nullopt;
  }
  auto shape = calls_->read_pointer_shape(size);
  if (!shape) {
    const auto* call = shape.error().as_call();
    // The desktop cannot be read now: the frame ends with it.
    if (call && ends_duplication(call->code)) return shape.error();
    pointer_note(kNotRead, fmt::format("capture: the pointer shape was not read: {}", shape.error().text()));
    return std::nullopt;
  }
  auto image = pointer_image_from_shape(shape->info, shape->bytes);
  if (!image) {
    pointer_note(kCannotDraw, fmt::format("capture: a pointer shape of kind {} and {}x{} cannot be drawn",
                                          shape->info.type, shape->info.width, shape->info.height));
    drop_pointer(changed);
    return std::nullopt;
  }
  auto set = calls_->set_pointer_image(*image);
  if (!set) {
    const auto* call = set.error().as_call();
    // A removed device ends the frame; other failures leave no pointer to draw.
    if (call && call->code == kDxgiDeviceRemoved) return set.error();
    pointer_note(kNotMade,
                 fmt::format("capture: the pointer could not be made, so it is not drawn: {}", set.error().text()));
    drop_pointer(changed);
    return std::nullopt;
  }
  pointer_ready_ = true;
  // A new image for a visible pointer changes the picture even if the pointer has not moved.
  if (pointer_visible_) changed = true;
  return std::nullopt;
}

void ScreenCapture::drop_pointer(bool& changed) {
  // The picture changes only if a pointer was actually being drawn.
  if (pointer_ready_ && pointer_visible_) changed = true;
  pointer_ready_ = false;
}

void ScreenCapture::pointer_note(int kind, std::string_view line) {
  if (pointer_notes_said_.insert(kind).second) log_(line);
}

StepResult<Picture> ScreenCapture::make_picture(std::optional<PointerAt> pointer) {
  calls_->enter_device();
  // The lambda lets leave_device run after every outcome of compose and convert.
  auto picture = [&]() -> StepResult<Picture> {
    auto composed = calls_->compose(monitor_.width, monitor_.height, rotation_, pointer);
    if (!composed) return std::unexpected(composed.error());
    return converter_.convert(*composed);
  }();
  calls_->leave_device();
  return picture;
}

}  // namespace hoplark::host
