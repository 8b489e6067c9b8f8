// Service-to-helper lines: any bytes give a message or a refusal, and a
// message written back reads as the same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/helper.h"

using hoplark::wire::ToHelper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = ToHelper::parse_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  auto line = msg->to_line();
  if (line.empty() || line.view().back() != '\n') __builtin_trap();
  auto text = line.view().substr(0, line.size() - 1);
  if (text.find('\n') != std::string_view::npos) __builtin_trap();
  // Written numbers may be longer than they were read ("1e9"), so a line near
  // the limit can come back over it.
  if (text.size() > hoplark::wire::kHelperLineLimit) return 0;
  auto again = ToHelper::parse_line(text);
  if (!again || !(*again == *msg)) __builtin_trap();
  return 0;
}
