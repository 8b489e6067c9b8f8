// The capture's GPU pieces on a Direct3D 11 device of this machine (under
// Wine: wined3d on the virtual X server's OpenGL): the compose pipeline's
// pixels against the CPU reference compositor at every rotation, and the
// NV12 slots pictures are made into reaching the encoder as textures.
#include <gtest/gtest.h>

#include <d3d11.h>

#include <cstring>

#include "capture/win/compose_pipeline.h"
#include "capture/win/nv12_processor.h"
#include "compose/rotation.h"
#include "encoding/picture_input.h"

namespace hoplark::host {
namespace {

// A device of the default adapter, or the reason there is none.
std::expected<std::pair<ComPtr<ID3D11Device>, ComPtr<ID3D11DeviceContext>>, std::string> test_device() {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                                 0, D3D11_SDK_VERSION, &device, nullptr, &context);
  if (FAILED(hr)) return std::unexpected(CaptureStepError::call("D3D11CreateDevice", hr).text());
  return std::pair{device, context};
}

std::vector<std::uint8_t> read_back(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* texture) {
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ComPtr<ID3D11Texture2D> staging;
  if (FAILED(device->CreateTexture2D(&desc, nullptr, &staging))) return {};
  context->CopyResource(staging.Get(), texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) return {};
  std::vector<std::uint8_t> out(std::size_t{desc.Width} * desc.Height * 4);
  for (UINT y = 0; y < desc.Height; ++y)
    std::memcpy(&out[std::size_t{y} * desc.Width * 4],
                static_cast<const std::uint8_t*>(mapped.pData) + y * mapped.RowPitch, std::size_t{desc.Width} * 4);
  context->Unmap(staging.Get(), 0);
  return out;
}

TEST(WindowsComposeTest, PixelsMatchTheCpuReference) {
  auto made = test_device();
  ASSERT_TRUE(made) << "no Direct3D 11 device: " << made.error();
  auto [device, context] = *made;
  auto pipeline = ComposePipeline::create(device, context);
  ASSERT_TRUE(pipeline) << "the compose pipeline could not be made: " << pipeline.error().text();

  // A monochrome pointer: black, white, clear and inverting pixels.
  std::vector<std::uint8_t> shape(4 * 8, 0);
  shape[0] = 0b0011'0000;
  shape[16] = 0b0101'0000;
  for (int r = 1; r < 4; ++r) shape[r * 4] = 0xF0;
  auto pointer = pointer_image_from_shape({1, 8, 8, 4}, shape);
  ASSERT_TRUE(pointer && pointer->has_mask());
  ASSERT_TRUE(pipeline->set_pointer_image(*pointer));

  for (std::uint32_t rotation : {kRotationIdentity, kRotation90, kRotation180, kRotation270}) {
    bool turned = rotation == kRotation90 || rotation == kRotation270;
    const std::uint32_t tw = 13, th = 9;
    std::uint32_t sw = turned ? th : tw, sh = turned ? tw : th;
    std::vector<std::uint8_t> source(std::size_t{sw} * sh * 4);
    for (std::size_t i = 0; i < source.size(); i += 4) {
      source[i] = static_cast<std::uint8_t>(i * 7);
      source[i + 1] = static_cast<std::uint8_t>(i * 3 + 40);
      source[i + 2] = static_cast<std::uint8_t>(255 - i);
      source[i + 3] = 255;
    }
    auto image = make_shader_texture(device.Get(), sw, sh, DXGI_FORMAT_B8G8R8A8_UNORM, source.data(), sw * 4);
    ASSERT_TRUE(image) << image.error().text();
    ASSERT_TRUE(pipeline->set_desktop_image(image->texture.Get()));
    auto composed = pipeline->compose(tw, th, rotation, PointerAt{-1, 2});
    ASSERT_TRUE(composed) << composed.error().text();
    auto gpu = read_back(device.Get(), context.Get(), static_cast<ID3D11Texture2D*>(composed->texture));
    ASSERT_EQ(gpu.size(), std::size_t{tw} * th * 4);

    std::vector<std::uint8_t> cpu(gpu.size());
    BgraView target{cpu.data(), tw, th, std::size_t{tw} * 4};
    draw_upright({source.data(), sw, sh, std::size_t{sw} * 4}, rotation, target);
    draw_pointer(target, *pointer, -1, 2);
    EXPECT_EQ(gpu, cpu) << "rotation " << rotation;
  }
}

TEST(WindowsNv12SlotTest, ACapturePictureReachesTheEncoderAsItsSlotsTexture) {
  auto made = test_device();
  ASSERT_TRUE(made) << "no Direct3D 11 device: " << made.error();
  auto device = made->first;
  // The slot's texture as the converter makes it; a format the device may
  // lack for NV12 does not matter here, only which texture the encoder gets.
  auto slot = std::make_shared<Nv12Slot>();
  auto desc = plain_texture_desc(64, 32, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET);
  if (FAILED(device->CreateTexture2D(&desc, nullptr, &slot->nv12))) {
    desc = plain_texture_desc(64, 32, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET);
    ASSERT_TRUE(SUCCEEDED(device->CreateTexture2D(&desc, nullptr, &slot->nv12)));
  }
  Picture picture{slot, 64, 32};

  auto handed = picture_input(InputPath::Textures, picture, false);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(std::get<TextureInput>(*handed).texture, slot->nv12.Get());
  auto staged = picture_input(InputPath::SystemMemory, picture, true);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(std::get<StagedTextureInput>(*staged).texture, slot->nv12.Get());
}

}  // namespace
}  // namespace hoplark::host
