// Phone lines: any bytes, cut into reads of any size, give lines or the one
// over-limit failure; every line gives a message or one of three refusals,
// and a message written back reads as the same message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/lines.h"
#include "wire/phone.h"

using hoplark::wire::LineSplitter;
using hoplark::wire::PhoneMsg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size.
  std::size_t step = data[0] % 64 + 1;
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  LineSplitter splitter;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    auto lines = splitter.push(stream.subspan(at, std::min(step, stream.size() - at)));
    if (!lines) return 0;
    for (const auto& line : *lines) {
      if (line.empty() || line.size() > hoplark::wire::kPhoneLineLimit) __builtin_trap();
      if (line.view().find('\n') != std::string_view::npos) __builtin_trap();
      auto msg = PhoneMsg::parse_line(line.view());
      if (!msg) continue;
      auto again = PhoneMsg::parse_line(hoplark::wire::to_compact_wiped(msg->to_json()).view());
      if (!again || !(*again == *msg)) __builtin_trap();
    }
  }
  return 0;
}
