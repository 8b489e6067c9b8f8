/*
 * Splits Annex B H.264 into NAL units and converts them to the length-prefixed form, or joins
 * units back into Annex B. for_each_unit holds the start-code walk, shared by split_annexb and
 * annexb_to_avcc_into. annexb_to_avcc_into appends to a buffer the caller owns and returns the
 * parameter sets as views into the input, so that input must outlive them. annexb_to_avcc wraps it
 * and copies the sets so its result owns everything.
 */
#include "video/annexb.h"

#include <cstring>

#include "base/bytes.h"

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
    if (b[at - 1] == 0 && b[at - 2] == 0) return at - 2;
    ++at;
  }
  return b.size();
}

// Calls f with each non-empty unit between start codes, in order.
template <class F>
void for_each_unit(ByteView buffer, F&& f) {
  std::size_t code = next_start_code(buffer, 0);
  while (code < buffer.size()) {
    std::size_t begin = code + 3;
    std::size_t next = next_start_code(buffer, begin);
    std::size_t end = next;
    while (end > begin && buffer[end - 1] == 0) --end;
    if (end > begin) f(buffer.subspan(begin, end - begin));
    code = next;
  }
}

}  // namespace

std::vector<ByteView> split_annexb(ByteView buffer) {
  std::vector<ByteView> units;
  for_each_unit(buffer, [&](ByteView unit) { units.push_back(unit); });
  return units;
}

AvccAppended annexb_to_avcc_into(ByteView buffer, Bytes& data) {
  AvccAppended out;
  // Recording the size first lets appended count only this call's bytes and leaves what data
  // already held in place.
  std::size_t before = data.size();
  for_each_unit(buffer, [&](ByteView unit) {
    std::uint8_t type = unit[0] & 0x1F;
    switch (type) {
      case kNalSps:
        // The views point into buffer, not into data.
        if (!out.sps && unit.size() < 65'536) out.sps = unit;
        break;
      case kNalPps:
        if (!out.pps && unit.size() < 65'536) out.pps = unit;
        break;
      case kNalDelimiter:
      case kNalFiller:
        break;
      default:
        // A unit too long for the 32-bit length field is dropped.
        if (unit.size() > 0xFFFF'FFFFull) break;
        append_be32(data, static_cast<std::uint32_t>(unit.size()));
        data.insert(data.end(), unit.begin(), unit.end());
        if (type == kNalIdrSlice) out.key = true;
        break;
    }
  });
  out.appended = data.size() - before;
  return out;
}

AvccPicture annexb_to_avcc(ByteView buffer) {
  AvccPicture out;
  out.data.reserve(buffer.size());
  auto in = annexb_to_avcc_into(buffer, out.data);
  // Copying here lets the returned picture outlive buffer.
  if (in.sps) out.sps.emplace(in.sps->begin(), in.sps->end());
  if (in.pps) out.pps.emplace(in.pps->begin(), in.pps->end());
  out.key = in.key;
  return out;
}

Bytes join_annexb(std::span<const ByteView> units) {
  std::size_t size = 0;
  // Each unit needs 4 start-code bytes plus its own: two 2-byte units give 12.
  for (auto u : units) size += 4 + u.size();
  Bytes out;
  out.reserve(size);
  for (auto u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace hoplark::video
