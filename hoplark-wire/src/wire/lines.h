// Cutting the phone's byte stream into lines, and the wiping byte buffer that
// every line travels in: any phone line may carry an unlock password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace hoplark::wire {

namespace detail {
template <class T>
using WipingAllocator = hoplark::WipingAllocator<T>;
}  // namespace detail

using hoplark::WipingVector;

// An owned byte string whose storage is wiped before it is released (on drop,
// on growth, on assignment). Unlike std::string it never keeps bytes inline,
// so moving it leaves no copy behind in the source.
class WipedBytes {
 public:
  WipedBytes() = default;
  explicit WipedBytes(std::string_view bytes) { append(bytes); }
  // Takes a copy of `text` and wipes the source.
  static WipedBytes taking(std::string& text);

  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  std::span<const std::uint8_t> span() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  void append(std::string_view bytes);
  void push_back(char c) { bytes_.push_back(c); }
  // Drops the first `n` bytes; the bytes left behind past the new end are
  // zeroed at once.
  void erase_front(std::size_t n);
  // Zeros the bytes, keeping the storage for reuse.
  void clear();

  friend bool operator==(const WipedBytes& a, const WipedBytes& b) { return a.view() == b.view(); }

  // The vector itself, for writers that append to it directly.
  using Storage = std::vector<char, detail::WipingAllocator<char>>;
  Storage& storage() { return bytes_; }

 private:
  Storage bytes_;
};

// A secret read from a phone line on its way to where it is used: the unlock
// password to the keyboard, a hello's pairing secret to the pairing offer.
// Its bytes are zeroed when it is dropped, and it never reaches a log.
class SecretText {
 public:
  SecretText() = default;
  // Takes the text over; the source's bytes are wiped.
  explicit SecretText(std::string&& text) : bytes_(WipedBytes::taking(text)) {}
  explicit SecretText(std::string_view text) : bytes_(text) {}

  std::string_view view() const { return bytes_.view(); }

  friend bool operator==(const SecretText&, const SecretText&) = default;
  friend bool operator==(const SecretText& a, std::string_view b) { return a.view() == b; }

 private:
  WipedBytes bytes_;
};

// A phone line holds at most this many bytes, not counting its LF.
constexpr std::size_t kPhoneLineLimit = 65'536;

// Cuts one phone stream into LF-ended lines. Empty lines are skipped; a line
// (or an unfinished remainder) over the limit fails the stream, and the
// splitter is not used again afterwards.
class LineSplitter {
 public:
  std::expected<std::vector<WipedBytes>, std::string> push(std::span<const std::uint8_t> bytes);
  std::expected<std::vector<WipedBytes>, std::string> push(std::string_view bytes) {
    return push(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // The bytes of the unfinished line.
  std::string_view pending() const { return buffer_.view(); }

 private:
  WipedBytes buffer_;
};

}  // namespace hoplark::wire
