// Copying a mapped NV12 picture, rows `pitch` bytes apart, into packed rows:
// odd sizes and pitches against a plain reference, and every refusal.
#include <gtest/gtest.h>

#include "encoding/transform.h"

namespace hoplark::host {
namespace {

// The packed picture as rows of luma then half as many (rounded up) of chroma.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& mapped, std::uint32_t pitch, std::uint32_t w,
                                    std::uint32_t h) {
  std::vector<std::uint8_t> out;
  std::uint32_t rows = h + (h + 1) / 2;
  for (std::uint32_t r = 0; r < rows; ++r)
    out.insert(out.end(), mapped.begin() + r * pitch, mapped.begin() + r * pitch + w);
  return out;
}

TEST(CopyNv12RowsTest, MatchesTheReferenceForOddSizesAndPitches) {
  struct Case {
    std::uint32_t w, h, pitch;
  };
  const Case cases[] = {{1, 1, 1}, {3, 5, 7}, {7, 3, 7}, {33, 17, 64}, {640, 361, 704}, {2, 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " pitch " << c.pitch);
    std::uint32_t rows = c.h + (c.h + 1) / 2;
    // The last row need not run to the full pitch.
    std::vector<std::uint8_t> mapped((rows - 1) * c.pitch + c.w);
    for (std::size_t i = 0; i < mapped.size(); ++i) mapped[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    auto size = nv12_picture_bytes(c.w, c.h);
    EXPECT_EQ(size, std::uint64_t{c.w} * rows);
    std::vector<std::uint8_t> packed(size, 0xEE);
    auto copied = copy_nv12_rows(mapped.data(), mapped.size(), c.pitch, c.w, c.h, packed.data(), packed.size());
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(packed, reference(mapped, c.pitch, c.w, c.h));
  }
}

TEST(CopyNv12RowsTest, RefusesWhatDoesNotFit) {
  std::vector<std::uint8_t> mapped(8 * 6, 1);
  std::vector<std::uint8_t> packed(6 * 6, 0);
  struct Case {
    std::size_t source, destination;
    std::uint32_t pitch, w, h;
    const char* text;
  };
  const Case cases[] = {
      {mapped.size(), packed.size(), 8, 0, 4, "an empty 0x4 picture"},
      {mapped.size(), packed.size(), 8, 6, 0, "an empty 6x0 picture"},
      {mapped.size(), packed.size(), 5, 6, 4, "a row pitch of 5 for a picture 6 wide"},
      {8 * 5 + 5, packed.size(), 8, 6, 4, "45 mapped bytes for a 6x4 picture 8 bytes a row"},
      {mapped.size(), 35, 8, 6, 4, "35 bytes for a 6x4 NV12 picture"},
      {mapped.size(), packed.size(), 8, 6, 5, "48 mapped bytes for a 6x5 picture 8 bytes a row"},
  };
  for (const auto& c : cases) {
    auto copied = copy_nv12_rows(mapped.data(), c.source, c.pitch, c.w, c.h, packed.data(), c.destination);
    ASSERT_FALSE(copied) << c.text;
    EXPECT_EQ(copied.error(), c.text);
  }
  EXPECT_TRUE(copy_nv12_rows(mapped.data(), 8 * 5 + 6, 8, 6, 4, packed.data(), packed.size()));
}

}  // namespace
}  // namespace hoplark::host
