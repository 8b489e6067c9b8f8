// The NV12 converter's cache and pool over a fake GPU: six pooled surfaces,
// reuse only of a surface no picture holds, and a rebuild whenever the
// composed texture or a size changes.
#include <gtest/gtest.h>

#include "capture/nv12_converter.h"
#include "host_testing/fake_capture_calls.h"

namespace hoplark::host {
namespace {

using host_testing::FakeGpu;
using host_testing::FakeProcessor;
using host_testing::surface_number;

struct ConverterTest : ::testing::Test {
  std::shared_ptr<FakeGpu> gpu = std::make_shared<FakeGpu>();
  Nv12Converter converter{std::make_unique<FakeProcessor>(gpu)};
  ComposedPicture composed{nullptr, 1, 1920, 1080};

  Picture convert() {
    auto p = converter.convert(composed);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : Picture{};
  }
};

TEST_F(ConverterTest, NothingBeforeAnOutputSize) {
  auto p = converter.convert(composed);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "no output size yet");
  EXPECT_TRUE(gpu->journal.empty());
}

TEST_F(ConverterTest, SixPooledSurfacesAndASeventhOfItsOwn) {
  converter.set_output_size(1280, 720);
  std::vector<Picture> held;
  for (int i = 0; i < 7; ++i) held.push_back(convert());
  EXPECT_EQ(gpu->surfaces_made, 7);
  EXPECT_EQ(converter.pooled(), 6u);
  EXPECT_EQ(gpu->count("build 1920x1080 to 1280x720"), 1);
  EXPECT_EQ(held[6].width, 1280u);
  std::weak_ptr<const PictureSurface> seventh = held[6].surface;
  held.pop_back();
  EXPECT_TRUE(seventh.expired());  // not pooled: freed with its picture

  // Every pooled surface is still held: the next picture gets a new one.
  auto eighth = convert();
  EXPECT_EQ(surface_number(eighth), 8);
  // A surface comes back only once no picture holds it.
  auto third = held[2];
  held.erase(held.begin() + 2);
  EXPECT_EQ(surface_number(convert()), 9);
  third = {};
  EXPECT_EQ(surface_number(convert()), 3);
  EXPECT_EQ(gpu->count("build 1920x1080 to 1280x720"), 1);
}

TEST_F(ConverterTest, SizesAndTexturesRebuildTheProcessorAndEmptyThePool) {
  converter.set_output_size(1280, 720);
  auto old = convert();
  converter.set_output_size(1280, 720);
  EXPECT_EQ(converter.pooled(), 1u);
  converter.set_output_size(640, 360);
  EXPECT_EQ(converter.pooled(), 0u);
  EXPECT_EQ(gpu->count("drop processor"), 1);
  auto next = convert();
  EXPECT_EQ(surface_number(next), 2);
  EXPECT_EQ(next.width, 640u);
  EXPECT_EQ(surface_number(old), 1);  // the old picture keeps its old-size surface
  EXPECT_EQ(old.width, 1280u);

  next = {};
  composed.number = 2;  // the compose pipeline made its target again, same size
  EXPECT_EQ(surface_number(convert()), 3);
  EXPECT_EQ(gpu->count("build 1920x1080 to 640x360"), 2);
  composed.width = 1280;
  convert();
  EXPECT_EQ(gpu->count("build 1280x1080 to 640x360"), 1);
  EXPECT_EQ(converter.pooled(), 1u);
}

TEST_F(ConverterTest, FailuresLeaveNoProcessorAndAreAnswered) {
  converter.set_output_size(1280, 720);
  gpu->builds.push_back(
      std::unexpected(CaptureStepError::text("the GPU's video processor cannot turn BGRA into NV12")));
  auto failed = converter.convert(composed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the GPU's video processor cannot turn BGRA into NV12");
  EXPECT_EQ(converter.pooled(), 0u);
  convert();
  EXPECT_EQ(gpu->count("build 1920x1080 to 1280x720"), 2);
  gpu->blits.push_back(std::unexpected(host_testing::call_error("VideoProcessorBlt", 0x887A0005)));
  auto blit = converter.convert(composed);
  ASSERT_FALSE(blit);
  EXPECT_EQ(blit.error().text(), "VideoProcessorBlt gave 0x887A0005 (DXGI_ERROR_DEVICE_REMOVED)");
}

}  // namespace
}  // namespace hoplark::host
