// The capture's calls into DXGI and Direct3D 11: opening the device on the
// adapter of the primary monitor, desktop duplication and its frames, and
// the compose pipeline on the same device. ScreenCapture holds the
// rules that decide when each call is made.
#pragma once

#include <d3d11.h>
#include <d3d11_4.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "capture/screen_capture.h"
#include "capture/win/compose_pipeline.h"

namespace hoplark::host {

class DxgiCaptureCalls final : public CaptureCalls {
 public:
  DxgiCaptureCalls(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context,
                   ComPtr<ID3D11Multithread> multithread, ComPtr<IDXGIOutput1> output, ComposePipeline compose);

  CaptureDevice device() const override { return {device_.Get()}; }
  std::optional<std::string> follow_input_desktop() override;
  std::optional<std::string> thread_desktop_name() override;
  std::expected<LockState, std::string> session_lock() override;
  StepResult<Duplicated> duplicate_output(std::vector<std::string>& notes, MonitorRect& monitor) override;
  void release_duplication() override;
  StepResult<FrameInfo> acquire_next_frame(std::uint32_t timeout_ms) override;
  StepResult<void> take_desktop_image() override;
  StepResult<PointerShape> read_pointer_shape(std::uint32_t size) override;
  StepResult<void> release_frame() override;
  StepResult<void> set_pointer_image(const PointerImage& image) override;
  void enter_device() override;
  void leave_device() override;
  StepResult<ComposedPicture> compose(std::uint32_t width, std::uint32_t height, std::uint32_t rotation,
                                      std::optional<PointerAt> pointer) override;

 private:
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11Multithread> multithread_;
  ComPtr<IDXGIOutput1> output_;
  ComposePipeline compose_;
  ComPtr<IDXGIOutputDuplication> duplication_;
  ComPtr<IDXGIResource> held_frame_;
};

// The device part of both capture openers: the adapter and output of the
// primary monitor, the device, the compose pipeline and the converter's GPU
// half. The capture it gives has no duplication yet. On failure the notes
// queued so far are written first.
StepResult<ScreenCapture::Opened> open_capture_device(const LogSink& log);

}  // namespace hoplark::host
