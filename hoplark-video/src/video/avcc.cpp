/*
 * Builds the avcC record from one SPS and one PPS and reads such records and length-prefixed
 * chains back. For High-family profiles the record's last four bytes come from parsing the SPS:
 * sps_payload strips the header and emulation prevention bytes, then BitReader reads the
 * exp-Golomb fields. avcc_if_changed keeps the last record in the caller's optional and returns a
 * new one only when its bytes differ. The split functions return views into their input and reject
 * any buffer that does not end exactly where the format says.
 */
#include "video/avcc.h"

#include <algorithm>

#include "base/bytes.h"

namespace hoplark::video {

namespace {

// The record gets the chroma and bit-depth bytes only when the SPS profile byte is in this list.
constexpr std::uint8_t kHighProfiles[] = {44, 83, 86, 100, 110, 118, 122, 128, 134, 135, 138, 139, 244};

// Reads an RBSP most significant bit first.
class BitReader {
 public:
  // bit_ counts bits from the start of bytes; the offset is given in bytes.
  explicit BitReader(const Bytes& bytes, std::size_t byte_offset) : bytes_(bytes), bit_(byte_offset * 8) {}

  std::optional<std::uint32_t> bit() {
    if (bit_ >= bytes_.size() * 8) return std::nullopt;
    // Bits are read most significant first: bit_ 10 reads byte 1 shifted right by 5.
    std::uint32_t v = (bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1;
    ++bit_;
    return v;
  }

  // ue(v): the value must have fewer than 32 leading zeros and fit 32 bits.
  std::optional<std::uint32_t> exp_golomb() {
    int zeros = 0;
    for (;;) {
      auto b = bit();
      if (!b) return std::nullopt;
      if (*b == 1) break;
      // More than 31 leading zeros is rejected.
      if (++zeros > 31) return std::nullopt;
    }
    std::uint64_t rest = 0;
    for (int i = 0; i < zeros; ++i) {
      auto b = bit();
      if (!b) return std::nullopt;
      rest = (rest << 1) | *b;
    }
    // For bits 00111, zeros is 2 and rest is 3, so the value is 3 + 3 = 6.
    std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + rest;
    if (value > 0xFFFF'FFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }

 private:
  const Bytes& bytes_;
  std::size_t bit_;
};

// The SPS without its NAL header and without emulation prevention bytes.
Bytes sps_payload(ByteView sps) {
  Bytes out;
  // An SPS shorter than 2 bytes has no payload.
  if (sps.size() < 2) return out;
  out.reserve(sps.size() - 1);
  int zeros = 0;
  for (std::size_t i = 1; i < sps.size(); ++i) {
    std::uint8_t b = sps[i];
    // A 03 after two zeros is an emulation prevention byte: 00 00 03 01 reads as 00 00 01. The
    // zero count restarts after it.
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

struct ChromaInfo {
  std::uint32_t chroma_format_idc = 1;
  std::uint32_t bit_depth_luma_minus8 = 0;
  std::uint32_t bit_depth_chroma_minus8 = 0;
};

std::optional<ChromaInfo> read_chroma_info(ByteView sps) {
  Bytes rbsp = sps_payload(sps);
  // The first three payload bytes are profile_idc, the constraint flags and level_idc, so the bit
  // reader starts after them.
  if (rbsp.size() < 3) return std::nullopt;
  BitReader r(rbsp, 3);
  ChromaInfo info;
  if (!r.exp_golomb()) return std::nullopt;  // seq_parameter_set_id
  auto chroma = r.exp_golomb();
  if (!chroma) return std::nullopt;
  // chroma_format_idc 3 is followed by one flag bit; only a missing bit fails.
  if (*chroma == 3 && !r.bit()) return std::nullopt;  // separate_colour_plane_flag
  auto luma_depth = r.exp_golomb();
  if (!luma_depth) return std::nullopt;
  auto chroma_depth = r.exp_golomb();
  if (!chroma_depth) return std::nullopt;
  // Values above 255 are rejected.
  if (*chroma > 255 || *luma_depth > 255 || *chroma_depth > 255) return std::nullopt;
  info.chroma_format_idc = *chroma;
  info.bit_depth_luma_minus8 = *luma_depth;
  info.bit_depth_chroma_minus8 = *chroma_depth;
  return info;
}

}  // namespace

std::optional<Bytes> avcc_record(ByteView sps, ByteView pps) {
  if (sps.size() >= 65'536 || pps.size() >= 65'536) return std::nullopt;
  // Bytes past the end of a short SPS read as 0.
  auto at = [&sps](std::size_t i) -> std::uint8_t { return i < sps.size() ? sps[i] : 0; };
  std::uint8_t profile = at(1);
  Bytes out;
  out.reserve(11 + sps.size() + pps.size() + 4);
  // Version 1, then the profile, compatibility and level bytes copied from SPS bytes 1 to 3.
  out.push_back(1);
  out.push_back(profile);
  out.push_back(at(2));
  out.push_back(at(3));
  // 0xFF sets the reserved bits and a 4-byte length size; 0xE1 sets the reserved bits and a count
  // of one SPS.
  out.push_back(0xFF);
  out.push_back(0xE1);
  append_be16(out, static_cast<std::uint16_t>(sps.size()));
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);
  append_be16(out, static_cast<std::uint16_t>(pps.size()));
  out.insert(out.end(), pps.begin(), pps.end());
  if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) != std::end(kHighProfiles)) {
    // An SPS that cannot be parsed falls back to chroma_format_idc 1 and bit-depth offsets of 0.
    ChromaInfo info = read_chroma_info(sps).value_or(ChromaInfo{});
    out.push_back(static_cast<std::uint8_t>(0xFC | info.chroma_format_idc));
    out.push_back(static_cast<std::uint8_t>(0xF8 | info.bit_depth_luma_minus8));
    out.push_back(static_cast<std::uint8_t>(0xF8 | info.bit_depth_chroma_minus8));
    out.push_back(0x00);
  }
  return out;
}

std::optional<Bytes> avcc_if_changed(std::optional<Bytes>& last_sent, ByteView sps, ByteView pps) {
  auto record = avcc_record(sps, pps);
  if (!record) return std::nullopt;
  // When the bytes are equal, last_sent stays as it was.
  if (last_sent && *last_sent == *record) return std::nullopt;
  last_sent = *record;
  return record;
}

std::optional<std::vector<ByteView>> split_length_prefixed(ByteView buffer, std::size_t width) {
  if (buffer.empty() || (width != 2 && width != 4)) return std::nullopt;
  std::vector<ByteView> units;
  std::size_t at = 0;
  // The loop stops when fewer than width bytes remain; a buffer that ends that way gives nothing.
  while (buffer.size() - at >= width) {
    const std::size_t n = width == 2 ? load_be16(buffer.data() + at) : load_be32(buffer.data() + at);
    at += width;
    // 0x80 is the forbidden zero bit of the NAL header.
    if (n == 0 || n > buffer.size() - at || (buffer[at] & 0x80) != 0) return std::nullopt;
    units.push_back(buffer.subspan(at, n));
    at += n;
    // A chain is accepted only when its last unit ends exactly at the buffer's end.
    if (at == buffer.size()) return units;
  }
  return std::nullopt;
}

std::optional<std::vector<ByteView>> split_avcc_record(ByteView buffer) {
  // A record needs at least 7 bytes and version 1.
  if (buffer.size() <= 6 || buffer[0] != 1) return std::nullopt;
  std::vector<ByteView> sets;
  std::size_t at = 6;
  auto read_sets = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (buffer.size() - at < 2) return false;
      const std::size_t n = load_be16(buffer.data() + at);
      at += 2;
      if (n == 0 || n > buffer.size() - at) return false;
      sets.push_back(buffer.subspan(at, n));
      at += n;
    }
    return true;
  };
  // The low 5 bits of byte 5 count the sequence sets.
  if (!read_sets(buffer[5] & 0x1F)) return std::nullopt;
  if (at >= buffer.size()) return std::nullopt;
  std::size_t pps_count = buffer[at++];
  if (!read_sets(pps_count)) return std::nullopt;
  if (sets.empty()) return std::nullopt;
  // The record must end right after the last set, or exactly 4 bytes later.
  if (at != buffer.size() && at + 4 != buffer.size()) return std::nullopt;
  return sets;
}

}  // namespace hoplark::video
