#include "base/ed25519.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

// GMP's memory functions: the real library's natively, nettle's mini-gmp in
// the static Windows build; this header picks the one nettle was built with.
#include <nettle/bignum.h>
#include <nettle/eddsa.h>

#include "base/bytes.h"

namespace hoplark {
namespace {

// How far below its caller nettle's key derivation or signing may have used
// the stack: under 4 KiB (hash state, digest, scalar and point pointers), and
// four times that leaves room for another build of it.
constexpr std::size_t kNettleStack = 16 * 1024;

// Nettle expands the seed (its SHA-512, the scalar's half and the prefix) in
// its own frames and leaves those bytes behind when it returns. Called right
// after it, at the same depth, this frame lies over the stack nettle used and
// overwrites it. Not inlined, so the array really sits there; not
// instrumented, so an address sanitizer cannot move the array to a heap
// stand-in of the stack.
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread]] void wipe_released_stack() {
  volatile unsigned char area[kNettleStack];
  for (std::size_t i = 0; i < kNettleStack; ++i) area[i] = 0;
  // Keeps the stores from being taken for dead ones of a dying frame.
  asm volatile("" : : "r"(area) : "memory");
}

// The clamped scalar, and the points and products made from it, live in
// scratch limbs that nettle takes from GMP's allocation functions and hands
// back through GMP's free function, which wipes nothing by default. (GnuTLS,
// once initialised, swaps in zeroing ones of its own natively, but it keeps
// whatever it finds already set and puts its predecessors back when it is
// deinitialised, so nothing here may lean on it.) These wrap whatever
// functions are set and zero every block, or the block a reallocation moves
// away from, before it goes back to the heap. Nettle always says how large
// its scratch is; mini-gmp's own integer code gives 0 for "unknown", and
// such a block goes to the wrapped function as it is.
using AllocFn = void* (*)(std::size_t);
using ReallocFn = void* (*)(void*, std::size_t, std::size_t);
using FreeFn = void (*)(void*, std::size_t);

std::atomic<AllocFn> g_alloc{nullptr};
std::atomic<ReallocFn> g_realloc{nullptr};
std::atomic<FreeFn> g_free{nullptr};

void wiping_free(void* block, std::size_t size) {
  if (block == nullptr) return;
  secure_wipe(block, size);
  g_free.load()(block, size);
}

void* wiping_realloc(void* block, std::size_t old_size, std::size_t new_size) {
  if (block == nullptr || old_size == 0) return g_realloc.load()(block, old_size, new_size);
  if (new_size == old_size) return block;
  if (new_size == 0) {
    wiping_free(block, old_size);
    return nullptr;
  }
  // The allocation function never answers null: GMP's own and mini-gmp's end
  // the process when memory runs out.
  void* moved = g_alloc.load()(new_size);
  std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
  wiping_free(block, old_size);
  return moved;
}

// Puts the wiping functions in place over whatever is set, unless they are
// already there. Checked before every use, since a library may set its own
// functions (or restore earlier ones) at any time.
void ensure_gmp_wipes_what_it_frees() {
  static std::mutex mutex;
  FreeFn now_free = nullptr;
  mp_get_memory_functions(nullptr, nullptr, &now_free);
  if (now_free == &wiping_free) return;
  std::lock_guard lock(mutex);
  AllocFn now_alloc = nullptr;
  ReallocFn now_realloc = nullptr;
  mp_get_memory_functions(&now_alloc, &now_realloc, &now_free);
  if (now_free == &wiping_free) return;
  // Every function set in this process takes its blocks from the C heap, so
  // a block allocated before the switch may be freed through the new
  // functions.
  g_alloc = now_alloc;
  g_realloc = now_realloc;
  g_free = now_free;
  mp_set_memory_functions(now_alloc, &wiping_realloc, &wiping_free);
}

}  // namespace

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
  ensure_gmp_wipes_what_it_frees();
  Ed25519PublicKey pub{};
  ed25519_sha512_public_key(pub.data(), seed.data());
  wipe_released_stack();
  return pub;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, const Ed25519PublicKey& public_key,
                              std::span<const std::uint8_t> message) {
  ensure_gmp_wipes_what_it_frees();
  Ed25519Signature signature{};
  ed25519_sha512_sign(public_key.data(), seed.data(), message.size(), message.data(), signature.data());
  wipe_released_stack();
  return signature;
}

std::string key_text(const Ed25519PublicKey& key) {
  return hex_lower(key);
}

}  // namespace hoplark
