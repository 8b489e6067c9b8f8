/*
 * Builds the GPU stage that turns a captured desktop image into the picture that is sent on, with
 * the pointer drawn over it. `ComposePipeline::create` compiles the embedded HLSL, then makes the
 * shaders and the fixed sampler, rasterizer, constant buffer and blend states. `set_desktop_image`
 * and `set_pointer_image` keep private texture copies. `compose` binds the pipeline to a BGRA
 * render target, draws up to three four-vertex quads through `draw` and `draw_quad`, then unbinds
 * so other stages can read the target. `compose` fails until `set_desktop_image` has succeeded at
 * least once.
 */
#include "capture/win/compose_pipeline.h"

#include <d3dcompiler.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/win/handles.h"

namespace hoplark::host {

namespace {

// Vertex id bits pick the corner: id 0 is top-left, 1 top-right, 2 bottom-left, 3 bottom-right,
// which makes a triangle strip. `rect` holds left, top, right and bottom in clip space, `top_uv`
// the top-left (xy) and top-right (zw) texture coordinates, and `bottom_uv` the same for the
// bottom corners. For example, id 3 gives right = bottom = 1, so the position is (rect.z, rect.w)
// and the coordinate is bottom_uv.zw.
constexpr char kShaderSource[] = R"(
cbuffer Quad : register(b0) {
  float4 rect;
  float4 top_uv;
  float4 bottom_uv;
};
Texture2D picture : register(t0);
SamplerState nearest : register(s0);
struct Corner {
  float4 pos : SV_Position;
  float2 uv : TEXCOORD0;
};
// Each weight is 0 or 1, so a corner's values come through exactly; written
// without the ternary operator, which some shader compilers lack.
Corner vs_main(uint id : SV_VertexID) {
  float right = (float)(id & 1);
  float bottom = (float)((id >> 1) & 1);
  Corner c;
  c.pos = float4(rect.x * (1 - right) + rect.z * right, rect.y * (1 - bottom) + rect.w * bottom, 0, 1);
  float4 row = top_uv * (1 - bottom) + bottom_uv * bottom;
  c.uv = row.xy * (1 - right) + row.zw * right;
  return c;
}
float4 ps_copy(Corner c) : SV_Target {
  return picture.Sample(nearest, c.uv);
}
float4 ps_invert(Corner c) : SV_Target {
  float m = picture.Sample(nearest, c.uv).r;
  return float4(m, m, m, m);
}
)";

// Strictness rejects deprecated syntax. Level 3 is the compiler's strongest optimisation.
constexpr UINT kCompileFlags = D3DCOMPILE_ENABLE_STRICTNESS | D3DCOMPILE_OPTIMIZATION_LEVEL3;

// Wraps a failed Windows call as the error value of any `StepResult`.
std::unexpected<CaptureStepError> call_failed(std::string_view step, HRESULT hr) {
  return std::unexpected(CaptureStepError::call(step, hr));
}

// For a call that reported success but returned no object.
std::unexpected<CaptureStepError> gave_nothing(std::string_view step) {
  return std::unexpected(CaptureStepError::gave_nothing(step));
}

// The shader compiler, only ever from the system folder: a DLL of that name
// beside the program or in the working folder is never loaded.
class Compiler {
 public:
  // The Compiler is built before `GetProcAddress`, so its destructor frees the module if the entry
  // point is missing.
  static StepResult<Compiler> load() {
    HMODULE module = LoadLibraryExW(L"d3dcompiler_47.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr)
      return call_failed("LoadLibraryExW(d3dcompiler_47.dll)", static_cast<HRESULT>(win::last_hresult()));
    Compiler c(module);
    c.compile_ = reinterpret_cast<pD3DCompile>(reinterpret_cast<void*>(GetProcAddress(module, "D3DCompile")));
    if (c.compile_ == nullptr)
      return call_failed("GetProcAddress(D3DCompile)", static_cast<HRESULT>(win::last_hresult()));
    return c;
  }
  // Nulls the source's handle so only one destructor calls `FreeLibrary`.
  Compiler(Compiler&& o) noexcept : module_(std::exchange(o.module_, nullptr)), compile_(o.compile_) {}
  Compiler& operator=(Compiler&&) = delete;
  ~Compiler() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // The pointer is only usable while this object still holds the module.
  pD3DCompile compile() const { return compile_; }

 private:
  explicit Compiler(HMODULE module) : module_(module) {}
  HMODULE module_ = nullptr;
  pD3DCompile compile_ = nullptr;
};

// Any value outside the enum falls through to `D3D11_BLEND_ZERO`.
D3D11_BLEND blend_of(BlendFactor f) {
  switch (f) {
    case BlendFactor::Zero:
      return D3D11_BLEND_ZERO;
    case BlendFactor::One:
      return D3D11_BLEND_ONE;
    case BlendFactor::InvSrcAlpha:
      return D3D11_BLEND_INV_SRC_ALPHA;
    case BlendFactor::InvSrcColor:
      return D3D11_BLEND_INV_SRC_COLOR;
    case BlendFactor::InvDestColor:
      return D3D11_BLEND_INV_DEST_COLOR;
  }
  return D3D11_BLEND_ZERO;
}

// The compiler's message: its bytes as UTF-8 (invalid sequences replaced),
// surrounding white space trimmed.
std::string compiler_message(ID3DBlob* errors) {
  // No error blob, as on success, yields an empty message.
  if (errors == nullptr) return {};
  std::string_view raw(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
  // The first call only measures the UTF-16 length. A result of 0 leaves `wide` empty, so the
  // second call has nothing to fill.
  std::wstring wide(
      static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0)),
      L'\0');
  MultiByteToWideChar(CP_UTF8, 0, raw.data(), static_cast<int>(raw.size()), wide.data(), static_cast<int>(wide.size()));
  std::string text = win::utf8_of_lossy(wide);
  auto first = text.find_first_not_of(" \t\r\n\v\f");
  // Returns here if the text is all white space. Otherwise a non-blank character exists, so `last`
  // below is found and is at least `first`.
  if (first == std::string::npos) return {};
  // The compiler ends its message with a NUL; it counts as white space here.
  auto last = text.find_last_not_of(std::string_view(" \t\r\n\v\f\0", 7));
  // For "  bad token\n\0": first = 2, last = 10, giving "bad token".
  return text.substr(first, last - first + 1);
}

// `compiler` must outlive the call, because its function pointer is used here. The bytecode is
// copied into a vector, so the result does not depend on the blobs or the DLL afterwards.
StepResult<std::vector<std::uint8_t>> compile_with(const Compiler& compiler, const char* entry, const char* target) {
  ComPtr<ID3DBlob> code;
  ComPtr<ID3DBlob> errors;
  // `sizeof - 1` leaves out the array's terminating NUL, so only the source text is compiled.
  HRESULT hr = compiler.compile()(kShaderSource, sizeof(kShaderSource) - 1, "hoplark-compose.hlsl", nullptr, nullptr,
                                  entry, target, kCompileFlags, 0, &code, &errors);
  // A success code without bytecode is also treated as failure. The code printed is then 0.
  if (FAILED(hr) || !code) {
    return std::unexpected(CaptureStepError::text(
        fmt::format("D3DCompile failed ({}): {}", hresult_text(FAILED(hr) ? hr : 0), compiler_message(errors.Get()))));
  }
  const auto* bytes = static_cast<const std::uint8_t*>(code->GetBufferPointer());
  return std::vector<std::uint8_t>(bytes, bytes + code->GetBufferSize());
}

}  // namespace

// Loads and frees the compiler DLL on every call. `create` loads it once for all three entry
// points instead.
StepResult<std::vector<std::uint8_t>> compile_compose_shader(const char* entry, const char* target) {
  auto compiler = Compiler::load();
  if (!compiler) return std::unexpected(compiler.error());
  return compile_with(*compiler, entry, target);
}

// The struct starts zeroed, so CPU access flags and misc flags stay 0.
D3D11_TEXTURE2D_DESC plain_texture_desc(std::uint32_t width, std::uint32_t height, DXGI_FORMAT format,
                                        D3D11_USAGE usage, UINT bind) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Usage = usage;
  desc.BindFlags = bind;
  return desc;
}

// Immutable usage needs initial data, so a null `data` falls back to default usage. Such a texture
// has undefined content until something is copied into it. On a failure part way through, whatever
// was already created is released with `out`.
StepResult<ShaderTexture> make_shader_texture(ID3D11Device* device, std::uint32_t width, std::uint32_t height,
                                              DXGI_FORMAT format, const void* data, std::uint32_t pitch) {
  auto desc = plain_texture_desc(width, height, format, data != nullptr ? D3D11_USAGE_IMMUTABLE : D3D11_USAGE_DEFAULT,
                                 D3D11_BIND_SHADER_RESOURCE);
  // The slice pitch is unused for a 2D texture, hence 0.
  D3D11_SUBRESOURCE_DATA initial{data, pitch, 0};
  ShaderTexture out{{}, {}, width, height};
  HRESULT hr = device->CreateTexture2D(&desc, data != nullptr ? &initial : nullptr, &out.texture);
  if (FAILED(hr)) return call_failed("CreateTexture2D", hr);
  if (!out.texture) return gave_nothing("CreateTexture2D");
  hr = device->CreateShaderResourceView(out.texture.Get(), nullptr, &out.view);
  if (FAILED(hr)) return call_failed("CreateShaderResourceView", hr);
  if (!out.view) return gave_nothing("CreateShaderResourceView");
  return out;
}

// Colour and alpha use the same additive equation: result = src·source + dest·destination. Only
// render target 0 is described, because independent blending is off.
StepResult<ComPtr<ID3D11BlendState>> ComposePipeline::make_blend_state(BlendFactor source, BlendFactor destination,
                                                                       BlendFactor source_alpha,
                                                                       BlendFactor destination_alpha) {
  D3D11_BLEND_DESC desc{};
  desc.AlphaToCoverageEnable = FALSE;
  desc.IndependentBlendEnable = FALSE;
  auto& rt = desc.RenderTarget[0];
  rt.BlendEnable = TRUE;
  rt.SrcBlend = blend_of(source);
  rt.DestBlend = blend_of(destination);
  rt.BlendOp = D3D11_BLEND_OP_ADD;
  rt.SrcBlendAlpha = blend_of(source_alpha);
  rt.DestBlendAlpha = blend_of(destination_alpha);
  rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
  rt.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
  ComPtr<ID3D11BlendState> state;
  HRESULT hr = device_->CreateBlendState(&desc, &state);
  if (FAILED(hr)) return call_failed("CreateBlendState", hr);
  if (!state) return gave_nothing("CreateBlendState");
  return state;
}

// The constructor is private, so this is the only way to get a pipeline. Any failing step returns
// before `p` is handed out.
StepResult<ComposePipeline> ComposePipeline::create(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context) {
  ComposePipeline p;
  p.device_ = std::move(device);
  p.context_ = std::move(context);
  // Bytecode in the order vertex shader, copy pixel shader, invert pixel shader. Index 1 and index
  // 2 below depend on this order.
  std::vector<std::uint8_t> code[3];
  {
    // Scoped so the compiler DLL is freed as soon as all three entry points are compiled.
    auto compiler = Compiler::load();
    if (!compiler) return std::unexpected(compiler.error());
    const std::pair<const char*, const char*> entries[] = {
        {"vs_main", "vs_4_0"}, {"ps_copy", "ps_4_0"}, {"ps_invert", "ps_4_0"}};
    for (int i = 0; i < 3; ++i) {
      auto compiled = compile_with(*compiler, entries[i].first, entries[i].second);
      if (!compiled) return std::unexpected(compiled.error());
      code[i] = std::move(*compiled);
    }
  }
  HRESULT hr = p.device_->CreateVertexShader(code[0].data(), code[0].size(), nullptr, &p.vertex_shader_);
  if (FAILED(hr)) return call_failed("CreateVertexShader", hr);
  if (!p.vertex_shader_) return gave_nothing("CreateVertexShader");
  for (int i = 1; i < 3; ++i) {
    auto& shader = i == 1 ? p.copy_shader_ : p.invert_shader_;
    // `ReleaseAndGetAddressOf` lets one loop fill either pixel shader member through the
    // reference.
    hr = p.device_->CreatePixelShader(code[i].data(), code[i].size(), nullptr, shader.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return call_failed("CreatePixelShader", hr);
    if (!shader) return gave_nothing("CreatePixelShader");
  }

  D3D11_SAMPLER_DESC sampler{};
  // Point sampling with clamping gives exact texel copies when source and target sizes match. Edge
  // texels are repeated instead of wrapping around.
  sampler.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
  sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler.MipLODBias = 0;
  sampler.MaxAnisotropy = 1;
  sampler.ComparisonFunc = D3D11_COMPARISON_NEVER;
  sampler.MinLOD = 0;
  sampler.MaxLOD = FLT_MAX;
  hr = p.device_->CreateSamplerState(&sampler, &p.sampler_);
  if (FAILED(hr)) return call_failed("CreateSamplerState", hr);
  if (!p.sampler_) return gave_nothing("CreateSamplerState");

  D3D11_RASTERIZER_DESC raster{};
  raster.FillMode = D3D11_FILL_SOLID;
  // No culling, so the strip is drawn whichever way its corners wind once a rotation's coordinates
  // are applied.
  raster.CullMode = D3D11_CULL_NONE;
  raster.FrontCounterClockwise = FALSE;
  raster.DepthClipEnable = TRUE;
  hr = p.device_->CreateRasterizerState(&raster, &p.rasterizer_);
  if (FAILED(hr)) return call_failed("CreateRasterizerState", hr);
  if (!p.rasterizer_) return gave_nothing("CreateRasterizerState");

  D3D11_BUFFER_DESC buffer{};
  // 48 bytes hold the shader's three float4 values: rect, top_uv and bottom_uv.
  buffer.ByteWidth = 48;
  buffer.Usage = D3D11_USAGE_DYNAMIC;
  buffer.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  // Dynamic with CPU write, so `draw_quad` can refill it with `Map(WRITE_DISCARD)` before each
  // quad.
  buffer.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
  hr = p.device_->CreateBuffer(&buffer, nullptr, &p.constant_buffer_);
  if (FAILED(hr)) return call_failed("CreateBuffer", hr);
  if (!p.constant_buffer_) return gave_nothing("CreateBuffer");

  // The pointer's premultiplied colour over the desktop; the target's alpha stays.
  auto over = p.make_blend_state(BlendFactor::One, BlendFactor::InvSrcAlpha, BlendFactor::Zero, BlendFactor::One);
  if (!over) return std::unexpected(over.error());
  p.blend_over_ = std::move(*over);
  // Where the mask is 1 the target becomes 1 - target; where 0 it stays.
  auto invert =
      p.make_blend_state(BlendFactor::InvDestColor, BlendFactor::InvSrcColor, BlendFactor::Zero, BlendFactor::One);
  if (!invert) return std::unexpected(invert.error());
  p.blend_invert_ = std::move(*invert);
  return p;
}

StepResult<void> ComposePipeline::set_desktop_image(ID3D11Texture2D* texture) {
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  // Any other format is rejected before a copy is attempted, because the private copy is always
  // BGRA.
  if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM)
    return std::unexpected(CaptureStepError::text(
        fmt::format("the desktop image is in format {}, not BGRA", static_cast<std::uint32_t>(desc.Format))));
  // The copy texture is reused while the size stays the same. `CopyResource` needs source and
  // destination of equal size and a compatible format.
  if (!desktop_copy_ || desktop_copy_->width != desc.Width || desktop_copy_->height != desc.Height) {
    desktop_copy_.reset();
    auto made = make_shader_texture(device_.Get(), desc.Width, desc.Height, DXGI_FORMAT_B8G8R8A8_UNORM, nullptr, 0);
    if (!made) return std::unexpected(made.error());
    desktop_copy_ = std::move(*made);
  }
  // Later `compose` calls read only this copy, never the acquired texture itself.
  context_->CopyResource(desktop_copy_->texture.Get(), texture);
  return {};
}

StepResult<void> ComposePipeline::set_pointer_image(const PointerImage& image) {
  // Both textures are dropped first, so a failure below leaves no pointer image at all, never a
  // colour image without its mask.
  pointer_image_.reset();
  pointer_mask_.reset();
  auto colour = make_shader_texture(device_.Get(), image.width, image.height, DXGI_FORMAT_B8G8R8A8_UNORM,
                                    image.pixels.data(), image.width * 4);
  if (!colour) return std::unexpected(colour.error());
  std::optional<ShaderTexture> mask;
  if (image.has_mask()) {
    auto made = make_shader_texture(device_.Get(), image.width, image.height, DXGI_FORMAT_R8_UNORM,
                                    image.xor_mask.data(), image.width);
    if (!made) return std::unexpected(made.error());
    mask = std::move(*made);
  }
  // Assigned only after both textures were made.
  pointer_image_ = std::move(*colour);
  pointer_mask_ = std::move(mask);
  return {};
}

StepResult<void> ComposePipeline::draw_quad(const ClipRect& rect, const CornerUvs& uvs, ID3D11PixelShader* shader,
                                            ID3D11ShaderResourceView* view, ID3D11BlendState* blend) {
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // `WRITE_DISCARD` hands out fresh memory, so the constants of an earlier quad stay intact while
  // the GPU may still be reading them.
  HRESULT hr = context_->Map(constant_buffer_.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped);
  if (FAILED(hr)) return call_failed("Map", hr);
  auto constants = quad_constants(rect, uvs);
  std::memcpy(mapped.pData, constants.data(), sizeof(constants));
  context_->Unmap(constant_buffer_.Get(), 0);
  context_->PSSetShader(shader, nullptr, 0);
  context_->PSSetShaderResources(0, 1, &view);
  // A null blend state selects Direct3D's default, in which blending is off and the source
  // overwrites the target.
  context_->OMSetBlendState(blend, nullptr, 0xFFFFFFFF);
  // Four vertices generated from `SV_VertexID`, with no vertex buffer. `compose` has already set a
  // null input layout and the strip topology.
  context_->Draw(4, 0);
  return {};
}

StepResult<void> ComposePipeline::draw(const Target& target, std::uint32_t rotation, std::optional<PointerAt> pointer) {
  // The full clip-space square (left −1, top 1, right 1, bottom −1) covers the whole target, with
  // the rotation applied through the texture coordinates only. `compose` has already checked that
  // `desktop_copy_` is set.
  auto desktop =
      draw_quad({-1, 1, 1, -1}, corner_uvs(rotation), copy_shader_.Get(), desktop_copy_->view.Get(), nullptr);
  if (!desktop) return desktop;
  // With no position or no pointer image, the result is the desktop alone.
  if (!pointer || !pointer_image_) return {};
  auto rect =
      pointer_quad(target.width, target.height, pointer->x, pointer->y, pointer_image_->width, pointer_image_->height);
  auto colour = draw_quad(rect, kIdentityUvs, copy_shader_.Get(), pointer_image_->view.Get(), blend_over_.Get());
  // The invert pass runs only if the colour pass succeeded and the image has a mask. Both passes
  // use the same rectangle.
  if (!colour || !pointer_mask_) return colour;
  return draw_quad(rect, kIdentityUvs, invert_shader_.Get(), pointer_mask_->view.Get(), blend_invert_.Get());
}

// The returned texture belongs to `target_`. It stays the same object until a call with a
// different size replaces it.
StepResult<ComposedPicture> ComposePipeline::compose(std::uint32_t width, std::uint32_t height, std::uint32_t rotation,
                                                     std::optional<PointerAt> pointer) {
  if (!desktop_copy_) return std::unexpected(CaptureStepError::text("no desktop image yet"));
  // The target is recreated only when the requested size changes.
  if (!target_ || target_->width != width || target_->height != height) {
    target_.reset();
    auto desc = plain_texture_desc(width, height, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT,
                                   D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
    Target made;
    HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &made.texture);
    if (FAILED(hr)) return call_failed("CreateTexture2D", hr);
    if (!made.texture) return gave_nothing("CreateTexture2D");
    hr = device_->CreateRenderTargetView(made.texture.Get(), nullptr, &made.view);
    if (FAILED(hr)) return call_failed("CreateRenderTargetView", hr);
    if (!made.view) return gave_nothing("CreateRenderTargetView");
    // Pre-increment, so the first target gets number 1. A new number tells readers the texture
    // object has changed.
    made.number = ++targets_made_;
    made.width = width;
    made.height = height;
    target_ = std::move(made);
  }

  ID3D11RenderTargetView* view = target_->view.Get();
  // All pipeline state is bound on every call and is not assumed to remain from earlier calls.
  context_->OMSetRenderTargets(1, &view, nullptr);
  D3D11_VIEWPORT viewport{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
  context_->RSSetViewports(1, &viewport);
  context_->RSSetState(rasterizer_.Get());
  context_->IASetInputLayout(nullptr);
  context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  context_->VSSetShader(vertex_shader_.Get(), nullptr, 0);
  ID3D11Buffer* buffer = constant_buffer_.Get();
  context_->VSSetConstantBuffers(0, 1, &buffer);
  ID3D11SamplerState* sampler = sampler_.Get();
  context_->PSSetSamplers(0, 1, &sampler);

  auto drawn = draw(*target_, rotation, pointer);

  // Unbound whatever happened, so the converter and the encoder may read the target.
  context_->OMSetRenderTargets(0, nullptr, nullptr);
  ID3D11ShaderResourceView* no_view = nullptr;
  context_->PSSetShaderResources(0, 1, &no_view);
  context_->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
  // The draw error is returned only after unbinding, so a failed draw leaves nothing bound either.
  if (!drawn) return std::unexpected(drawn.error());
  return ComposedPicture{target_->texture.Get(), target_->number, target_->width, target_->height};
}

}  // namespace hoplark::host
