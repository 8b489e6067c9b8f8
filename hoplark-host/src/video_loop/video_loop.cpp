/*
 * Drives one video stream from a capture and an encoder to the out queue. Each step either waits
 * for the capture to come back or polls it for a picture. Pictures are paced by the frame pacer,
 * encoded, turned from Annex B into AVCC payloads behind a 16-byte header, and queued. Keyframe
 * needs, encoder reopens and capture restarts all feed back through shared flags: force_key_,
 * hold_, skip_until_key_, the keyframe watch and the resend state. Once stop_text_ is set, every
 * later step returns it unchanged.
 */
#include "video_loop/video_loop.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "wire/events.h"
#include "wire/frame.h"

namespace hoplark::host {

namespace {

constexpr auto kRestartEvery = session::CaptureRestartPolicy::kRetryEvery;

// Rounds toward zero to whole milliseconds, and is used only for log text.
std::int64_t whole_ms(MonoTime from, MonoTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(session::elapsed(from, to)).count();
}

}  // namespace

// capture_ is already filled when last_monitor_ reads it. The body pushes the stream event before
// any frame can be queued, and asks for a key first so the first picture encodes as a keyframe.
VideoLoop::VideoLoop(ScreenSource source, OutQueue out, LogSink log, MonoTime start)
    : capture_(std::move(source.capture)),
      encoder_(std::move(source.encoder)),
      out_(std::move(out)),
      log_(std::move(log)),
      format_(source.format),
      format_for_(std::move(source.format_for)),
      stream_start_(start),
      pacer_(format_.fps, start),
      next_refresh_(start + kRefreshGrid),
      last_monitor_(capture_->monitor()) {
  log_encoder("opened");
  push_stream_event();
  want_key();
  keyframe_watch_.ask();
}

// Stores the current desktop name so that capture_back can tell when the capture comes back on a
// different desktop.
void VideoLoop::attach_shown_desktop(std::shared_ptr<ShownDesktopSlot> slot) {
  shown_desktop_ = std::move(slot);
  last_desktop_ = capture_->desktop_name();
  restart_.expect_denials();
}

std::optional<std::string> VideoLoop::step(MonoTime now, std::chrono::nanoseconds max_wait) {
  return step_at(now, max_wait, nullptr);
}

// Passing the clock lets step_at refresh now after the capture's blocking wait. The MonoTime
// overload keeps the caller's time throughout.
std::optional<std::string> VideoLoop::step(const Clock& clock, std::chrono::nanoseconds max_wait) {
  return step_at(clock.mono_now(), max_wait, &clock);
}

// During an outage (retry_at_ set) the capture is not polled at all, and only the restart path
// runs.
std::optional<std::string> VideoLoop::step_at(MonoTime now, std::chrono::nanoseconds max_wait, const Clock* clock) {
  if (stop_text_) return stop_text_;
  if (retry_at_) return step_restarting(now);

  // A waiting picture goes out at the latest 2.5 ms after its interval; with
  // none, the next refresh is what the capture may wait for.
  MonoTime deadline = next_refresh_;
  if (pending_ && !hold_)
    deadline = last_frame_ ? *last_frame_ + pacer_.interval(now) + session::FramePacer::kSlack : now;
  auto wait = std::min<std::chrono::nanoseconds>(max_wait, session::elapsed(now, deadline));

  // Without a waiting picture, the capture may make the next one for when
  // it is due; while held, or with one waiting, any newer one is wanted.
  std::optional<MonoTime> due;
  if (!pending_ && !hold_ && last_frame_) due = *last_frame_ + pacer_.interval(now);
  capture_->next_due(due);

  auto next = capture_->next_picture(now, wait);
  // std::max keeps time from moving backwards if the clock reads earlier than the time passed in.
  if (clock) now = std::max(now, clock->mono_now());
  if (auto* error = std::get_if<CaptureError>(&next)) {
    // A capture error only schedules restarts. The step returns no stop, and later steps go
    // through step_restarting.
    capture_failed(*error, now);
    return std::nullopt;
  }
  if (auto* picture = std::get_if<Picture>(&next)) {
    // A newer picture replaces any waiting one, which is dropped without being encoded.
    pending_ = std::move(*picture);
    if (!hold_ && pacer_.is_due(now, last_frame_)) send_pending(now);
  } else if (!hold_ && pending_ && now >= deadline) {
    send_pending(now);
  }

  if (!stop_text_ && now >= next_refresh_) {
    // Grid points missed during a long wait are skipped rather than replayed.
    next_refresh_ = next_grid_point(now);
    if (!pending_ && (!hold_ || resend_.keyframe_wanted)) {
      // Resends the last sent picture as a refresh, but only when nothing new is waiting. While
      // held, it resends only when a keyframe is still owed.
      if (auto grant = resend_.allow(now)) resend_last(grant->as_key, now);
    }
  }
  return stop_text_;
}

std::optional<std::string> VideoLoop::step_restarting(MonoTime now) {
  if (now < *retry_at_) return std::nullopt;
  auto restarted = capture_->restart(now);
  auto kind = session::RestartKind::Back;
  if (!restarted) {
    const auto& error = restarted.error();
    // A Lost error on restart is reported to the policy as Failed; only Denied keeps its own kind.
    kind = error.kind == CaptureError::Kind::Denied ? session::RestartKind::Denied : session::RestartKind::Failed;
    // Logged once per outage, because capture_failed clears the flag each time an outage starts.
    if (error.kind == CaptureError::Kind::Failed && !said_restart_failed_) {
      log_(fmt::format("capture restart failed: {}", error.text));
      said_restart_failed_ = true;
    }
  }
  // Measured before the policy step, from the moment the outage began.
  auto ms = capture_failing_since_ ? whole_ms(*capture_failing_since_, now) : 0;
  auto answer = restart_.step(kind, now);
  switch (answer.kind) {
    case session::RestartAnswer::Kind::Retry:
      retry_at_ = now + answer.retry_in;
      return std::nullopt;
    case session::RestartAnswer::Kind::DeniedTooLong:
      log_(
          fmt::format("capture denied for {} ms: the PC is locked, or shows the sign-in screen or an administrator "
                      "prompt",
                      session::CaptureRestartPolicy::kDeniedSeconds * 1000));
      retry_at_.reset();
      stop_with(kLockedText);
      return stop_text_;
    case session::RestartAnswer::Kind::GiveUp:
      log_(fmt::format("capture would not restart for {} ms: the engine stops", ms));
      retry_at_.reset();
      stop_with(kEngineText);
      return stop_text_;
    case session::RestartAnswer::Kind::Clear:
      break;
  }
  retry_at_.reset();
  capture_failing_since_.reset();
  log_(fmt::format("capture back after {} ms", ms));
  // Only the Clear answer reaches here, and only then is the capture taken as running again.
  capture_back();
  return stop_text_;
}

void VideoLoop::capture_failed(const CaptureError& error, MonoTime now) {
  std::string kind = error.kind == CaptureError::Kind::Lost     ? "lost"
                     : error.kind == CaptureError::Kind::Denied ? "denied"
                                                                : "failed: " + error.text;
  log_(fmt::format("capture {}: restarting every {} ms", kind,
                   std::chrono::duration_cast<std::chrono::milliseconds>(kRestartEvery).count()));
  restart_.begin(now);
  capture_failing_since_ = now;
  retry_at_ = now + kRestartEvery;
  said_restart_failed_ = false;
  // A picture from the failed capture is never sent.
  pending_.reset();
}

void VideoLoop::capture_back() {
  auto monitor = capture_->monitor();
  // The same rule the source was opened by decides the format for the monitor the capture is now
  // on.
  auto format = format_for_(monitor);
  capture_->set_output_size(format.width, format.height);
  bool resized = format.width != format_.width || format.height != format_.height;
  // A monitor that moved but kept its size still stages new geometry for take_geometry, without
  // reopening the encoder.
  if (resized || monitor != last_monitor_) {
    geometry_pending_ = true;
    pending_geometry_ = geometry_of(monitor, format);
  }
  last_monitor_ = monitor;
  bool moved = false;
  if (shown_desktop_) {
    auto name = capture_->desktop_name();
    if (name != last_desktop_) {
      // The phone has not seen the new desktop yet.
      shown_desktop_->set(std::nullopt);
      last_desktop_ = std::move(name);
      moved = true;
    }
  }
  // With the same size and the same desktop the encoder keeps running, and no keyframe is asked
  // for.
  if (!resized && !moved) return;
  pending_.reset();
  // Old pictures are dropped so that a refresh cannot resend a picture of the wrong size or
  // desktop.
  last_sent_.reset();
  resend_.reset();
  skip_until_key_ = false;
  if (resized) {
    format_ = format;
    // Clearing the memory makes the next keyframe send a codec record even if SPS and PPS are
    // unchanged. The stream event is pushed before the reopen, so the phone learns the new size
    // before any frame arrives.
    avcc_memory_.reset();
    params_announced_ = false;
    push_stream_event();
    reopen_encoder(fmt::format("reopened: new size {}x{}", format.width, format.height));
  } else {
    reopen_encoder("reopened: the capture is on another desktop");
  }
}

void VideoLoop::send_pending(MonoTime now) {
  Picture picture = std::move(*pending_);
  pending_.reset();
  // The pacer measures the next interval from this send time.
  last_frame_ = now;
  resend_.sent(now);
  encode_and_send(picture, force_key_, now);
  // The picture is kept so refreshes can resend it.
  last_sent_ = std::move(picture);
}

void VideoLoop::resend_last(bool as_key, MonoTime now) {
  // Does nothing until a picture has been sent, or after capture_back has cleared it.
  if (last_sent_) encode_and_send(*last_sent_, as_key || force_key_, now);
}

void VideoLoop::encode_and_send(const Picture& picture, bool force, MonoTime now) {
  // Starts counting frames until a keyframe arrives.
  if (force) keyframe_watch_.ask();
  // force_key_ is cleared before encoding so that a failure's want_key can set it again.
  force_key_ = false;
  auto outputs = encoder_->encode(picture, force);
  if (!outputs) {
    encode_failed(outputs.error(), now);
    return;
  }
  if (encoder_failing_since_) {
    encoder_failing_since_.reset();
    log_("encoding works again");
  }
  for (const auto& output : *outputs) {
    // A true result means the encoder was reopened or the loop stopped. The remaining outputs of
    // that encode are then dropped.
    if (handle_output(output, now) || stop_text_) break;
  }
}

void VideoLoop::encode_failed(const Error& error, MonoTime now) {
  // Only the first failure of a run reopens the encoder. Later failures in the same run can only
  // end the engine, once kEncoderGiveUpSeconds have passed since the run began.
  if (!encoder_failing_since_) {
    encoder_failing_since_ = now;
    log_(fmt::format("encoding failed: {}", error.to_string()));
    // Moves the reopen times still inside the window to the front and counts them. The write below
    // happens only while that count is under kReopenLimit.
    auto recent = std::remove_if(reopen_history_.begin(), reopen_history_.begin() + reopens_kept_,
                                 [&](MonoTime t) { return session::whole_seconds(t, now) >= kReopenWindowSeconds; });
    reopens_kept_ = static_cast<std::size_t>(recent - reopen_history_.begin());
    if (reopens_kept_ >= kReopenLimit) {
      log_(fmt::format("the encoder failed again after {} reopens within {} s: the engine stops", kReopenLimit,
                       kReopenWindowSeconds));
      stop_with(kEngineText);
    } else {
      reopen_history_[reopens_kept_++] = now;
      reopen_encoder("reopened: encoding failed");
    }
  } else if (session::whole_seconds(*encoder_failing_since_, now) >= kEncoderGiveUpSeconds) {
    log_(fmt::format("encoding has failed for {} s: the engine stops", kEncoderGiveUpSeconds));
    stop_with(kEngineText);
  }
  want_key();
}

bool VideoLoop::handle_output(const video::Bytes& output, MonoTime now) {
  // The payload is built in place: the header's 16 bytes, then the units.
  video::Bytes payload;
  payload.reserve(wire::VideoHeader::kSize + output.size());
  // The header's bytes are placeholders here. The units are appended after them, and queue_frame
  // fills the header in later.
  payload.resize(wire::VideoHeader::kSize);
  auto units = video::annexb_to_avcc_into(output, payload);
  if (units.appended == 0) {
    if (!said_no_nal_units_) {
      log_("an encoder output held no Annex B NAL units: dropped (said once per encoder)");
      said_no_nal_units_ = true;
    }
    // Outputs with no units still count toward the keyframe watch.
    return count_frame(false);
  }
  if (!units.key) {
    // After a frame was lost, delta frames are discarded until a keyframe comes.
    if (skip_until_key_) return count_frame(false);
    return queue_frame(std::move(payload), false, now);
  }

  auto sps = units.sps;
  auto pps = units.pps;
  // from_header is declared out here because sps and pps may view its bytes.
  video::AvccPicture from_header;
  if (!sps || !pps) {
    // A keyframe's own parameters are used only when both SPS and PPS are present. Otherwise they
    // come from the encoder's sequence header.
    sps.reset();
    pps.reset();
    if (auto header = encoder_->sequence_header()) {
      from_header = video::annexb_to_avcc(*header);
      if (from_header.sps && from_header.pps) {
        sps = video::ByteView(*from_header.sps);
        pps = video::ByteView(*from_header.pps);
      }
    }
  }
  std::optional<video::Bytes> record;
  if (sps && pps) {
    record = video::avcc_if_changed(avcc_memory_, *sps, *pps);
    params_announced_ = true;
  } else if (!params_announced_) {
    if (!said_key_without_params_) {
      log_(
          "a keyframe came with no SPS or PPS and none was announced: dropped, a keyframe asked again (said once "
          "per encoder)");
      said_key_without_params_ = true;
    }
    want_key();
    return count_frame(false);
  }
  skip_until_key_ = false;
  // The codec record is pushed only when it differs from the remembered one, and always just ahead
  // of its keyframe.
  if (record) out_.push(OutItem::Frame{wire::Frame::event(wire::event_codec(*record, format_.width, format_.height))});
  return queue_frame(std::move(payload), true, now);
}

bool VideoLoop::queue_frame(video::Bytes payload, bool key, MonoTime now) {
  // The sequence number advances even for frames the queue refuses.
  ++frame_seq_;
  auto header = wire::VideoHeader::for_picture(frame_seq_, session::elapsed(stream_start_, now), format_.width,
                                               format_.height, key)
                    .to_be();
  std::copy(header.begin(), header.end(), payload.begin());
  if (out_.push_video(std::move(payload), key)) {
    // On success, the slot is set to the desktop the phone has now seen.
    if (shown_desktop_) shown_desktop_->set(capture_->desktop_name());
    if (key) resend_.keyframe_wanted = false;
  } else {
    // Later delta frames would refer to the lost one.
    skip_until_key_ = true;
    want_key();
  }
  return count_frame(key);
}

bool VideoLoop::count_frame(bool key) {
  if (key) {
    // A keyframe ends the watch and resets the count of reopens made for missing keyframes.
    no_key_reopens_ = 0;
    keyframe_watch_.waiting = false;
    return false;
  }
  if (!keyframe_watch_.waiting) return false;
  // The kFramesWithoutKey-th non-key frame after a keyframe was asked for triggers a reopen.
  if (++keyframe_watch_.frames < kFramesWithoutKey) return false;
  keyframe_watch_.frames = 0;
  ++no_key_reopens_;
  if (no_key_reopens_ <= kReopenLimit) {
    reopen_encoder(fmt::format("reopened: no keyframe {} frames after one was asked for", kFramesWithoutKey));
  } else {
    log_(fmt::format("the encoder made no keyframe through {} reopens: the engine stops", kReopenLimit));
    stop_with(kEngineText);
  }
  // Returning true stops encode_and_send from handling the rest of the old encoder's outputs.
  return true;
}

void VideoLoop::reopen_encoder(const std::string& reason) {
  // Reopens at format_, which capture_back has already updated when the size changed.
  auto opened = encoder_->open(format_);
  if (!opened) {
    log_(fmt::format("the encoder would not open again ({}): {}", reason, opened.error().to_string()));
    stop_with(kEngineText);
    return;
  }
  log_encoder(reason);
  // The once-per-encoder log flags start over for the new encoder.
  said_no_nal_units_ = false;
  said_key_without_params_ = false;
  want_key();
  keyframe_watch_.ask();
}

void VideoLoop::log_encoder(std::string_view reason) {
  log_(fmt::format("encoder={} hardware={} size={}x{} fps={} bitrate={} ({})", encoder_->name(),
                   encoder_->is_hardware() ? "true" : "false", format_.width, format_.height, format_.fps,
                   format_.bitrate, reason));
}

void VideoLoop::want_key() {
  resend_.keyframe_wanted = true;
  force_key_ = true;
  // Owing a keyframe always lifts the hold, so a key is never held back.
  hold_ = false;
}

void VideoLoop::stop_with(std::string_view text) {
  stop_text_ = std::string(text);
}

void VideoLoop::push_stream_event() {
  out_.push(OutItem::Frame{
      wire::Frame::event(wire::event_stream(format_.width, format_.height, format_.fps, format_.bitrate))});
}

MonoTime VideoLoop::next_grid_point(MonoTime now) const {
  auto since = session::elapsed(stream_start_, now);
  // The grid is anchored at stream_start_. For example, with a 500 ms grid, a step at 1.2 s gives
  // 1.0 + 0.5 = 1.5 s.
  auto offset = since - since % kRefreshGrid + std::chrono::nanoseconds(kRefreshGrid);
  // If the offset overflowed, or stream_start_ plus the offset would pass the clock's maximum, the
  // next point is just one grid step from now.
  if (offset < since || MonoTime::max() - stream_start_ < offset) return now + kRefreshGrid;
  return stream_start_ + offset;
}

ScreenGeometry VideoLoop::geometry() const {
  return geometry_of(last_monitor_, format_);
}

std::optional<ScreenGeometry> VideoLoop::take_geometry() {
  // Returns staged geometry only once after each change.
  if (!geometry_pending_) return std::nullopt;
  geometry_pending_ = false;
  return pending_geometry_;
}

void VideoLoop::ask_key_frame() {
  want_key();
}

void VideoLoop::set_hold(bool on) {
  // A hold is granted only while no keyframe is owed.
  hold_ = on && !force_key_ && !resend_.keyframe_wanted;
}

}  // namespace hoplark::host
