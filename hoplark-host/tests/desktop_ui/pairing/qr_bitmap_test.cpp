/*
 * Checks qr_bitmap, which turns a text into a square matrix of 0/1 modules. The matrix is the
 * smallest QR version that holds the text, framed by four light modules on every side, or side 0
 * with no modules when no version can hold it.
 */
#include "pairing/qr_bitmap.h"

#include <gtest/gtest.h>

#include <string>

namespace hoplark::host {
namespace {

TEST(QrBitmap, TheSymbolSitsInAQuietZoneOfFourModules) {
  // The three-byte literal keeps its embedded NUL, so a text that is not NUL-terminated is covered
  // too.
  for (const std::string& text : {std::string("hoplark"), std::string(300, 'x'), std::string("a\0b", 3)}) {
    const QrBitmap bitmap = qr_bitmap(text);
    ASSERT_GT(bitmap.side, 8) << text.size();
    ASSERT_EQ(bitmap.modules.size(), static_cast<std::size_t>(bitmap.side * bitmap.side));
    EXPECT_EQ((bitmap.side - 8 - 17) % 4, 0) << "a symbol side is 17 + 4 x version";
    for (int i = 0; i < bitmap.side; ++i) {
      for (int q = 0; q < 4; ++q) {
        EXPECT_FALSE(bitmap.dark(q, i));
        EXPECT_FALSE(bitmap.dark(bitmap.side - 1 - q, i));
        EXPECT_FALSE(bitmap.dark(i, q));
        EXPECT_FALSE(bitmap.dark(i, bitmap.side - 1 - q));
      }
    }
    // The finder pattern's corner starts right inside the quiet zone.
    EXPECT_TRUE(bitmap.dark(4, 4));
    for (auto m : bitmap.modules) EXPECT_LE(m, 1);
  }
}

TEST(QrBitmap, TheSmallestVersionThatHoldsTheText) {
  EXPECT_EQ(qr_bitmap("hoplark").side, 21 + 8);  // version 1
  // 2300 bytes need version 40, the largest, which is 177 modules wide.
  EXPECT_EQ(qr_bitmap(std::string(2300, 'z')).side, 177 + 8);
}

TEST(QrBitmap, ATextTooLongForAnyVersionGivesSideZero) {
  const QrBitmap bitmap = qr_bitmap(std::string(5000, 'z'));
  EXPECT_EQ(bitmap.side, 0);
  EXPECT_TRUE(bitmap.modules.empty());
}

}  // namespace
}  // namespace hoplark::host
