#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nettle/sha2.h>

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

// How much of the stack just below the test the check reads: twice what the
// derivation may use and wipe, so a copy left deeper shows too.
constexpr std::size_t kStackScanned = 32 * 1024;
constexpr unsigned char kStackPaint = 0x5a;

// Fills the stack below the caller with a pattern, so that what the check
// reads afterwards comes from the derivation alone, and gives the top of the
// filled area. Neither this nor the copy below is instrumented: an address
// sanitizer may put an instrumented function's array in a heap stand-in of
// the stack.
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread]] std::uintptr_t paint_stack_below() {
  volatile unsigned char area[kStackScanned + 4096];
  for (std::size_t i = 0; i < sizeof area; ++i) area[i] = kStackPaint;
  return reinterpret_cast<std::uintptr_t>(&area[0]) + sizeof area;
}

// Copies the kStackScanned bytes below top into out. Called at the depth the
// painting was, it calls nothing while it reads, so no frame lands there.
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread]] void copy_released_stack(std::uintptr_t top,
                                                                                              unsigned char* out) {
  const auto* from = reinterpret_cast<const volatile unsigned char*>(top - kStackScanned);
  for (std::size_t i = 0; i < kStackScanned; ++i) out[i] = from[i];
}

// Eight-byte pieces of the seed and of its expansion (the SHA-512 of the
// seed: scalar half, clamped or not, and prefix), in byte order and as the
// hash keeps its 64-bit words.
std::vector<std::pair<std::string, std::vector<unsigned char>>> secret_pieces(const Ed25519Seed& seed) {
  std::vector<unsigned char> digest(SHA512_DIGEST_SIZE);
  sha512_ctx hash;
  sha512_init(&hash);
  sha512_update(&hash, seed.size(), seed.data());
  sha512_digest(&hash, digest.size(), digest.data());
  std::vector<unsigned char> clamped(digest.begin(), digest.begin() + 32);
  clamped[0] &= 248;
  clamped[31] = static_cast<unsigned char>((clamped[31] & 127) | 64);

  std::vector<std::pair<std::string, std::vector<unsigned char>>> pieces;
  auto add = [&](const std::string& what, const unsigned char* bytes) {
    std::vector<unsigned char> piece(bytes, bytes + 8);
    pieces.emplace_back(what, piece);
    pieces.emplace_back(what + " swapped", std::vector<unsigned char>(piece.rbegin(), piece.rend()));
  };
  for (std::size_t i = 0; i < 4; ++i) add("seed word " + std::to_string(i), seed.data() + 8 * i);
  for (std::size_t i = 0; i < 8; ++i) add("expansion word " + std::to_string(i), digest.data() + 8 * i);
  add("clamped scalar word 0", clamped.data());
  add("clamped scalar word 3", clamped.data() + 24);
  return pieces;
}

// Every key's public half, the endpoint id among them, comes from this
// derivation.
TEST(IdentityTest, ThePublicKeyLeavesNoCopyOfTheSeedOrItsExpansionOnTheStack) {
  // On the heap, so that only the derivation can put these bytes on the stack.
  auto seed = std::make_unique<Ed25519Seed>();
  for (std::size_t i = 0; i < seed->size(); ++i) (*seed)[i] = static_cast<std::uint8_t>(7 * i + 3);
  const auto pieces = secret_pieces(*seed);
  std::vector<unsigned char> released(kStackScanned);
  Ed25519PublicKey key{};

  const auto top = paint_stack_below();
  key = ed25519_public_key(*seed);
  copy_released_stack(top, released.data());

  EXPECT_NE(key, Ed25519PublicKey{});
  std::size_t untouched = 0;
  while (untouched < kStackScanned && released[untouched] == kStackPaint) ++untouched;
  EXPECT_LT(untouched, kStackScanned) << "nothing ran in the area read: the check would prove nothing";
  for (const auto& [what, piece] : pieces) {
    for (std::size_t at = 0; at + piece.size() <= released.size(); ++at) {
      if (std::memcmp(released.data() + at, piece.data(), piece.size()) == 0) {
        ADD_FAILURE() << what << " left " << kStackScanned - at << " bytes below the caller";
      }
    }
  }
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
