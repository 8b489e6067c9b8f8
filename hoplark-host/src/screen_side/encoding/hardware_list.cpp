/*
 * Picks the hardware encoders to try: those Windows lists for the adapter holding the pictures
 * when that list has any, else every hardware encoder.
 */
#include "encoding/hardware_list.h"

#include <fmt/format.h>

#include "picture/step_error.h"

namespace hoplark::host {

std::expected<std::vector<std::unique_ptr<HardwareCandidate>>, HResult> hardware_encoders_to_try(
    TransformSystem& system, const LogSink& log) {
  if (auto adapter = system.picture_adapter()) {
    auto own = system.hardware_encoders(adapter);
    if (own && !own->empty()) return own;
    // An empty list and a failed listing both fall back to the full list, and only the log line
    // tells them apart.
    log(own ? std::string("encoder: Windows lists no hardware H.264 encoder of the pictures' adapter: every "
                          "hardware encoder is tried")
            : fmt::format("encoder: {} for the pictures' adapter: every hardware encoder is tried",
                          gave_text("MFTEnum2", own.error())));
  }
  return system.hardware_encoders(std::nullopt);
}

}  // namespace hoplark::host
