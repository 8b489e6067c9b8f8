// H.264 in the Annex B form (NAL units behind start codes) turned into the
// form the phone wants: each unit behind its 4-byte length, with the
// parameter sets taken out to be sent apart.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hoplark::video {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// NAL unit types this code tells apart.
constexpr std::uint8_t kNalIdrSlice = 5;
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;
constexpr std::uint8_t kNalDelimiter = 9;
constexpr std::uint8_t kNalFiller = 12;

// The NAL units between the start codes 00 00 01, as views into `buffer`.
// Bytes before the first start code are no unit; trailing zeros are cut off
// each unit (the first zero of a 4-byte start code among them), and units
// left empty are dropped.
std::vector<ByteView> split_annexb(ByteView buffer);

struct AvccPicture {
  Bytes data;                // each kept unit as a 4-byte big-endian length and its bytes
  std::optional<Bytes> sps;  // the first sequence parameter set
  std::optional<Bytes> pps;  // the first picture parameter set
  bool key = false;          // an IDR slice was kept
};

// Converts one encoded picture. Parameter sets go to `sps` and `pps` (the
// first of each, under 65,536 bytes); delimiters and filler are dropped.
AvccPicture annexb_to_avcc(ByteView buffer);

// The same conversion appending the units to `data`, for a caller that
// builds its own buffer: the parameter sets are views into `buffer`.
struct AvccAppended {
  std::optional<ByteView> sps;
  std::optional<ByteView> pps;
  bool key = false;
  std::size_t appended = 0;  // bytes added to data
};
AvccAppended annexb_to_avcc_into(ByteView buffer, Bytes& data);

// The units, each behind the start code 00 00 00 01.
Bytes join_annexb(std::span<const ByteView> units);

}  // namespace hoplark::video
