/*
 * Checks a drawn pixmap against a golden PNG. matches encodes the drawing and, when
 * HOPLARK_UPDATE_GOLDEN is "1", stores it as the golden and passes. Otherwise it decodes the
 * golden and compares sizes, then counts pixels whose largest channel difference exceeds the
 * tolerance. Every failure writes the drawing to the output folder so it can be inspected.
 * encode_png and mask_picture turn pixmaps and coverage masks into pictures for these comparisons.
 */
#include "look_testing/golden.h"

#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base_testing/build_paths.h"
#include "base_testing/files.h"
#include "image/image.h"

namespace hoplark::look::look_testing {

namespace {

// Differences up to this much in a channel are taken as the same pixel; a few
// pixels may differ more (an edge pixel that moved), but not many.
constexpr int kChannelTolerance = 6;
// A share of all pixels: a 600 × 260 picture may have 312 pixels beyond the tolerance.
constexpr double kStrayShare = 0.002;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Creates the folder first, so a fresh build folder needs no setup.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

std::string encode_png(const Pixmap& pixmap) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pixmap.width());
  image.height = static_cast<png_uint_32>(pixmap.height());
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call, with no buffer, only asks libpng how many bytes it needs; the second writes
  // into a string of that size. Row stride 0 lets libpng derive packed RGBA rows from the width.
  // Either failure returns an empty string.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixmap.bytes().data(), 0, nullptr)) return {};
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixmap.bytes().data(), 0, nullptr)) return {};
  // size is updated to the bytes actually written.
  bytes.resize(size);
  return bytes;
}

Pixmap mask_picture(std::span<const std::uint8_t> coverage, int width, int height) {
  auto picture = Pixmap::make(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Coverage is inverted, so full ink is black and empty is white.
      const auto v = static_cast<std::uint8_t>(255 - coverage[static_cast<std::size_t>(y) * width + x]);
      std::uint8_t* p = picture->at(x, y);
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return std::move(*picture);
}

::testing::AssertionResult matches(const std::string& name, const Pixmap& drawn) {
  const std::filesystem::path golden_path =
      std::filesystem::path(hoplark::base_testing::from_own_folder(HOPLARK_LOOK_GOLDEN_DIR)) / (name + ".png");
  const std::filesystem::path drawn_path =
      std::filesystem::path(hoplark::base_testing::from_own_folder(HOPLARK_LOOK_OUTPUT_DIR)) / (name + ".png");
  const std::string png = encode_png(drawn);
  // The update check comes first, so with it set no comparison runs and the test always passes.
  if (const char* update = std::getenv("HOPLARK_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    write_file(golden_path, png);
    return ::testing::AssertionSuccess();
  }
  const auto golden = Image::decode(hoplark::base_testing::read_file_bytes(golden_path));
  // A missing or undecodable golden both land here.
  if (!golden) {
    write_file(drawn_path, png);
    return ::testing::AssertionFailure() << "no golden picture " << golden_path << "; drawn: " << drawn_path;
  }
  if (golden->width() != drawn.width() || golden->height() != drawn.height()) {
    write_file(drawn_path, png);
    return ::testing::AssertionFailure() << name << " is " << drawn.width() << "x" << drawn.height() << ", golden "
                                         << golden->width() << "x" << golden->height() << "; drawn: " << drawn_path;
  }
  std::size_t strays = 0;
  int worst = 0;
  const auto a = drawn.bytes(), b = golden->bytes();
  for (std::size_t i = 0; i < a.size(); i += 4) {
    int pixel = 0;
    // A pixel's difference is its largest over all four channels, alpha included.
    for (std::size_t c = 0; c < 4; ++c) pixel = std::max(pixel, std::abs(int{a[i + c]} - int{b[i + c]}));
    worst = std::max(worst, pixel);
    if (pixel > kChannelTolerance) ++strays;
  }
  // The count is truncated, so a small picture may allow no strays at all.
  const auto allowed = static_cast<std::size_t>(kStrayShare * static_cast<double>(a.size() / 4));
  if (strays > allowed) {
    write_file(drawn_path, png);
    return ::testing::AssertionFailure() << name << ": " << strays << " pixels differ by more than "
                                         << kChannelTolerance << " (at most " << allowed << " may), worst " << worst
                                         << "; drawn: " << drawn_path;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace hoplark::look::look_testing
