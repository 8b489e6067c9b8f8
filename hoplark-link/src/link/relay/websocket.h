// WebSocket framing (RFC 6455) for the relay connection: the opening
// handshake's key and answer, frames written by either side, and a strict
// incremental reader that yields whole messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hoplark::link {

enum class WsOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes this system sends.
inline constexpr std::uint16_t kWsCloseNormal = 1000;
inline constexpr std::uint16_t kWsCloseProtocol = 1002;
inline constexpr std::uint16_t kWsCloseUnsupported = 1003;
inline constexpr std::uint16_t kWsClosePolicy = 1008;
inline constexpr std::uint16_t kWsCloseTooBig = 1009;

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key value.
std::string websocket_accept(std::string_view key);
// Whether a Sec-WebSocket-Key value is 16 bytes in base64.
bool websocket_key_ok(std::string_view key);

// One frame with FIN set. A client masks with `mask` (RFC 6455 5.3: clients
// must, servers must not).
std::vector<std::uint8_t> websocket_frame(WsOpcode op, std::span<const std::uint8_t> payload,
                                          std::optional<std::uint32_t> mask = std::nullopt);
// The same frame appended to `out`, its payload the `parts` one after another,
// so that a writer of many frames builds no payload of its own.
void append_websocket_frame(std::vector<std::uint8_t>& out, WsOpcode op,
                            std::initializer_list<std::span<const std::uint8_t>> parts,
                            std::optional<std::uint32_t> mask = std::nullopt);
std::vector<std::uint8_t> websocket_close_frame(std::uint16_t code, std::string_view reason,
                                                std::optional<std::uint32_t> mask = std::nullopt);

struct WsMessage {
  WsOpcode op = WsOpcode::Binary;  // Binary, Text, Close, Ping or Pong
  std::vector<std::uint8_t> payload;
};

// A refusal with the close code the peer should be told.
struct WsFault {
  std::uint16_t code = kWsCloseProtocol;
  std::string text;
};

// Reads frames as bytes arrive. A server's reader requires masked frames, a
// client's unmasked ones. Fragmented data messages are joined; control
// frames may come between their fragments.
class WsReader {
 public:
  enum class Role { Server, Client };
  WsReader(Role role, std::size_t max_message) : role_(role), max_message_(max_message) {}

  void feed(std::span<const std::uint8_t> bytes);
  // The next whole message, nothing while more bytes are needed, or a fault
  // (after which the reader stays faulted).
  std::expected<std::optional<WsMessage>, WsFault> next();
  std::size_t buffered() const { return buf_.size() - at_; }
  // The room its buffers hold: none beyond a small size once every byte fed
  // has been given out, so that a quiet connection keeps no burst's room.
  std::size_t held_bytes() const { return buf_.capacity() + partial_.capacity(); }
  // Whether a whole frame waits, so that next() can be called again without
  // reading (a frame that will be refused counts too).
  bool has_whole_frame() const;

 private:
  Role role_;
  std::size_t max_message_;
  std::vector<std::uint8_t> buf_;
  std::size_t at_ = 0;
  std::optional<WsFault> fault_;
  std::optional<WsOpcode> partial_op_;
  std::vector<std::uint8_t> partial_;
};

// The close code and reason in a close frame's payload; a fault for a
// payload no peer may send.
std::expected<std::pair<std::uint16_t, std::string>, WsFault> read_close_payload(std::span<const std::uint8_t> p);

}  // namespace hoplark::link
