/*
 * Splits an Annex B buffer into NAL units and rewrites them as one length-prefixed picture.
 * next_start_code finds each 00 00 01; split_annexb turns the gaps between start codes into views;
 * annexb_to_avcc walks those views, copies out the first SPS and PPS, drops delimiters and filler,
 * and writes every other unit behind a 4-byte length through put_length.
 */
#include "annexb.h"

#include <cstring>

namespace hoplark::video {

namespace {

// The offset of the next 00 00 01 at or after `from`, or the buffer's size.
std::size_t next_start_code(ByteView b, std::size_t from) {
  // Look for the 01 and check the two bytes before it: 01 is rare in coded
  // data, and memchr finds it fast.
  std::size_t at = from + 2;
  while (at < b.size()) {
    const void* hit = std::memchr(b.data() + at, 1, b.size() - at);
    if (hit == nullptr) return b.size();
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b.data());
    // at starts at from + 2 and only grows, so at − 2 never falls below from.
    if (b[at - 1] == 0 && b[at - 2] == 0) return at - 2;
    ++at;
  }
  return b.size();
}

void put_length(Bytes& out, std::size_t n) {
  // Writes the big-endian 4-byte length, most significant byte first.
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

}  // namespace

std::vector<ByteView> split_annexb(ByteView buffer) {
  std::vector<ByteView> units;
  std::size_t code = next_start_code(buffer, 0);
  while (code < buffer.size()) {
    std::size_t begin = code + 3;
    std::size_t next = next_start_code(buffer, begin);
    std::size_t end = next;
    while (end > begin && buffer[end - 1] == 0) --end;
    if (end > begin) units.push_back(buffer.subspan(begin, end - begin));
    code = next;
  }
  return units;
}

AvccPicture annexb_to_avcc(ByteView buffer) {
  AvccPicture out;
  out.data.reserve(buffer.size());
  for (ByteView unit : split_annexb(buffer)) {
    // The NAL unit type is the low 5 bits of the header byte.
    std::uint8_t type = unit[0] & 0x1F;
    switch (type) {
      case kNalSps:
        if (!out.sps && unit.size() < 65'536) out.sps.emplace(unit.begin(), unit.end());
        break;
      case kNalPps:
        if (!out.pps && unit.size() < 65'536) out.pps.emplace(unit.begin(), unit.end());
        break;
      case kNalDelimiter:
      case kNalFiller:
        break;
      default:
        // A unit too long for the 32-bit length field is dropped.
        if (unit.size() > 0xFFFF'FFFFull) break;
        put_length(out.data, unit.size());
        out.data.insert(out.data.end(), unit.begin(), unit.end());
        if (type == kNalIdrSlice) out.key = true;
        break;
    }
  }
  return out;
}

}  // namespace hoplark::video
