// Golden pictures for the drawing tests: a drawn pixmap is compared with a
// PNG kept in the test program's golden folder (HOPLARK_LOOK_GOLDEN_DIR: the
// drawing kit's tests/golden/, the installer's tests/scene/golden/), within a
// small tolerance (the two builds may place an anti-aliased edge a little
// differently). A missing or different picture fails the test and leaves
// what was drawn in the build folder (HOPLARK_LOOK_OUTPUT_DIR); with
// HOPLARK_UPDATE_GOLDEN=1 in the environment the drawn picture becomes the
// golden one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "draw/raster.h"

namespace hoplark::look::look_testing {

// PNG bytes of an opaque or premultiplied pixmap (written as is).
std::string encode_png(const Pixmap& pixmap);
// The pixmap of a grey coverage mask: 0 white, 255 black, opaque.
Pixmap mask_picture(std::span<const std::uint8_t> coverage, int width, int height);

::testing::AssertionResult matches(const std::string& name, const Pixmap& drawn);

}  // namespace hoplark::look::look_testing
