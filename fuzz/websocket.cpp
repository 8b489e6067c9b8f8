// The WebSocket reader on both sides: any bytes, fed in two pieces, give
// messages no larger than the limit, then perhaps one fault.
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto role = data[0] & 1 ? hoplark::host::WsReader::Role::Server : hoplark::host::WsReader::Role::Client;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  constexpr std::size_t kMax = 4096;
  hoplark::host::WsReader reader(role, kMax);
  auto half = bytes.size() / 2;
  for (auto piece : {bytes.first(half), bytes.subspan(half)}) {
    reader.feed(piece);
    for (;;) {
      auto m = reader.next();
      if (!m) {
        if (m.error().text.empty()) __builtin_trap();
        return 0;
      }
      if (!*m) break;
      if ((*m)->payload.size() > kMax) __builtin_trap();
      if ((*m)->op == hoplark::host::WsOpcode::Close) (void)hoplark::host::read_close_payload((*m)->payload);
    }
  }
  return 0;
}
