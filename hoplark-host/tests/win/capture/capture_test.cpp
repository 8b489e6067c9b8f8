// The Windows capture where this machine can run it: under Wine the opener
// either fails with its step error or opens and keeps a stored error that
// the video loop restarts until it gives up with the engine sentence; and,
// where a Direct3D 11 device can be made, the compose pipeline's pixels
// against the CPU reference compositor.
#include <gtest/gtest.h>

#include <d3d11.h>

#include <cstring>
#include <iostream>

#include "compose/rotation.h"
#include "testing/core_fixture.h"
#include "testing/picture_fakes.h"
#include "video_loop/video_loop.h"
#include "win/capture/open_capture.h"
#include "win/compose/compose_pipeline.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

// Both openers are tried. Each must either fail with a non-empty step error, or feed a video loop
// that either stops with kEngineText or encodes at least one picture.
TEST(WindowsCaptureTest, TheOpenerFailsCleanlyOrTheLoopEndsWithTheEngineSentence) {
  testing::CoreLog log;
  for (bool follows : {false, true}) {
    auto opened = follows ? open_capture_following_input_desktop(log.sink()) : open_capture(log.sink());
    if (!opened) {
      // A step error names its step; nothing was left open.
      std::cout << "capture opener (follows input desktop: " << follows << ") failed: " << opened.error() << "\n";
      EXPECT_FALSE(opened.error().to_string().empty());
      continue;
    }
    std::cout << "capture opener (follows input desktop: " << follows << ") opened\n";
    auto source = std::make_shared<testing::FakeSource>();
    auto [queue, rx] = OutQueue::make();
    // The fake encoder records into source, which is how the else branch below counts encoded
    // pictures.
    auto loop = VideoLoop::open({std::move(*opened), std::make_unique<testing::FakeEncoder>(source)},
                                {1280, 30, 4'000'000}, queue, log.sink(), MonoTime(1000s));
    ASSERT_TRUE(loop) << loop.error();
    std::optional<std::string> text;
    auto at = MonoTime(1000s);
    // Simulated time advances from 1000 s in 50 ms steps until step returns a sentence or 1030 s
    // is reached, which is at most 600 steps.
    for (; !text && at < MonoTime(1030s); at += 50ms) text = loop->step(at, 0ms);
    if (text) {
      std::cout << "the video loop stopped after " << (at - MonoTime(1000s)) / 1ms << " ms: " << *text << "\n";
      EXPECT_EQ(*text, kEngineText);
    } else {
      std::cout << "the capture gave pictures: " << source->encoded.size() << " encoded\n";
      EXPECT_FALSE(source->encoded.empty());
    }
  }
  std::cout << log.all();
}

// A device of the default adapter, or the reason there is none.
std::expected<std::pair<ComPtr<ID3D11Device>, ComPtr<ID3D11DeviceContext>>, std::string> test_device() {
  // The hardware driver on the default adapter with BGRA support is requested, which matches the
  // B8G8R8A8 textures used below.
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                                 0, D3D11_SDK_VERSION, &device, nullptr, &context);
  // A failure becomes the step error's text, so the compose test can skip with that reason.
  if (FAILED(hr)) return std::unexpected(CaptureStepError::call("D3D11CreateDevice", hr).text());
  return std::pair{device, context};
}

// Copies the texture into a CPU-readable staging copy of the same size and format, maps it, and
// packs the rows tightly. It returns an empty vector if staging creation or mapping fails, which
// the size assertion in the caller then catches.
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
  // Four bytes per pixel with no padding; for 13×9 this is 468 bytes.
  std::vector<std::uint8_t> out(std::size_t{desc.Width} * desc.Height * 4);
  // RowPitch may be larger than Width*4, so rows are copied one by one from their pitched offsets.
  for (UINT y = 0; y < desc.Height; ++y)
    std::memcpy(&out[std::size_t{y} * desc.Width * 4],
                static_cast<const std::uint8_t*>(mapped.pData) + y * mapped.RowPitch, std::size_t{desc.Width} * 4);
  context->Unmap(staging.Get(), 0);
  return out;
}

// Skips rather than fails when no device or pipeline can be made, so machines without Direct3D 11
// still pass.
TEST(WindowsComposeTest, PixelsMatchTheCpuReference) {
  auto made = test_device();
  if (!made) GTEST_SKIP() << "no Direct3D 11 device: " << made.error();
  auto [device, context] = *made;
  auto pipeline = ComposePipeline::create(device, context);
  if (!pipeline) GTEST_SKIP() << "the compose pipeline could not be made: " << pipeline.error().text();

  // A monochrome pointer: black, white, clear and inverting pixels.
  std::vector<std::uint8_t> shape(4 * 8, 0);
  shape[0] = 0b0011'0000;
  shape[16] = 0b0101'0000;
  for (int r = 1; r < 4; ++r) shape[r * 4] = 0xF0;
  auto pointer = pointer_image_from_shape({1, 8, 8, 4}, shape);
  ASSERT_TRUE(pointer && pointer->has_mask());
  ASSERT_TRUE(pipeline->set_pointer_image(*pointer));

  for (std::uint32_t rotation : {kRotationIdentity, kRotation90, kRotation180, kRotation270}) {
    // For 90 and 270 degrees the source is stored with width and height swapped, so the composed
    // target is always 13×9.
    bool turned = rotation == kRotation90 || rotation == kRotation270;
    const std::uint32_t tw = 13, th = 9;
    std::uint32_t sw = turned ? th : tw, sh = turned ? tw : th;
    std::vector<std::uint8_t> source(std::size_t{sw} * sh * 4);
    // Byte values wrap modulo 256 into a pattern that varies from pixel to pixel, so a wrong
    // rotation or offset shows up in the comparison. Alpha is always 255.
    for (std::size_t i = 0; i < source.size(); i += 4) {
      source[i] = static_cast<std::uint8_t>(i * 7);
      source[i + 1] = static_cast<std::uint8_t>(i * 3 + 40);
      source[i + 2] = static_cast<std::uint8_t>(255 - i);
      source[i + 3] = 255;
    }
    auto image = make_shader_texture(device.Get(), sw, sh, DXGI_FORMAT_B8G8R8A8_UNORM, source.data(), sw * 4);
    ASSERT_TRUE(image) << image.error().text();
    ASSERT_TRUE(pipeline->set_desktop_image(image->texture.Get()));
    // The pointer at x = -1 lies partly off the left edge, so clipping is compared as well.
    auto composed = pipeline->compose(tw, th, rotation, PointerAt{-1, 2});
    ASSERT_TRUE(composed) << composed.error().text();
    auto gpu = read_back(device.Get(), context.Get(), static_cast<ID3D11Texture2D*>(composed->texture));
    ASSERT_EQ(gpu.size(), std::size_t{tw} * th * 4);

    std::vector<std::uint8_t> cpu(gpu.size());
    // The stride tw*4 matches read_back's packed rows, so the two vectors can be compared byte for
    // byte.
    BgraView target{cpu.data(), tw, th, std::size_t{tw} * 4};
    draw_upright({source.data(), sw, sh, std::size_t{sw} * 4}, rotation, target);
    draw_pointer(target, *pointer, -1, 2);
    EXPECT_EQ(gpu, cpu) << "rotation " << rotation;
  }
}

}  // namespace
}  // namespace hoplark::host
