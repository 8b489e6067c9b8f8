// The phone's hello, the events the host sends a phone, and why a session
// ended. Events are JSON objects whose keys come out in ascending byte order;
// they travel as kind-2 frames (Frame::event).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "wire/lines.h"

namespace hoplark::wire {

// The phone's first line, version 1.
struct Hello {
  std::string app;
  std::string name;
  std::optional<SecretText> pair;  // the pairing secret, when presented
  std::int64_t v = 1;
  std::int64_t width = 0;
  std::int64_t fps = 0;
  std::int64_t bitrate = 0;  // bits per second

  static constexpr std::int64_t kMinWidth = 640, kMaxWidth = 2'560;
  static constexpr std::int64_t kMinFps = 5, kMaxFps = 60;
  static constexpr std::int64_t kMinBitrate = 300'000, kMaxBitrate = 8'000'000;

  // The asked picture settings brought into range; the rest copied.
  Hello clamped() const;

  friend bool operator==(const Hello&, const Hello&) = default;
};

// What a first line turned out to be.
struct HelloOutcome {
  using Hello = wire::Hello;
  // A hello of another protocol version: only these are read from it.
  struct OtherVersion {
    std::optional<SecretText> pair;
    std::optional<std::string> name;
    std::int64_t v = 0;
    friend bool operator==(const OtherVersion&, const OtherVersion&) = default;
  };
  struct NotHello {
    friend bool operator==(const NotHello&, const NotHello&) = default;
  };

  std::variant<Hello, OtherVersion, NotHello> value;

  friend bool operator==(const HelloOutcome&, const HelloOutcome&) = default;
};

// Reads the first line (without its LF). Never fails: a line that is not a
// usable hello is NotHello, without saying why.
HelloOutcome parse_hello(std::string_view line);

// Why a phone session ended.
enum class EndKind : std::uint8_t {
  PhoneLeft = 0,
  Engine = 1,
  Takeover = 2,
  Removed = 3,
  Lost = 4,
  Stale = 5,
  Unreachable = 6,
  Unpaired = 7,
  BadSecret = 8,
  Version = 9,
  Disconnected = 10,
};

// The word of a "bye" event and of a connection's close reason.
std::string_view end_word(EndKind kind);
std::optional<EndKind> end_kind_from_number(std::uint8_t number);

// The host's events.
Json event_welcome(std::string_view mac);
Json event_hello(bool accessibility);
Json event_stream(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bitrate);
Json event_codec(std::span<const std::uint8_t> avcc, std::uint32_t w, std::uint32_t h);
Json event_pong(const Json& at);
Json event_lock(bool locked);
Json event_ptr(double x, double y);
Json event_fatal(std::string_view reason);
Json event_err(std::string_view reason);
Json event_bye(EndKind kind, std::optional<std::string_view> need = std::nullopt);

}  // namespace hoplark::wire
