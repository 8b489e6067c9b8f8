/*
 * Computes the keyed SipHash-2-4 of a byte span. The 16-byte key seeds four 64-bit words, and each
 * whole 8-byte block is mixed in as a little-endian word with two rounds. A last block carries the
 * leftover bytes and the length, and four finishing rounds fold the words into one value.
 */
#include "relay/siphash.h"

#include <algorithm>
#include <array>
#include <bit>

#include "base/bytes.h"

namespace hoplark::relay {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  // Each block is XORed into v3 before the rounds and into v0 after them.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash24(const SipKey& key, std::span<const std::uint8_t> data) {
  const std::uint64_t k0 = load_le64(key.data()), k1 = load_le64(key.data() + 8);
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // For 11 bytes, `whole` is 8: one block is absorbed here, and three bytes are left for the last
  // block.
  std::size_t whole = data.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) s.absorb(load_le64(data.data() + at));
  // The last block: the bytes left over, and the length's low byte on top.
  std::array<std::uint8_t, 8> last{};
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(whole), data.end(), last.begin());
  // Only the low byte of the length is kept, so lengths 3 and 259 set the same top byte.
  last[7] = static_cast<std::uint8_t>(data.size());
  s.absorb(load_le64(last.data()));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace hoplark::relay
