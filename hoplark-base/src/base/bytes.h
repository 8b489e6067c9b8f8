// Small byte helpers: hexadecimal text and wiping memory that held a secret.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hoplark {

// Lower-case hexadecimal, two digits a byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// Reads hexadecimal text of either case; nullopt for odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

// Overwrites memory with zeros in a way the optimiser may not remove.
void secure_wipe(void* data, std::size_t size);
inline void secure_wipe(std::string& s) {
  secure_wipe(s.data(), s.size());
}

// Overwrites each block with zeros before it goes back to the heap, so that a
// container growing or dying leaves no copy of what it held behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// A vector whose storage is wiped before it is released, for anything that
// may hold typed text, a password or a pairing secret.
template <class T>
using WipingVector = std::vector<T, WipingAllocator<T>>;
// Bytes on their way from a phone's stream to a parsed message: any of them
// may belong to an unlock password or typed text.
using WipingBytes = WipingVector<std::uint8_t>;
// Received bytes compared with plain ones of the same content.
inline bool operator==(const WipingBytes& a, const std::vector<std::uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace hoplark
