// The unit of the host-to-phone stream and of the helper pipe's helper-to-
// service direction: a kind byte, the payload length (32-bit big-endian) and
// the payload; and the 16-byte header ahead of every encoded picture. Both
// are written and read here, so each side of a stream reads what the other
// wrote with the same code.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace hoplark::wire {

using Bytes = std::vector<std::uint8_t>;

enum class FrameKind : std::uint8_t {
  Video = 1,    // a VideoHeader and one encoded picture
  Event = 2,    // one compact JSON value, in practice a host event
  Control = 3,  // compact JSON, on the helper pipe only
};

struct Frame {
  static constexpr std::size_t kHeaderSize = 5;

  // The frame's bytes. A payload of 4 GiB or more cannot be framed; no caller
  // passes one, so it is treated as a bug (std::length_error).
  static Bytes make(std::uint8_t kind, std::span<const std::uint8_t> payload);
  static Bytes make(FrameKind kind, std::span<const std::uint8_t> payload) {
    return make(static_cast<std::uint8_t>(kind), payload);
  }
  static Bytes make(FrameKind kind, std::string_view payload) {
    return make(kind, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  }
  // A kind-2 frame of the value written compactly.
  static Bytes event(const Json& value);
};

// What a stream's reader accepts: each stream has its own payload limit, and
// the helper pipe refuses kinds it does not know while the phone passes every
// kind on to whoever reads the frames.
struct FrameRules {
  std::size_t max_payload = 0xFFFF'FFFF;
  bool known_kinds_only = false;
};

// Why a frame's header was refused. Each caller words the refusal itself.
struct FrameFault {
  enum class Problem { UnknownKind, OverLimit };
  Problem problem = Problem::OverLimit;
  std::uint8_t kind = 0;
  std::uint32_t length = 0;
};

// A whole frame inside the reader's buffer; valid until the reader is pushed
// or popped.
struct FrameView {
  std::uint8_t kind = 0;
  std::span<const std::uint8_t> payload;
};

// Collects a stream's bytes and hands out whole frames in order. A frame's
// header is checked as soon as its 5 bytes are there, before its payload has
// come. The front frame stays until pop(), so a caller that cannot use it
// leaves it in place and gets the same answer if it asks again.
class FrameReader {
 public:
  explicit FrameReader(FrameRules rules) : rules_(rules) {}

  void push(std::span<const std::uint8_t> bytes);
  // The frame at the front; nullopt while it is incomplete; a fault when its
  // header breaks the rules (the stream is then unusable).
  std::expected<std::optional<FrameView>, FrameFault> front() const;
  // Drops the front frame, which front() has handed out whole.
  void pop();
  // Bytes received and not yet popped.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  FrameRules rules_;
  Bytes buffer_;
  std::size_t start_ = 0;
};

// The 16 big-endian bytes ahead of every encoded picture.
struct VideoHeader {
  static constexpr std::size_t kSize = 16;
  static constexpr std::uint16_t kFlagAlways = 0x0004;
  static constexpr std::uint16_t kFlagKey = 0x0002;

  std::uint32_t seq = 0;  // one more for each picture, wrapping
  std::uint32_t ms = 0;   // milliseconds since the stream began, modulo 2^32
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t reserved = 0;
  std::uint16_t flags = kFlagAlways;

  // A header filled the way the video loop fills it: sizes capped at 65,535.
  static VideoHeader for_picture(std::uint32_t seq, std::chrono::nanoseconds since_start, std::uint32_t width,
                                 std::uint32_t height, bool key);

  std::array<std::uint8_t, kSize> to_be() const;
  // Reads the header at the start of a picture's payload; nullopt when fewer
  // than 16 bytes came.
  static std::optional<VideoHeader> from_be(std::span<const std::uint8_t> payload);

  friend bool operator==(const VideoHeader&, const VideoHeader&) = default;
};

}  // namespace hoplark::wire
