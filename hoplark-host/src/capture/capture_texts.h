// What the screen capture decides and says about the monitor it opens: the
// choice of the primary output, its geometry and DPI, the lines it logs when
// it opens and duplicates, and the failure codes it tells apart. Portable so
// that the Windows capture keeps only its calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/desktop_capture.h"
#include "picture/screen_geometry.h"
#include "sessions/sessions.h"

namespace hoplark::host {

inline constexpr std::int32_t kEAccessDenied = static_cast<std::int32_t>(0x80070005u);
inline constexpr std::int32_t kDxgiDeviceRemoved = static_cast<std::int32_t>(0x887A0005u);
inline constexpr std::int32_t kDxgiNotFound = static_cast<std::int32_t>(0x887A0002u);
inline constexpr std::int32_t kDxgiAccessLost = static_cast<std::int32_t>(0x887A0026u);
inline constexpr std::int32_t kDxgiWaitTimeout = static_cast<std::int32_t>(0x887A0027u);
inline constexpr std::int32_t kDxgiSessionDisconnected = static_cast<std::int32_t>(0x887A0028u);

// The DXGI colour space of an HDR (PQ, BT.2020) output.
inline constexpr std::uint32_t kHdrColorSpace = 12;
inline constexpr std::uint32_t kDefaultDpi = 96;
// AcquireNextFrame never waits longer than this.
inline constexpr std::uint32_t kLongestAcquireMs = 50;
// Attempts of kLongestAcquireMs each for the first frame of a duplication.
inline constexpr std::uint32_t kFirstFrameAttempts = 4;

inline constexpr std::string_view kNoPrimaryText = "no output is attached to the desktop at 0,0: no primary monitor";
inline constexpr std::string_view kPrimaryGoneText =
    "no output of the capture's graphics adapter is attached at 0,0: the primary monitor moved to another adapter, "
    "or is gone";

// One output as the adapters list it.
struct OutputPlace {
  bool attached = false;
  DesktopRect rect;
};

// The first output attached to the desktop with its top-left corner at 0,0.
std::optional<std::size_t> primary_output(std::span<const OutputPlace> outputs);

// The monitor's DPI as the capture keeps it, and the note when Windows gave
// none.
struct DpiReading {
  std::uint32_t dpi = kDefaultDpi;
  bool known = false;
  std::optional<std::string> note;
};

// From GetDpiForMonitor's answer: its code and the horizontal DPI.
DpiReading dpi_reading(std::int32_t code, std::uint32_t dpi_x);

// "{} dpi ({} percent)", or "96 dpi assumed (Windows gave no DPI)".
std::string dpi_text(const DpiReading& dpi);

// The output's colour space, or why it is not known.
struct ColorSpaceReading {
  std::optional<std::uint32_t> space;
  std::string reason;
};
std::string color_space_text(const ColorSpaceReading& color);

// "11_1" and the like, any other level in hexadecimal.
std::string feature_level_text(std::uint32_t level);

// "capture: adapter {} (vendor {}), feature level {}"
std::string adapter_line(std::string_view adapter, std::uint32_t vendor, std::uint32_t level);
// "capture: output {}, desktop {}, {}, {}"
std::string output_line(std::string_view output, const DesktopRect& rect, const DpiReading& dpi,
                        const ColorSpaceReading& color);

// "none", "90", "180", "270" or "unspecified".
std::string_view rotation_name(std::uint32_t rotation);

// "capture: duplicating with {}, image {}x{}{}, rotation {}"; the remark
// when the image is not the desktop's size turned by the rotation.
std::string duplicating_line(std::string_view api, std::uint32_t image_width, std::uint32_t image_height,
                             const MonitorRect& monitor, std::uint32_t rotation);

// Whether a failed DuplicateOutput1 ends the re-open instead of falling back
// to DuplicateOutput: the codes that say the desktop may not be read now.
bool ends_duplication(std::int32_t code);

// The milliseconds AcquireNextFrame waits for a pass that may wait `wait`:
// whole milliseconds rounded down, at most kLongestAcquireMs.
std::uint32_t acquire_timeout_ms(std::chrono::nanoseconds wait);

// "no frame came within {} ms of DuplicateOutput"
std::string no_first_frame_text();

}  // namespace hoplark::host
