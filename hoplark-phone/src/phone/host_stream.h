// The phone's side of the wire formats: taking whole frames off the host's
// byte stream, reading a pairing link and writing the hello line.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ed25519.h"
#include "base/error.h"
#include "wire/frame.h"

namespace hoplark::phone {

// The largest frame payload the phone takes: a picture of at most 8 MiB
// behind its 16-byte header.
inline constexpr std::size_t kMaxFramePayload = (8u << 20) + wire::VideoHeader::kSize;

struct HostFrame {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;
};

// Collects the host's bytes and hands out whole frames in order.
class FrameSplitter {
 public:
  void push(std::span<const std::uint8_t> bytes) { frames_.push(bytes); }
  // The next whole frame; nullopt while one is incomplete; an error for a
  // frame whose length is over the limit (the stream is then unusable).
  Result<std::optional<HostFrame>> next();
  std::size_t pending() const { return frames_.pending(); }

 private:
  // Every kind is handed on; what reads the frames decides about kinds.
  wire::FrameReader frames_{wire::FrameRules{.max_payload = kMaxFramePayload, .known_kinds_only = false}};
};

using EndpointId = Ed25519PublicKey;

struct PairingLink {
  EndpointId host;
  std::string secret;
  std::string name;
};

// "hoplark://pair?k=...&s=...&n=...&v=1", values percent-encoded.
Result<PairingLink> parse_pairing_link(std::string_view link);

struct HelloSettings {
  std::optional<std::string> pair;
  std::string app = "hoplark-phone";
  std::string name = "test phone";
  std::int64_t width = 1280;
  std::int64_t fps = 30;
  std::int64_t bitrate = 4'000'000;
};
// The hello line (without its LF).
std::string hello_line(const HelloSettings& hello);

}  // namespace hoplark::phone
