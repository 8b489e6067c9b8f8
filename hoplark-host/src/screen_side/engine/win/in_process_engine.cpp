/*
 * Builds the Windows standalone screen engine by handing new_screen_engine the log and this
 * platform's capture, encoder and input-sink openers.
 */
#include "engine/win/in_process_engine.h"

#include "capture/win/open_capture.h"
#include "encoding/win/open_encoder.h"
#include "input/win/open_input_sink.h"

namespace hoplark::host {

std::unique_ptr<ScreenEngine> new_in_process_screen_engine(LogSink log) {
  return new_screen_engine(std::move(log), &open_capture, &open_video_encoder, &open_input_sink);
}

}  // namespace hoplark::host
