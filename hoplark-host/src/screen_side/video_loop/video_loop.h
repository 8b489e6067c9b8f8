// The video loop: turns one screen source into what a phone receives (a
// "stream" event, a "codec" event whenever the parameter sets change, one
// video frame per encoded picture) on the engine's outbound queue. It paces
// pictures, re-sends the last one on a still screen, forces key frames,
// holds while the phone is behind, restarts a failed capture, reopens a
// failing encoder, and gives up with a text for the phone when recovery
// fails. It runs on the engine's video thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "outbound/outbound.h"
#include "picture/shown_desktop.h"
#include "timing/timing.h"
#include "video/avcc.h"
#include "video_loop/picture_source.h"

namespace hoplark::host {

// The fatal text when capture was refused too long.
inline constexpr std::string_view kLockedText =
    "it is locked, or showing a sign-in or administrator prompt, and Hoplark can't show those yet";

class VideoLoop {
 public:
  static constexpr std::chrono::milliseconds kRefreshGrid{150};
  static constexpr std::uint32_t kReopenLimit = 5;
  static constexpr std::int64_t kReopenWindowSeconds = 60;
  static constexpr std::int64_t kEncoderGiveUpSeconds = 10;
  static constexpr std::uint32_t kFramesWithoutKey = 3;

  // Takes over an opened source: says which encoder streams, queues the
  // "stream" event and asks for a key frame.
  VideoLoop(ScreenSource source, OutQueue out, LogSink log, MonoTime start);

  VideoLoop(VideoLoop&&) noexcept = default;
  VideoLoop& operator=(VideoLoop&&) noexcept = default;

  void attach_shown_desktop(std::shared_ptr<ShownDesktopSlot> slot);

  // One pass at `now`; the text the engine stops with, once it has one.
  std::optional<std::string> step(MonoTime now, std::chrono::nanoseconds max_wait);
  // One pass that reads `clock` before the capture's wait and again once the
  // picture is in hand: whether it is due, and the instant it is stamped
  // with, are the time it was ready, not the time the pass began (the wait
  // and the conversion would otherwise hold an on-time picture back a whole
  // interval).
  std::optional<std::string> step(const Clock& clock, std::chrono::nanoseconds max_wait);

  ScreenGeometry geometry() const;
  // The geometry after a change, once.
  std::optional<ScreenGeometry> take_geometry();
  // While set, the next step is due at that instant (the capture restarts).
  std::optional<MonoTime> retry_at() const { return retry_at_; }
  bool stopped() const { return stop_text_.has_value(); }

  // Commands the video thread applies between steps.
  void ask_key_frame();
  void set_hold(bool on);
  void note_activity(MonoTime at) { pacer_.note_activity(at); }

 private:
  std::optional<std::string> step_at(MonoTime now, std::chrono::nanoseconds max_wait, const Clock* clock);
  std::optional<std::string> step_restarting(MonoTime now);
  void capture_back();
  void capture_failed(const CaptureError& error, MonoTime now);
  void send_pending(MonoTime now);
  void resend_last(bool as_key, MonoTime now);
  void encode_and_send(const Picture& picture, bool force, MonoTime now);
  void encode_failed(const Error& error, MonoTime now);
  // True when the rest of the call's outputs are to be dropped.
  bool handle_output(const video::Bytes& output, MonoTime now);
  // Queues the payload (its first 16 bytes left for the header) and counts
  // the frame; true when the rest of the call's outputs are to be dropped.
  bool queue_frame(video::Bytes payload, bool key, MonoTime now);
  bool count_frame(bool key);
  void reopen_encoder(const std::string& reason);
  void log_encoder(std::string_view reason);
  void want_key();
  void stop_with(std::string_view text);
  void push_stream_event();
  MonoTime next_grid_point(MonoTime now) const;

  std::unique_ptr<DesktopCapture> capture_;
  std::unique_ptr<VideoEncoder> encoder_;
  OutQueue out_;
  LogSink log_;
  // What the capture and the encoder are open at, and the rule that chose it.
  StreamFormat format_;
  FormatRule format_for_;
  MonoTime stream_start_;

  timing::FramePacer pacer_;
  timing::ResendLimiter resend_;
  timing::CaptureRestartPolicy restart_;
  timing::KeyframeWatch keyframe_watch_;

  MonoTime next_refresh_;
  std::optional<MonoTime> last_frame_;
  std::optional<Picture> pending_;
  std::optional<Picture> last_sent_;
  std::optional<MonoTime> retry_at_;
  std::optional<MonoTime> capture_failing_since_;
  std::optional<MonoTime> encoder_failing_since_;
  // Reopens after encoding failures within the last minute; never more than
  // the limit are kept, since the next one past it stops the stream.
  std::array<MonoTime, kReopenLimit> reopen_history_{};
  std::size_t reopens_kept_ = 0;
  std::optional<video::Bytes> avcc_memory_;
  std::uint32_t frame_seq_ = 0;
  std::uint32_t no_key_reopens_ = 0;
  bool geometry_pending_ = false;
  ScreenGeometry pending_geometry_;
  MonitorRect last_monitor_;
  std::shared_ptr<ShownDesktopSlot> shown_desktop_;
  std::optional<std::string> last_desktop_;

  bool skip_until_key_ = false;
  bool params_announced_ = false;
  bool force_key_ = false;
  bool hold_ = false;
  bool said_restart_failed_ = false;
  bool said_no_nal_units_ = false;
  bool said_key_without_params_ = false;
  std::optional<std::string> stop_text_;
};

}  // namespace hoplark::host
