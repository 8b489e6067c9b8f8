// The standalone host's screen engine on Linux: the synthetic screen's
// capture, OpenH264, and the input stand-in that moves the same screen's
// pointer, so what the phone does shows up in what it sees.
#pragma once

#include <memory>

#include "capture/posix/synthetic_capture.h"
#include "engine/screen_engine.h"
#include "input/posix/synthetic_input_sink.h"

namespace hoplark::host {

struct StandInScreen {
  std::shared_ptr<SyntheticScreen> screen;
  // What the input stand-in played.
  std::shared_ptr<InputRecord> record = std::make_shared<InputRecord>();
  // How the capture waits for the next picture; empty sleeps for real.
  CaptureSleep sleep;
};

CaptureOpener stand_in_capture_opener(std::shared_ptr<SyntheticScreen> screen, CaptureSleep sleep = {});
EncoderOpener stand_in_encoder_opener();

std::unique_ptr<ScreenEngine> new_in_process_screen_engine(
    LogSink log, const StandInScreen& stand_in, std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

}  // namespace hoplark::host
