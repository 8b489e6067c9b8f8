// The WebSocket reader on both sides: any bytes, fed in two pieces, give
// messages no larger than the limit, then perhaps one fault; a message comes
// only when a whole frame was said to wait. A frame written from the bytes
// reads back as the same message on the other side.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "link/relay/websocket.h"

namespace {

using hoplark::link::WsOpcode;
using hoplark::link::WsReader;
constexpr std::size_t kMax = 4096;

void read_all(WsReader::Role role, std::span<const std::uint8_t> bytes) {
  WsReader reader(role, kMax);
  auto half = bytes.size() / 2;
  for (auto piece : {bytes.first(half), bytes.subspan(half)}) {
    reader.feed(piece);
    for (;;) {
      bool whole = reader.has_whole_frame();
      auto m = reader.next();
      if (!m) {
        if (m.error().text.empty()) __builtin_trap();
        return;
      }
      if (!*m) break;
      if (!whole) __builtin_trap();
      if ((*m)->payload.size() > kMax) __builtin_trap();
      if ((*m)->op == WsOpcode::Close) (void)hoplark::link::read_close_payload((*m)->payload);
    }
  }
}

void round_trip(bool from_client, std::span<const std::uint8_t> payload) {
  payload = payload.first(std::min(payload.size(), kMax));
  std::vector<std::uint8_t> frame;
  std::optional<std::uint32_t> mask;
  if (from_client) mask = 0x9e3779b9u ^ static_cast<std::uint32_t>(payload.size());
  auto split = payload.size() / 3;
  hoplark::link::append_websocket_frame(frame, WsOpcode::Binary, {payload.first(split), payload.subspan(split)}, mask);
  WsReader reader(from_client ? WsReader::Role::Server : WsReader::Role::Client, kMax);
  reader.feed(frame);
  if (!reader.has_whole_frame()) __builtin_trap();
  auto m = reader.next();
  if (!m || !*m || (*m)->op != WsOpcode::Binary || !std::ranges::equal((*m)->payload, payload)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  bool server = data[0] & 1;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  read_all(server ? WsReader::Role::Server : WsReader::Role::Client, bytes);
  round_trip(server, bytes);
  return 0;
}
