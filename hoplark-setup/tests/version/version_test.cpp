/*
 * Tests Version::parse on accepted and refused texts, then ordering, to_string and parsing
 * to_string's own output back.
 */
#include <gtest/gtest.h>

#include "version/version.h"

namespace hoplark::setup {
namespace {

TEST(VersionTest, Parses) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  };
  // Accepted: surrounding ASCII, no-break and ideographic spaces, one leading plus, leading zeros
  // and a dropped fourth part up to 65535. The first two parts must fit 0..255 and the third
  // 0..65535; empty parts, bare signs, a minus, inner spaces, wrong part counts and an invalid
  // UTF-8 byte are refused.
  const Case cases[] = {
      {"0.4.3", Version{0, 4, 3}},
      {"  0.4.3\t\n", Version{0, 4, 3}},
      {"\xc2\xa0"
       "0.4.3\xe3\x80\x80",
       Version{0, 4, 3}},  // no-break and ideographic spaces
      {"0.4.3.0", Version{0, 4, 3}},
      {"0.4.3.65535", Version{0, 4, 3}},
      {"+1.2.3", Version{1, 2, 3}},
      {"255.255.65535", Version{255, 255, 65535}},
      {"007.08.0009", Version{7, 8, 9}},
      {"0.4", std::nullopt},
      {"0.4.3.0.1", std::nullopt},
      {"0.4.3.65536", std::nullopt},
      {"1.256.0", std::nullopt},
      {"256.0.0", std::nullopt},
      {"0.4.65536", std::nullopt},
      {"0.4.99999999999999999999", std::nullopt},
      {"0.4.x", std::nullopt},
      {"0.4.3.", std::nullopt},
      {".0.4.3", std::nullopt},
      {"0..4.3", std::nullopt},
      {"0.4.+", std::nullopt},
      {"0.4.-3", std::nullopt},
      {"0.4.++3", std::nullopt},
      {"0. 4.3", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0.4.3\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Version::parse(c.text), c.want) << '"' << c.text << '"';
}

TEST(VersionTest, ComparesAndPrints) {
  // Comparison goes field by field, so a larger earlier part wins whatever follows: 0.4.65535 is
  // below 0.5.0.
  EXPECT_LT((Version{0, 4, 2}), (Version{0, 4, 3}));
  EXPECT_LT((Version{0, 4, 65535}), (Version{0, 5, 0}));
  EXPECT_LT((Version{0, 255, 0}), (Version{1, 0, 0}));
  EXPECT_EQ((Version{0, 4, 3}).to_string(), "0.4.3");
  EXPECT_EQ((Version{255, 255, 65535}).to_string(), "255.255.65535");
  EXPECT_EQ(Version::parse(Version{12, 0, 300}.to_string()), (Version{12, 0, 300}));
}

}  // namespace
}  // namespace hoplark::setup
