// The AVCDecoderConfigurationRecord ("avcC") that hands the phone one SPS and
// one PPS, and the rule that sends it only when it changes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "video/annexb.h"

namespace hoplark::video {

// The record for one SPS and one PPS (NAL headers included, as they came).
// A High-family profile adds the chroma format and bit depths read from the
// SPS. Nothing when a set is 65,536 bytes or more, which its 16-bit length
// field cannot describe.
std::optional<Bytes> avcc_record(ByteView sps, ByteView pps);

// The new record when it differs from `last_sent` (which then holds a copy);
// nothing when it is the same, or when no record can be made of these sets.
std::optional<Bytes> avcc_if_changed(std::optional<Bytes>& last_sent, ByteView sps, ByteView pps);

// The NAL units of a buffer that is exactly a chain of `width`-byte (4 or 2)
// big-endian lengths and units; nothing when it is not: empty, a length of 0,
// a unit past the end, a unit whose forbidden zero bit is set, or a prefix
// cut off at the end.
std::optional<std::vector<ByteView>> split_length_prefixed(ByteView buffer, std::size_t width);

// The parameter sets of an avcC record, sequence sets first; nothing when
// the buffer is not one. High-profile records may carry 4 more bytes after
// the last set.
std::optional<std::vector<ByteView>> split_avcc_record(ByteView buffer);

}  // namespace hoplark::video
