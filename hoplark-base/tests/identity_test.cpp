#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "base/random.h"

namespace hoplark {
namespace {

TEST(IdentityTest, PublicKeyOfRfc8032TestVector) {
  // RFC 8032, section 7.1, TEST 1.
  auto seed = parse_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(seed);
  Ed25519Seed s{};
  std::copy(seed->begin(), seed->end(), s.begin());
  EXPECT_EQ(key_text(ed25519_public_key(s)), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(IdentityTest, RandomBytesDifferAndFillEverything) {
  auto a = random_bytes<32>();
  auto b = random_bytes<32>();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  // A large request is served whole (the Windows path splits nothing here,
  // the Linux one may get short reads).
  std::vector<std::uint8_t> big(1 << 20, 0);
  ASSERT_TRUE(fill_random(big));
  std::size_t zeros = std::count(big.begin(), big.end(), 0);
  EXPECT_LT(zeros, big.size() / 128);  // about 1/256 expected
}

}  // namespace
}  // namespace hoplark
