// Helper-to-service frames: any bytes, in reads of any size, give messages or
// a refusal, and the messages encoded again read back the same in one push.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/helper.h"

using hoplark::wire::FromHelper;
using hoplark::wire::FromHelperReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = data[0] % 128 + 1;
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  FromHelperReader reader;
  std::vector<FromHelper> got;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    auto r = reader.push(stream.subspan(at, std::min(step, stream.size() - at)));
    if (!r) break;
    for (auto& m : *r) got.push_back(std::move(m));
  }
  if (reader.buffered() > stream.size()) __builtin_trap();
  std::vector<std::uint8_t> again;
  for (const auto& m : got) {
    auto f = m.encode();
    again.insert(again.end(), f.begin(), f.end());
  }
  FromHelperReader second;
  auto back = second.push(again);
  if (!back || *back != got || second.buffered() != 0) __builtin_trap();
  return 0;
}
