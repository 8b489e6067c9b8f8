// Turns each desktop image into the picture the phone sees, on the GPU: the
// image copied into a texture of its own, drawn upright into a BGRA target
// the size of the monitor's desktop, and the pointer drawn over it with the
// inverted pixels of monochrome and masked pointers. Its shaders are
// compiled at run time from source carried in the program. Video thread only.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture/nv12_converter.h"
#include "capture/screen_capture.h"
#include "compose/pointer.h"
#include "compose/rotation.h"

namespace hoplark::host {

using Microsoft::WRL::ComPtr;

struct ShaderTexture {
  ComPtr<ID3D11Texture2D> texture;
  ComPtr<ID3D11ShaderResourceView> view;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One 2D texture: one mip level, one array slice, no multisampling, no CPU
// access, no flags.
D3D11_TEXTURE2D_DESC plain_texture_desc(std::uint32_t width, std::uint32_t height, DXGI_FORMAT format,
                                        D3D11_USAGE usage, UINT bind);

// One 2D texture a shader reads: immutable with `data` (rows `pitch` bytes
// apart) when given, else default usage and empty.
StepResult<ShaderTexture> make_shader_texture(ID3D11Device* device, std::uint32_t width, std::uint32_t height,
                                              DXGI_FORMAT format, const void* data, std::uint32_t pitch);

// The bytecode of one entry point of the compose shaders.
StepResult<std::vector<std::uint8_t>> compile_compose_shader(const char* entry, const char* target);

// The pipeline's names for the blend factors it uses.
enum class BlendFactor { Zero, One, InvSrcAlpha, InvSrcColor, InvDestColor };

class ComposePipeline {
 public:
  static StepResult<ComposePipeline> create(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context);

  // Copies the desktop image of the frame just acquired.
  StepResult<void> set_desktop_image(ID3D11Texture2D* texture);
  // Replaces the pointer's textures; on failure there are none.
  StepResult<void> set_pointer_image(const PointerImage& image);
  // Composes into the target: width x height is the monitor's desktop size,
  // rotation the duplication's, pointer the image's top-left corner.
  StepResult<ComposedPicture> compose(std::uint32_t width, std::uint32_t height, std::uint32_t rotation,
                                      std::optional<PointerAt> pointer);

 private:
  struct Target {
    ComPtr<ID3D11Texture2D> texture;
    ComPtr<ID3D11RenderTargetView> view;
    std::uint64_t number = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  ComposePipeline() = default;
  StepResult<void> draw_quad(const ClipRect& rect, const CornerUvs& uvs, ID3D11PixelShader* shader,
                             ID3D11ShaderResourceView* view, ID3D11BlendState* blend);
  StepResult<void> draw(const Target& target, std::uint32_t rotation, std::optional<PointerAt> pointer);
  StepResult<ComPtr<ID3D11BlendState>> make_blend_state(BlendFactor source, BlendFactor destination,
                                                        BlendFactor source_alpha, BlendFactor destination_alpha);

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11VertexShader> vertex_shader_;
  ComPtr<ID3D11PixelShader> copy_shader_;
  ComPtr<ID3D11PixelShader> invert_shader_;
  ComPtr<ID3D11SamplerState> sampler_;
  ComPtr<ID3D11RasterizerState> rasterizer_;
  ComPtr<ID3D11BlendState> blend_over_;
  ComPtr<ID3D11BlendState> blend_invert_;
  ComPtr<ID3D11Buffer> constant_buffer_;
  std::optional<ShaderTexture> desktop_copy_;
  std::optional<Target> target_;
  std::optional<ShaderTexture> pointer_image_;
  std::optional<ShaderTexture> pointer_mask_;
  std::uint64_t targets_made_ = 0;
};

}  // namespace hoplark::host
