#include "link/relay/websocket.h"

#include <cstring>

#include <nettle/sha1.h>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/utf8.h"

namespace hoplark::link {
namespace {

constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A drained reader keeps up to this much room for the next few frames and
// gives back the rest of a burst's.
constexpr std::size_t kReaderRoomKept = 4096;

bool is_control(std::uint8_t op) {
  return op >= 8;
}
bool is_known(std::uint8_t op) {
  return op <= 2 || (op >= 8 && op <= 10);
}

// Close codes a peer may put on the wire (RFC 6455 7.4).
bool close_code_ok(std::uint16_t c) {
  if (c >= 3000 && c <= 4999) return true;
  return c >= 1000 && c <= 1014 && c != 1004 && c != 1005 && c != 1006;
}

// XORs the key over the bytes, eight at a time: every datagram of the relay
// passes through here on both sides.
void apply_mask(std::uint8_t* p, std::size_t n, const std::uint8_t key[4]) {
  // The key twice, in memory order, so a word load of the data lines up.
  std::uint64_t word = 0;
  std::uint8_t bytes[8];
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = key[i & 3];
  std::memcpy(&word, bytes, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= word;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= key[i & 3];
}

std::unexpected<WsFault> fault(std::uint16_t code, std::string text) {
  return std::unexpected(WsFault{code, std::move(text)});
}

}  // namespace

std::string websocket_accept(std::string_view key) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  sha1_update(&ctx, kWsGuid.size(), reinterpret_cast<const std::uint8_t*>(kWsGuid.data()));
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_digest(&ctx, sizeof digest, digest);
  return base64_encode(digest);
}

bool websocket_key_ok(std::string_view key) {
  auto raw = base64_decode(key);
  return raw && raw->size() == 16;
}

void append_websocket_frame(std::vector<std::uint8_t>& out, WsOpcode op,
                            std::initializer_list<std::span<const std::uint8_t>> parts,
                            std::optional<std::uint32_t> mask) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  out.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op)));
  const std::uint8_t m = mask ? 0x80 : 0;
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n <= 0xffff) {
    out.push_back(m | 126);
    append_be16(out, static_cast<std::uint16_t>(n));
  } else {
    out.push_back(m | 127);
    append_be64(out, static_cast<std::uint64_t>(n));
  }
  std::uint8_t key[4] = {};
  if (mask) {
    store_be32(key, *mask);
    out.insert(out.end(), key, key + 4);
  }
  const auto start = out.size();
  out.resize(start + n);
  auto* at = out.data() + start;
  for (auto p : parts) {
    if (!p.empty()) std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  if (mask) apply_mask(out.data() + start, n, key);
}

std::vector<std::uint8_t> websocket_frame(WsOpcode op, std::span<const std::uint8_t> payload,
                                          std::optional<std::uint32_t> mask) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 14);
  append_websocket_frame(out, op, {payload}, mask);
  return out;
}

std::vector<std::uint8_t> websocket_close_frame(std::uint16_t code, std::string_view reason,
                                                std::optional<std::uint32_t> mask) {
  std::vector<std::uint8_t> p;
  append_be16(p, code);
  p.insert(p.end(), reason.begin(),
           reason.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(reason.size(), 123)));
  return websocket_frame(WsOpcode::Close, p, mask);
}

void WsReader::feed(std::span<const std::uint8_t> bytes) {
  // What was given out makes way for what comes, once it is at least as
  // much as what is left (a frame cut short): the buffer stays near one
  // read's size, and a large frame that arrives in pieces is not moved
  // again for every piece.
  if (at_ > 0 && at_ >= buf_.size() - at_) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

bool WsReader::has_whole_frame() const {
  std::span<const std::uint8_t> b(buf_.data() + at_, buf_.size() - at_);
  if (b.size() < 2) return false;
  std::size_t head = 2;
  std::uint64_t len = b[1] & 0x7f;
  if (len == 126) {
    if (b.size() < 4) return false;
    len = load_be16(b.data() + 2);
    head = 4;
  } else if (len == 127) {
    if (b.size() < 10) return false;
    len = load_be64(b.data() + 2);
    head = 10;
  }
  if (b[1] & 0x80) head += 4;
  return b.size() >= head && len <= b.size() - head;
}

std::expected<std::optional<WsMessage>, WsFault> WsReader::next() {
  if (fault_) return std::unexpected(*fault_);
  auto fail_with = [this](std::uint16_t code, std::string text) {
    fault_ = WsFault{code, std::move(text)};
    return std::unexpected(*fault_);
  };
  for (;;) {
    std::span<const std::uint8_t> b(buf_.data() + at_, buf_.size() - at_);
    if (b.empty() && buf_.capacity() > kReaderRoomKept) {
      std::vector<std::uint8_t>().swap(buf_);
      at_ = 0;
    }
    if (b.size() < 2) return std::nullopt;
    const std::uint8_t b0 = b[0], b1 = b[1];
    const bool fin = b0 & 0x80;
    const std::uint8_t op = b0 & 0x0f;
    const bool masked = b1 & 0x80;
    if (b0 & 0x70) return fail_with(kWsCloseProtocol, "a websocket frame with reserved bits set");
    if (!is_known(op)) return fail_with(kWsCloseProtocol, "a websocket frame of an unknown kind");
    if (masked != (role_ == Role::Server))
      return fail_with(kWsCloseProtocol, masked ? "a masked websocket frame from the server"
                                                : "an unmasked websocket frame from a client");
    std::size_t head = 2;
    std::uint64_t len = b1 & 0x7f;
    if (is_control(op) && (len > 125 || !fin))
      return fail_with(kWsCloseProtocol, "a websocket control frame too long or split");
    if (len == 126) {
      if (b.size() < 4) return std::nullopt;
      len = load_be16(b.data() + 2);
      head = 4;
      if (len < 126) return fail_with(kWsCloseProtocol, "a websocket length not in its shortest form");
    } else if (len == 127) {
      if (b.size() < 10) return std::nullopt;
      len = load_be64(b.data() + 2);
      head = 10;
      if (len >> 63) return fail_with(kWsCloseProtocol, "a websocket length with its top bit set");
      if (len <= 0xffff) return fail_with(kWsCloseProtocol, "a websocket length not in its shortest form");
    }
    if (!is_control(op) && partial_.size() + len > max_message_)
      return fail_with(kWsCloseTooBig, "a websocket message too large");
    if (masked) head += 4;
    if (b.size() < head + len) return std::nullopt;
    std::vector<std::uint8_t> payload(b.begin() + static_cast<std::ptrdiff_t>(head),
                                      b.begin() + static_cast<std::ptrdiff_t>(head + len));
    if (masked) {
      apply_mask(payload.data(), payload.size(), b.data() + head - 4);
    }
    at_ += head + static_cast<std::size_t>(len);

    if (is_control(op)) {
      if (op == static_cast<std::uint8_t>(WsOpcode::Close)) {
        if (auto c = read_close_payload(payload); !c) return fail_with(c.error().code, c.error().text);
      }
      return WsMessage{static_cast<WsOpcode>(op), std::move(payload)};
    }
    if (op == 0) {
      if (!partial_op_) return fail_with(kWsCloseProtocol, "a websocket continuation with nothing to continue");
      partial_.insert(partial_.end(), payload.begin(), payload.end());
    } else {
      if (partial_op_) return fail_with(kWsCloseProtocol, "a new websocket message inside another");
      partial_op_ = static_cast<WsOpcode>(op);
      partial_ = std::move(payload);
    }
    if (!fin) continue;
    WsMessage m{*partial_op_, std::move(partial_)};
    partial_op_.reset();
    partial_.clear();
    if (m.op == WsOpcode::Text &&
        !is_valid_utf8(std::string_view(reinterpret_cast<const char*>(m.payload.data()), m.payload.size())))
      return fail_with(1007, "a websocket text message that is not utf-8");
    return m;
  }
}

std::expected<std::pair<std::uint16_t, std::string>, WsFault> read_close_payload(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::pair<std::uint16_t, std::string>{1005, ""};
  if (p.size() == 1) return fault(kWsCloseProtocol, "a websocket close with a one-byte payload");
  auto code = load_be16(p.data());
  if (!close_code_ok(code)) return fault(kWsCloseProtocol, "a websocket close with a code no peer may send");
  std::string reason(p.begin() + 2, p.end());
  if (!is_valid_utf8(reason)) return fault(1007, "a websocket close reason that is not utf-8");
  return std::pair<std::uint16_t, std::string>{code, std::move(reason)};
}

}  // namespace hoplark::link
