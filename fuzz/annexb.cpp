// H.264 bytes from the encoder: any buffer splits into units that lie inside
// it, converts to well-formed length-prefixed data, and gives a record for
// whatever parameter sets it holds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "picture/encode_size.h"
#include "video/annexb.h"
#include "video/avcc.h"

using namespace hoplark::video;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView buffer(data, size);
  for (auto unit : split_annexb(buffer)) {
    if (unit.empty() || unit.back() == 0) __builtin_trap();
    if (unit.data() < data || unit.data() + unit.size() > data + size) __builtin_trap();
  }
  auto pic = annexb_to_avcc(buffer);
  bool key = false;
  std::size_t at = 0;
  while (at < pic.data.size()) {
    if (pic.data.size() - at < 5) __builtin_trap();
    std::size_t n = hoplark::load_be32(pic.data.data() + at);
    if (n == 0 || pic.data.size() - at - 4 < n) __builtin_trap();
    std::uint8_t type = pic.data[at + 4] & 0x1F;
    if (type == kNalSps || type == kNalPps || type == kNalDelimiter || type == kNalFiller) __builtin_trap();
    key = key || type == kNalIdrSlice;
    at += 4 + n;
  }
  if (key != pic.key) __builtin_trap();
  if (pic.sps && pic.pps) {
    auto record = avcc_record(*pic.sps, *pic.pps);
    if (!record) __builtin_trap();
    std::size_t base = 11 + pic.sps->size() + pic.pps->size();
    if (record->size() != base && record->size() != base + 4) __builtin_trap();
    std::optional<Bytes> last;
    if (!avcc_if_changed(last, *pic.sps, *pic.pps) || avcc_if_changed(last, *pic.sps, *pic.pps)) __builtin_trap();
  }
  // The SPS parser also reads whatever the buffer is.
  avcc_record(buffer.first(std::min<std::size_t>(size, 200)), ByteView());
  if (size >= 12) {
    auto u32 = [&](std::size_t i) { return hoplark::load_be32(data + i); };
    auto s = hoplark::host::encode_size(u32(0), u32(4), u32(8));
    if (s.width < 2 || s.height < 2 || s.width % 2 != 0 || s.height % 2 != 0) __builtin_trap();
    if (u32(0) >= 2 && s.width > u32(0)) __builtin_trap();
  }
  return 0;
}
