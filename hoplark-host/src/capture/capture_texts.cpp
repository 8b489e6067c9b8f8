/*
 * Turns what the Windows capture reads from DXGI and the monitor into choices and log text: which
 * output is primary, the DPI to keep, the names of feature levels and rotations, and the lines
 * logged on opening and duplicating. The functions are pure and share no state. dpi_text and
 * color_space_text feed output_line, feature_level_text feeds adapter_line, and rotation_name
 * feeds duplicating_line.
 */
#include "capture/capture_texts.h"

#include <algorithm>

#include <fmt/format.h>

#include "picture/step_error.h"

namespace hoplark::host {

// Returns the index of the first attached output whose rect starts at 0,0; later matches are
// ignored, and an empty span or no match gives nullopt.
std::optional<std::size_t> primary_output(std::span<const OutputPlace> outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].attached && outputs[i].rect.left == 0 && outputs[i].rect.top == 0) return i;
  }
  return std::nullopt;
}

DpiReading dpi_reading(std::int32_t code, std::uint32_t dpi_x) {
  // A negative code is a failed HRESULT: the reading falls back to kDefaultDpi, marked unknown,
  // with a note naming the code.
  if (code < 0)
    return {kDefaultDpi, false, fmt::format("GetDpiForMonitor gave {}: 96 dpi assumed", hresult_text(code))};
  if (dpi_x == 0) return {kDefaultDpi, false, "GetDpiForMonitor gave 0: 96 dpi assumed"};
  return {dpi_x, true, std::nullopt};
}

std::string dpi_text(const DpiReading& dpi) {
  if (!dpi.known) return "96 dpi assumed (Windows gave no DPI)";
  // Percent rounds to nearest: 144 dpi gives (14400 + 48) / 96 = 150, and 120 dpi gives 125;
  // widening to 64 bits keeps dpi * 100 from overflowing.
  return fmt::format("{} dpi ({} percent)", dpi.dpi, (std::uint64_t{dpi.dpi} * 100 + 48) / 96);
}

std::string color_space_text(const ColorSpaceReading& color) {
  if (!color.space) return fmt::format("HDR unknown ({})", color.reason);
  // Only kHdrColorSpace counts as HDR; any other value is reported as not HDR, with its number.
  if (*color.space == kHdrColorSpace) return fmt::format("HDR (color space {})", *color.space);
  return fmt::format("not HDR (color space {})", *color.space);
}

std::string feature_level_text(std::uint32_t level) {
  switch (level) {
    case 0xb100:
      return "11_1";
    case 0xb000:
      return "11_0";
    case 0xa100:
      return "10_1";
    case 0xa000:
      return "10_0";
    default:
      return fmt::format("0x{:x}", level);
  }
}

std::string adapter_line(std::string_view adapter, std::uint32_t vendor, std::uint32_t level) {
  return fmt::format("capture: adapter {} (vendor 0x{:04x}), feature level {}", adapter, vendor,
                     feature_level_text(level));
}

std::string output_line(std::string_view output, const DesktopRect& rect, const DpiReading& dpi,
                        const ColorSpaceReading& color) {
  return fmt::format("capture: output {}, desktop {}, {}, {}", output, desktop_rect_text(rect), dpi_text(dpi),
                     color_space_text(color));
}

std::string_view rotation_name(std::uint32_t rotation) {
  // Values outside 1 to 4 read as unspecified.
  switch (rotation) {
    case 1:
      return "none";
    case 2:
      return "90";
    case 3:
      return "180";
    case 4:
      return "270";
    default:
      return "unspecified";
  }
}

std::string duplicating_line(std::string_view api, std::uint32_t image_width, std::uint32_t image_height,
                             const MonitorRect& monitor, std::uint32_t rotation) {
  // Rotations 2 and 4 swap the monitor's sides: a 1920x1080 monitor at rotation 2 expects a
  // 1080x1920 image, and any other size adds the remark.
  bool turned = rotation == 2 || rotation == 4;
  std::uint32_t want_width = turned ? monitor.height : monitor.width;
  std::uint32_t want_height = turned ? monitor.width : monitor.height;
  std::string_view remark =
      image_width == want_width && image_height == want_height ? "" : " (not the desktop's size turned)";
  return fmt::format("capture: duplicating with {}, image {}x{}{}, rotation {}", api, image_width, image_height, remark,
                     rotation_name(rotation));
}

bool ends_duplication(std::int32_t code) {
  // Any other code, kDxgiDeviceRemoved included, gives false.
  return code == kEAccessDenied || code == kDxgiAccessLost || code == kDxgiSessionDisconnected;
}

std::uint32_t acquire_timeout_ms(std::chrono::nanoseconds wait) {
  // A wait of 2 s is capped to 50, a zero or negative wait gives 0, and 12.9 ms rounds down to 12.
  if (wait > std::chrono::milliseconds(kLongestAcquireMs)) return kLongestAcquireMs;
  if (wait <= std::chrono::nanoseconds(0)) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
}

std::string no_first_frame_text() {
  // The limit is kLongestAcquireMs times kFirstFrameAttempts: 50 × 4 = 200 ms.
  return fmt::format("no frame came within {} ms of DuplicateOutput", kLongestAcquireMs * kFirstFrameAttempts);
}

}  // namespace hoplark::host
