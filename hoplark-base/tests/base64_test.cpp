#include <gtest/gtest.h>

#include <string_view>

#include "base/base64.h"

namespace hoplark {
namespace {

std::string encode(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    std::string_view in, out;
  };
  for (auto c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="},
                 Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(encode(c.in), c.out) << c.in;
  }
}

TEST(Base64Test, UsesPlusAndSlashAndEveryBitOfEachByte) {
  // 0xFB 0xFF 0xBF covers the last two alphabet letters; 0x00 0x10 0x83 walks
  // the six-bit groups 0, 1, 2, 3.
  const std::uint8_t high[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
  const std::uint8_t low[] = {0x00, 0x10, 0x83};
  EXPECT_EQ(base64_encode(low), "ABCD");
  const std::uint8_t avcc_start[] = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1};
  EXPECT_EQ(base64_encode(avcc_start), "AWQAH//h");
}

TEST(Base64Test, DecodesWhatItEncodesAndRefusesTheRest) {
  for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto back = base64_decode(encode(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), text);
  }
  EXPECT_EQ(base64_decode("+/+/"), (std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}));
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm 9", "Zm9v\n", "=Zm9"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace hoplark
