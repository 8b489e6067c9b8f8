/*
 * Checks the buffer against width × height × 3, writes it with libpng's simplified interface to
 * the path plus ".part", then renames that over the path; on either failure the side file is
 * removed.
 */
#include "phone/png_file.h"

#include <cstring>
#include <system_error>

#include <png.h>

namespace hoplark::phone {

Result<void> write_png(const std::filesystem::path& path, std::span<const std::uint8_t> rgb, std::uint32_t width,
                       std::uint32_t height) {
  if (width == 0 || height == 0 || rgb.size() != std::size_t{width} * height * 3)
    return fail("a picture whose size does not match its bytes");
  // libpng's simplified interface keeps its error jumps inside itself.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  auto side = path;
  side += ".part";
  // A row stride of 0 lets libpng take each row as width × 3 packed bytes, the layout rgb_of
  // produces.
  if (png_image_write_to_file(&image, side.string().c_str(), 0, rgb.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    // The message is copied out before png_image_free releases the image.
    png_image_free(&image);
    std::error_code ignored;
    std::filesystem::remove(side, ignored);
    return fail("cannot write " + path.string(), Error(why));
  }
  std::error_code ec;
  std::filesystem::rename(side, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(side, ignored);
    return fail("cannot write " + path.string(), Error(ec.message()));
  }
  return {};
}

}  // namespace hoplark::phone
