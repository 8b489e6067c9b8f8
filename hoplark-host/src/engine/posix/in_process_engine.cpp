/*
 * Builds the screen engine over a synthetic screen held in memory. The capture reads its pictures
 * from that screen and the input sink writes to the same screen. The encoder opener ignores the
 * capture's device and the encoder choice, and opens the two-argument encoder at the stream's
 * format.
 */
#include "engine/posix/in_process_engine.h"

#include "encoding/posix/openh264_encoder.h"

namespace hoplark::host {

CaptureOpener stand_in_capture_opener(std::shared_ptr<SyntheticScreen> screen, CaptureSleep sleep) {
  return [screen = std::move(screen), sleep = std::move(sleep)](const LogSink& log) {
    return open_capture(log, screen, sleep);
  };
}

EncoderOpener stand_in_encoder_opener() {
  // Pictures live in memory, so there is no device to share and no
  // hardware to prefer.
  return [](CaptureDevice, const StreamFormat& format, EncoderChoice, const LogSink& log) {
    return open_video_encoder(format, log);
  };
}

std::unique_ptr<ScreenEngine> new_in_process_screen_engine(LogSink log, const StandInScreen& stand_in,
                                                           std::shared_ptr<const Clock> clock) {
  return new_screen_engine(std::move(log), stand_in_capture_opener(stand_in.screen, stand_in.sleep),
                           stand_in_encoder_opener(), open_synthetic_input_sink(stand_in.screen, stand_in.record),
                           std::move(clock));
}

}  // namespace hoplark::host
