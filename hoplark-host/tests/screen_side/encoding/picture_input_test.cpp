// How the encoder reads a picture on each input path: the capture's NV12
// textures go to a texture-taking transform as they are and through the
// staging copy otherwise; rows in memory are copied; anything else is an
// encode error with its text.
#include <gtest/gtest.h>

#include <array>

#include "capture/nv12_converter.h"
#include "encoding/picture_input.h"
#include "host_testing/fake_capture_calls.h"

namespace hoplark::host {
namespace {

using host_testing::FakeNv12Surface;

struct RowsSurface final : Nv12MemorySurface {
  std::array<std::uint8_t, 24> bytes{};
  View nv12() const override { return {bytes.data(), bytes.size(), 4}; }
};

// A texture surface whose texture is gone (a slot that could not be made).
struct EmptyTextureSurface final : TexturePictureSurface {
  void* texture() const override { return nullptr; }
};

struct PlainSurface final : PictureSurface {};

enum class Read { Texture, Staged, Rows };

TEST(PictureInputTest, EachSurfaceOnEachPath) {
  auto textured = std::make_shared<FakeNv12Surface>(1);
  auto rows = std::make_shared<RowsSurface>();
  struct Case {
    const char* what;
    InputPath path;
    std::shared_ptr<const PictureSurface> surface;
    bool staging;
    std::variant<Read, std::string> expected;
  };
  const std::string no_texture = "a picture without a Direct3D 11 texture";
  const std::string unreadable = "a picture the encoder cannot read";
  const std::string no_way = "the encoder was not given a way to take pictures";
  const Case cases[] = {
      {"texture to a texture-taking transform", InputPath::Textures, textured, false, Read::Texture},
      {"texture with a staging texture too", InputPath::Textures, textured, true, Read::Texture},
      {"texture through system memory", InputPath::SystemMemory, textured, true, Read::Staged},
      {"texture through system memory without staging", InputPath::SystemMemory, textured, false, unreadable},
      {"rows through system memory", InputPath::SystemMemory, rows, false, Read::Rows},
      {"rows through system memory, staging unused", InputPath::SystemMemory, rows, true, Read::Rows},
      {"rows to a texture-taking transform", InputPath::Textures, rows, false, no_texture},
      {"a texture surface without its texture", InputPath::Textures, std::make_shared<EmptyTextureSurface>(), false,
       no_texture},
      {"a texture surface without its texture, staged", InputPath::SystemMemory,
       std::make_shared<EmptyTextureSurface>(), true, unreadable},
      {"a surface of no known kind", InputPath::SystemMemory, std::make_shared<PlainSurface>(), true, unreadable},
      {"no surface at all", InputPath::Textures, nullptr, false, no_texture},
      {"no input path", InputPath::None, textured, true, no_way},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto input = picture_input(c.path, Picture{c.surface, 4, 4}, c.staging);
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(input);
      EXPECT_EQ(input.error(), *text);
      continue;
    }
    ASSERT_TRUE(input) << input.error();
    switch (std::get<Read>(c.expected)) {
      case Read::Texture:
        ASSERT_TRUE(std::holds_alternative<TextureInput>(*input));
        EXPECT_EQ(std::get<TextureInput>(*input).texture, textured->texture());
        break;
      case Read::Staged:
        ASSERT_TRUE(std::holds_alternative<StagedTextureInput>(*input));
        EXPECT_EQ(std::get<StagedTextureInput>(*input).texture, textured->texture());
        break;
      case Read::Rows:
        ASSERT_TRUE(std::holds_alternative<MemoryInput>(*input));
        EXPECT_EQ(std::get<MemoryInput>(*input).rows.data, rows->bytes.data());
        EXPECT_EQ(std::get<MemoryInput>(*input).rows.pitch, 4u);
        break;
    }
  }
}

// The capture's converter and the encoder meet: each picture the converter
// makes reaches the transform as the texture of the slot it was made into,
// and that slot is not drawn into again while the encoder still holds the
// picture (an asynchronous transform keeps pictures until their output).
TEST(PictureInputTest, TheConvertersPicturesReachTheEncoderAsTheirSlotsTexture) {
  auto gpu = std::make_shared<host_testing::FakeGpu>();
  Nv12Converter converter(std::make_unique<host_testing::FakeProcessor>(gpu));
  converter.set_output_size(1280, 720);
  ComposedPicture composed{nullptr, 1, 1920, 1080};

  auto texture_of = [](const Picture& p) {
    auto input = picture_input(InputPath::Textures, p, false);
    EXPECT_TRUE(input) << input.error();
    return input ? std::get<TextureInput>(*input).texture : nullptr;
  };
  auto convert = [&] {
    auto p = converter.convert(composed);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : Picture{};
  };
  auto in_flight = convert();
  auto* first_texture = texture_of(in_flight);
  ASSERT_NE(first_texture, nullptr);
  EXPECT_EQ(first_texture, dynamic_cast<const TexturePictureSurface&>(*in_flight.surface).texture());

  // Still held by the encoder: the next picture is drawn into another texture.
  EXPECT_NE(texture_of(convert()), first_texture);
  // Once the encoder let go, the first slot's texture comes back.
  in_flight = {};
  EXPECT_EQ(texture_of(convert()), first_texture);
  EXPECT_EQ(gpu->surfaces_made, 2);
}

}  // namespace
}  // namespace hoplark::host
