/*
 * Writes and reads the framed byte stream. Frame::make lays out the kind byte, the big-endian
 * length and the payload. FrameReader appends incoming bytes to one buffer and keeps an offset to
 * the front frame, so pop() only moves the offset and push() compacts the buffer lazily. front()
 * checks each header against the stream's rules before its payload arrives. VideoHeader converts a
 * picture's 16-byte header to and from big-endian bytes.
 */
#include "wire/frame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/bytes.h"

namespace hoplark::wire {

Bytes Frame::make(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  // The length field holds 32 bits, so a larger payload could not be described in the header.
  if (payload.size() > 0xFFFF'FFFFull) throw std::length_error("a payload is under 4 GiB");
  Bytes out(kHeaderSize + payload.size());
  out[0] = kind;
  store_be32(out.data() + 1, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

Bytes Frame::event(const Json& value) {
  return make(FrameKind::Event, to_compact(value));
}

void FrameReader::push(std::span<const std::uint8_t> bytes) {
  // Drop what was popped before growing, so the buffer stays about one frame big.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<FrameView>, FrameFault> FrameReader::front() const {
  // Fewer than 5 bytes is simply incomplete, never a fault.
  if (pending() < Frame::kHeaderSize) return std::optional<FrameView>{};
  const std::uint8_t* head = buffer_.data() + start_;
  const std::uint8_t kind = head[0];
  const std::uint32_t length = load_be32(head + 1);
  const bool known =
      kind >= static_cast<std::uint8_t>(FrameKind::Video) && kind <= static_cast<std::uint8_t>(FrameKind::Control);
  // The kind is checked before the length, so a frame that breaks both rules is reported as
  // UnknownKind.
  if (rules_.known_kinds_only && !known) {
    return std::unexpected(FrameFault{FrameFault::Problem::UnknownKind, kind, length});
  }
  if (length > rules_.max_payload) return std::unexpected(FrameFault{FrameFault::Problem::OverLimit, kind, length});
  // The subtraction cannot wrap, because the first test ensured at least kHeaderSize bytes are
  // pending.
  if (pending() - Frame::kHeaderSize < length) return std::optional<FrameView>{};
  // The span points into buffer_, so the next push() may move or erase the bytes it refers to.
  return FrameView{kind, std::span(head + Frame::kHeaderSize, length)};
}

void FrameReader::pop() {
  auto whole = front();
  // front() is called again, so pop() throws on a fault or on a frame that is still incomplete
  // instead of skipping bytes.
  if (!whole || !*whole) throw std::logic_error("pop() without a whole frame at the front");
  start_ += Frame::kHeaderSize + (*whole)->payload.size();
}

VideoHeader VideoHeader::for_picture(std::uint32_t seq, std::chrono::nanoseconds since_start, std::uint32_t width,
                                     std::uint32_t height, bool key) {
  // Example: 3.2507 s splits into 3 s and 250 ms, giving 3250; anything below a millisecond is
  // dropped. The sum is formed in 64 bits and then cut to 32, which is the modulo 2^32 wrap.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_start);
  auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(since_start - whole);
  VideoHeader h;
  h.seq = seq;
  h.ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole.count()) * 1000u +
                                    static_cast<std::uint64_t>(rest.count()));
  // Example: a width of 70,000 is stored as 65,535.
  h.width = static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 65'535));
  h.height = static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 65'535));
  // kFlagAlways is set on every header; a key picture has flags 0x0006, any other 0x0004.
  h.flags = static_cast<std::uint16_t>(kFlagAlways | (key ? kFlagKey : 0));
  return h;
}

// Layout: seq at bytes 0 to 3, ms at 4 to 7, width at 8 and 9, height at 10 and 11, reserved at 12
// and 13, flags at 14 and 15.
std::array<std::uint8_t, VideoHeader::kSize> VideoHeader::to_be() const {
  std::array<std::uint8_t, kSize> out{};
  store_be32(out.data(), seq);
  store_be32(out.data() + 4, ms);
  store_be16(out.data() + 8, width);
  store_be16(out.data() + 10, height);
  store_be16(out.data() + 12, reserved);
  store_be16(out.data() + 14, flags);
  return out;
}

std::optional<VideoHeader> VideoHeader::from_be(std::span<const std::uint8_t> payload) {
  // Bytes past the first 16, which are the encoded picture, are ignored.
  if (payload.size() < kSize) return std::nullopt;
  const std::uint8_t* p = payload.data();
  VideoHeader h;
  h.seq = load_be32(p);
  h.ms = load_be32(p + 4);
  h.width = load_be16(p + 8);
  h.height = load_be16(p + 10);
  h.reserved = load_be16(p + 12);
  h.flags = load_be16(p + 14);
  return h;
}

}  // namespace hoplark::wire
