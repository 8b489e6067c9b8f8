#include "base/ed25519.h"

#include <cstddef>

#include <nettle/eddsa.h>

#include "base/bytes.h"

namespace hoplark {
namespace {

// How far below its caller nettle's key derivation may have used the stack:
// it uses under 4 KiB (hash state, digest, scalar and point scratch), and
// four times that leaves room for another build of it.
constexpr std::size_t kDerivationStack = 16 * 1024;

// Nettle expands the seed (its SHA-512, the scalar's half and the prefix) in
// its own frames and leaves those bytes behind when it returns. Called right
// after it, at the same depth, this frame lies over the stack nettle used and
// overwrites it. Not inlined, so the array really sits there; not
// instrumented, so an address sanitizer cannot move the array to a heap
// stand-in of the stack.
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread]] void wipe_released_stack() {
  volatile unsigned char area[kDerivationStack];
  for (std::size_t i = 0; i < kDerivationStack; ++i) area[i] = 0;
  // Keeps the stores from being taken for dead ones of a dying frame.
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
  Ed25519PublicKey pub{};
  ed25519_sha512_public_key(pub.data(), seed.data());
  wipe_released_stack();
  return pub;
}

std::string key_text(const Ed25519PublicKey& key) {
  return hex_lower(key);
}

}  // namespace hoplark
