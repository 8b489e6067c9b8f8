#include "wire/frame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace hoplark::wire {

namespace {
void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}
void put_u16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}
}  // namespace

Bytes Frame::make(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  if (payload.size() > 0xFFFF'FFFFull) throw std::length_error("a payload is under 4 GiB");
  Bytes out(kHeaderSize + payload.size());
  out[0] = kind;
  put_u32(out.data() + 1, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

Bytes Frame::event(const Json& value) {
  return make(FrameKind::Event, to_compact(value));
}

VideoHeader VideoHeader::for_picture(std::uint32_t seq, std::chrono::nanoseconds since_start, std::uint32_t width,
                                     std::uint32_t height, bool key) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_start);
  auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(since_start - whole);
  VideoHeader h;
  h.seq = seq;
  h.ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole.count()) * 1000u +
                                    static_cast<std::uint64_t>(rest.count()));
  h.width = static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 65'535));
  h.height = static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 65'535));
  h.flags = static_cast<std::uint16_t>(kFlagAlways | (key ? kFlagKey : 0));
  return h;
}

std::array<std::uint8_t, VideoHeader::kSize> VideoHeader::to_be() const {
  std::array<std::uint8_t, kSize> out{};
  put_u32(out.data(), seq);
  put_u32(out.data() + 4, ms);
  put_u16(out.data() + 8, width);
  put_u16(out.data() + 10, height);
  put_u16(out.data() + 12, reserved);
  put_u16(out.data() + 14, flags);
  return out;
}

}  // namespace hoplark::wire
