// The Linux stand-in for desktop duplication: pictures of the synthetic
// screen, pointer drawn, converted to NV12 on the CPU. It never fails or
// locks; a real screen capture exists only in the Windows build.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/log.h"
#include "capture/desktop_capture.h"
#include "capture/posix/cpu_converter.h"
#include "synthetic_desktop/posix/synthetic_screen.h"

namespace hoplark::host {

// How the capture sleeps while nothing changes; tests pass one that moves
// their clock instead.
using CaptureSleep = std::function<void(std::chrono::nanoseconds)>;

class SyntheticCapture final : public DesktopCapture {
 public:
  SyntheticCapture(std::shared_ptr<SyntheticScreen> screen, CaptureSleep sleep);

  NextPicture next_picture(MonoTime now, std::chrono::nanoseconds wait) override;
  std::expected<void, CaptureError> restart(MonoTime now) override;
  void set_output_size(std::uint32_t width, std::uint32_t height) override;
  MonitorRect monitor() const override;
  std::optional<std::string> desktop_name() const override { return std::nullopt; }
  void next_due(std::optional<MonoTime> at) override { next_due_ = at; }

 private:
  std::uint64_t tick_at(MonoTime t) const;
  NextPicture make_picture(std::uint64_t tick, ScreenPoint pointer);

  std::shared_ptr<SyntheticScreen> screen_;
  CaptureSleep sleep_;
  std::vector<std::uint8_t> composed_;
  CpuNv12Converter converter_;
  std::optional<MonoTime> origin_;
  std::optional<std::uint64_t> last_tick_;
  std::optional<MonoTime> next_due_;
  ScreenPoint last_pointer_;
  std::uint32_t output_width_ = 0;
  std::uint32_t output_height_ = 0;
  bool dirty_ = true;
};

// The standalone host's capture opener on Linux: a capture of `screen`,
// which the input side moves the pointer on.
Result<std::unique_ptr<DesktopCapture>> open_capture(const LogSink& log, std::shared_ptr<SyntheticScreen> screen,
                                                     CaptureSleep sleep = {});

}  // namespace hoplark::host
