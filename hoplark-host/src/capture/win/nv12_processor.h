// The GPU's half of the NV12 conversion: the Direct3D 11 video processor that
// scales the composed BGRA picture and turns it into NV12, and the NV12
// textures pictures are made into. The rules (when to rebuild, which
// texture to reuse) are Nv12Converter's.
#pragma once

#include <d3d11_1.h>
#include <wrl/client.h>

#include <memory>

#include "capture/nv12_converter.h"

namespace hoplark::host {

// One NV12 picture in GPU memory, shared by the converter's pool and every
// picture made into it; the encoder reads its texture on the capture's device.
class Nv12Slot final : public TexturePictureSurface {
 public:
  void* texture() const override { return nv12.Get(); }

  Microsoft::WRL::ComPtr<ID3D11Texture2D> nv12;
  Microsoft::WRL::ComPtr<ID3D11VideoProcessorOutputView> view;
};

class D3dVideoProcessor final : public VideoProcessorPort {
 public:
  static StepResult<std::unique_ptr<D3dVideoProcessor>> create(ID3D11Device* device, ID3D11DeviceContext* context);

  StepResult<void> build(const ProcessorKey& key, const ComposedPicture& composed) override;
  void drop() override;
  StepResult<std::shared_ptr<TexturePictureSurface>> make_surface(std::uint32_t width, std::uint32_t height) override;
  StepResult<void> convert_into(TexturePictureSurface& surface) override;

 private:
  Microsoft::WRL::ComPtr<ID3D11Device> device_;
  Microsoft::WRL::ComPtr<ID3D11VideoDevice> video_device_;
  Microsoft::WRL::ComPtr<ID3D11VideoContext1> video_context_;
  Microsoft::WRL::ComPtr<ID3D11VideoProcessorEnumerator> enumerator_;
  Microsoft::WRL::ComPtr<ID3D11VideoProcessor> processor_;
  Microsoft::WRL::ComPtr<ID3D11VideoProcessorInputView> input_view_;
};

}  // namespace hoplark::host
