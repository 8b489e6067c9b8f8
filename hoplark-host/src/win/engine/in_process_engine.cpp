/*
 * Builds a screen engine that runs in this process from the Windows capture, encoder and input
 * openers.
 */
#include "win/engine/in_process_engine.h"

#include "win/capture/open_capture.h"
#include "win/encoder/open_encoder.h"
#include "win/input/open_input_sink.h"

namespace hoplark::host {

std::unique_ptr<ScreenEngine> new_in_process_screen_engine(LogSink log) {
  return new_screen_engine(std::move(log), &open_capture, &open_video_encoder, &open_input_sink);
}

}  // namespace hoplark::host
