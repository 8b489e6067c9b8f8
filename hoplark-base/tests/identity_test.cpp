#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nettle/bignum.h>
#include <nettle/eddsa.h>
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
using Pieces = std::vector<std::pair<std::string, std::vector<unsigned char>>>;
Pieces secret_pieces(const Ed25519Seed& seed) {
  std::vector<unsigned char> digest(SHA512_DIGEST_SIZE);
  sha512_ctx hash;
  sha512_init(&hash);
  sha512_update(&hash, seed.size(), seed.data());
  sha512_digest(&hash, digest.size(), digest.data());
  std::vector<unsigned char> clamped(digest.begin(), digest.begin() + 32);
  clamped[0] &= 248;
  clamped[31] = static_cast<unsigned char>((clamped[31] & 127) | 64);

  Pieces pieces;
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

// The two computations that expand the seed: every key's public half (the
// endpoint id among them) and every signature (the address record, the relay
// proof).
struct Expansion {
  const char* name;
  void (*ours)(const Ed25519Seed& seed);
  // Nettle called bare, without our wipes.
  void (*bare)(const Ed25519Seed& seed);
};

const std::uint8_t kMessage[] = {'a', ' ', 's', 'i', 'g', 'n', 'e', 'd', ' ', 'r', 'e', 'c', 'o', 'r', 'd'};

const std::vector<Expansion>& expansions() {
  static const std::vector<Expansion> all = {
      {"the public key", [](const Ed25519Seed& seed) { (void)ed25519_public_key(seed); },
       [](const Ed25519Seed& seed) {
         std::uint8_t pub[ED25519_KEY_SIZE];
         ed25519_sha512_public_key(pub, seed.data());
       }},
      {"a signature", [](const Ed25519Seed& seed) { (void)ed25519_sign(seed, Ed25519PublicKey{}, kMessage); },
       [](const Ed25519Seed& seed) {
         std::uint8_t pub[ED25519_KEY_SIZE] = {};
         std::uint8_t signature[ED25519_SIGNATURE_SIZE];
         ed25519_sha512_sign(pub, seed.data(), sizeof kMessage, kMessage, signature);
       }},
  };
  return all;
}

std::unique_ptr<Ed25519Seed> test_seed() {
  // On the heap, so that only the computation can put these bytes on the
  // stack.
  auto seed = std::make_unique<Ed25519Seed>();
  for (std::size_t i = 0; i < seed->size(); ++i) (*seed)[i] = static_cast<std::uint8_t>(7 * i + 3);
  return seed;
}

// The pieces that `run` leaves in the stack below its caller, each with how
// far below it lies. The painting, the run and the copy happen at this one
// depth, so the copy reads what the run released and nothing older.
[[gnu::noinline]] std::vector<std::string> left_on_stack(void (*run)(const Ed25519Seed& seed), const Ed25519Seed& seed,
                                                         const Pieces& pieces) {
  std::vector<unsigned char> released(kStackScanned);
  const auto top = paint_stack_below();
  run(seed);
  copy_released_stack(top, released.data());

  std::size_t untouched = 0;
  while (untouched < kStackScanned && released[untouched] == kStackPaint) ++untouched;
  EXPECT_LT(untouched, kStackScanned) << "nothing ran in the area read: the check would prove nothing";
  std::vector<std::string> found;
  for (const auto& [what, piece] : pieces) {
    for (std::size_t at = 0; at + piece.size() <= released.size(); ++at) {
      if (std::memcmp(released.data() + at, piece.data(), piece.size()) == 0)
        found.push_back(what + " at " + std::to_string(kStackScanned - at) + " bytes below the caller");
    }
  }
  return found;
}

TEST(IdentityTest, ExpandingTheSeedLeavesNoCopyOfItOrItsExpansionOnTheStack) {
  auto seed = test_seed();
  const auto pieces = secret_pieces(*seed);
  for (const auto& expansion : expansions()) {
    SCOPED_TRACE(expansion.name);
    // Nettle alone leaves its expansion behind, and the scan finds it there:
    // the scan can see what it looks for.
    EXPECT_NE(left_on_stack(expansion.bare, *seed, pieces), std::vector<std::string>{})
        << "nettle left no piece where the scan reads: the check would prove nothing";
    EXPECT_EQ(left_on_stack(expansion.ours, *seed, pieces), std::vector<std::string>{});
  }
}

// GMP's memory functions as a program might set them, plain ones that wipe
// nothing, which look into every block they are handed back.
namespace heap_probe {
std::vector<std::pair<std::string, std::vector<unsigned char>>> g_pieces;
int g_released = 0;
std::vector<std::string> g_found;

void* allocate(std::size_t size) {
  return std::malloc(size);
}
void* reallocate(void* block, std::size_t, std::size_t size) {
  return std::realloc(block, size);
}
void release(void* block, std::size_t size) {
  ++g_released;
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (const auto& [what, piece] : g_pieces) {
    for (std::size_t at = 0; at + piece.size() <= size; ++at) {
      if (std::memcmp(bytes + at, piece.data(), piece.size()) == 0) g_found.push_back(what);
    }
  }
  std::free(block);
}
void set() {
  mp_set_memory_functions(&allocate, &reallocate, &release);
}
}  // namespace heap_probe

// Nettle keeps the clamped scalar, and what it makes of it, in scratch limbs
// that it takes from GMP's allocation functions and hands back to GMP's free
// function; whatever functions the program (or a library in it) has set,
// none of that may reach the heap unwiped.
TEST(IdentityTest, ExpandingTheSeedReleasesNoHeapBlockHoldingAPieceOfTheScalar) {
  void* (*saved_alloc)(std::size_t) = nullptr;
  void* (*saved_realloc)(void*, std::size_t, std::size_t) = nullptr;
  void (*saved_free)(void*, std::size_t) = nullptr;
  mp_get_memory_functions(&saved_alloc, &saved_realloc, &saved_free);
  auto seed = test_seed();
  heap_probe::g_pieces.clear();
  for (const auto& [what, piece] : secret_pieces(*seed)) {
    // The scalar's four words: its middle two are the expansion's own.
    for (const char* word : {"clamped scalar", "expansion word 1", "expansion word 2"}) {
      if (what.rfind(word, 0) == 0) heap_probe::g_pieces.emplace_back(what, piece);
    }
  }
  for (const auto& expansion : expansions()) {
    SCOPED_TRACE(expansion.name);
    heap_probe::set();
    heap_probe::g_found.clear();
    expansion.bare(*seed);
    EXPECT_FALSE(heap_probe::g_found.empty())
        << "nettle released no block holding the scalar: the check would prove nothing";

    heap_probe::set();
    heap_probe::g_released = 0;
    heap_probe::g_found.clear();
    expansion.ours(*seed);
    EXPECT_GT(heap_probe::g_released, 0) << "the scratch did not go through the functions set";
    EXPECT_EQ(heap_probe::g_found, std::vector<std::string>{});
  }
  mp_set_memory_functions(saved_alloc, saved_realloc, saved_free);
}

TEST(IdentityTest, SignaturesOfRfc8032TestVector) {
  // RFC 8032, section 7.1, TEST 2 (one-byte message).
  auto seed = parse_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  ASSERT_TRUE(seed);
  Ed25519Seed s{};
  std::copy(seed->begin(), seed->end(), s.begin());
  auto pub = ed25519_public_key(s);
  EXPECT_EQ(key_text(pub), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::uint8_t message[] = {0x72};
  EXPECT_EQ(hex_lower(ed25519_sign(s, pub, message)),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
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
