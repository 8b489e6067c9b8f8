// The tray icon's pictures against the golden PNGs kept in data/, and the QR
// bitmap read back by an independent reader (zbarimg). A picture that differs
// is written to the build folder; with HOPLARK_UPDATE_GOLDEN=1 the drawn
// pictures become the golden ones.
#include <png.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base_testing/build_paths.h"
#include "pairing/qr_bitmap.h"
#include "windowing/tray_picture.h"

namespace hoplark::host {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so a fresh output folder works. A row stride of 0 lets libpng
// take the stride from the width and format. Returns whether the write succeeded.
bool write_png(const fs::path& path, std::uint32_t width, std::uint32_t height, std::uint32_t format,
               const std::vector<std::uint8_t>& pixels) {
  fs::create_directories(path.parent_path());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  return png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) != 0;
}

// Returns nullopt for a missing file, a picture that is not side by side, or a failed decode, so
// the caller treats all three as a difference.
std::optional<std::vector<std::uint8_t>> read_rgba(const fs::path& path, std::uint32_t side) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // Setting the format after begin_read makes libpng convert whatever the file stores into 8-bit
  // RGBA.
  image.format = PNG_FORMAT_RGBA;
  if (image.width != side || image.height != side) {
    // finish_read is never called on this path, so the image is freed here.
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  return pixels;
}

TEST(TrayIconPictures, MatchTheGoldenFiles) {
  // Only the exact text "1" turns updating on.
  const bool update =
      std::getenv("HOPLARK_UPDATE_GOLDEN") != nullptr && std::string(std::getenv("HOPLARK_UPDATE_GOLDEN")) == "1";
  // Sixteen pictures: four sizes, each light and dark, each idle and connected.
  for (std::uint32_t size : {16u, 20u, 24u, 32u}) {
    for (bool light : {true, false}) {
      for (bool connected : {false, true}) {
        const std::string name = "tray-icon-" + std::to_string(size) + (light ? "-light" : "-dark") +
                                 (connected ? "-connected" : "-idle") + ".png";
        const auto drawn = render_tray_icon(size, light, connected);
        const fs::path golden =
            fs::path(hoplark::base_testing::from_own_folder(HOPLARK_HOST_TEST_DATA)) / "tray" / name;
        if (update) {
          ASSERT_TRUE(write_png(golden, size, size, PNG_FORMAT_RGBA, drawn));
          // In update mode nothing is compared; the drawn picture simply becomes the golden one.
          continue;
        }
        const auto kept = read_rgba(golden, size);
        // A missing or wrongly sized golden file counts as a difference, and the drawn picture is
        // still written out to be inspected.
        if (!kept || *kept != drawn) {
          const fs::path out = fs::path(hoplark::base_testing::from_own_folder(HOPLARK_HOST_TEST_OUTPUT)) / name;
          write_png(out, size, size, PNG_FORMAT_RGBA, drawn);
          ADD_FAILURE() << name << " differs from " << golden << "; drawn: " << out;
        }
      }
    }
  }
}

std::string zbar_read(const fs::path& png) {
  // The path goes inside single quotes for the shell. --raw prints only the decoded text, and
  // stderr is thrown away.
  const std::string command = "zbarimg --nodbus --raw -q '" + png.string() + "' 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  // A failed popen returns text that no link equals, so the expectation fails and shows why.
  if (pipe == nullptr) return "(zbarimg did not start)";
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  // zbarimg ends its output with a newline, which is removed so the text compares equal to the
  // link.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(QrBitmapPicture, ReadsBackAsTheExactPairingLink) {
  const std::string links[] = {
      "hoplark://"
      "pair?k=7c1f0e3a9b2d4c5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6&s=0123456789abcdef0123456789abcdef"
      "&n=Ann%27s%20PC",
      "hoplark://pair?k=00&s=ffffffffffffffffffffffffffffffff&n=%E2%9C%93",
  };
  int index = 0;
  for (const auto& link : links) {
    const QrBitmap bitmap = qr_bitmap(link);
    ASSERT_GT(bitmap.side, 0);
    // Four pixels a module, dark on white, with the bitmap's own quiet zone only.
    constexpr int kScale = 4;
    // Each module becomes a 4 by 4 block of pixels. dark takes the row first, then the column.
    const auto side = static_cast<std::uint32_t>(bitmap.side * kScale);
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(side) * side);
    for (std::uint32_t y = 0; y < side; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        // 0 for a dark module and 255 for a light one, one byte a pixel to match PNG_FORMAT_GRAY.
        grey[static_cast<std::size_t>(y) * side + x] = bitmap.dark(y / kScale, x / kScale) ? 0 : 255;
      }
    }
    const fs::path png = fs::path(hoplark::base_testing::from_own_folder(HOPLARK_HOST_TEST_OUTPUT)) /
                         ("qr-" + std::to_string(index++) + ".png");
    ASSERT_TRUE(write_png(png, side, side, PNG_FORMAT_GRAY, grey));
    // The decoded text must equal the link byte for byte, percent escapes included.
    EXPECT_EQ(zbar_read(png), link);
  }
}

}  // namespace
}  // namespace hoplark::host
