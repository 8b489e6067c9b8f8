// Reads back what the host wrote to a phone: frames, their events and the
// video headers, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace hoplark::host::testing {

struct ReadFrame {
  std::uint8_t kind = 0;
  std::string payload;
  Json event;  // for kind 2
};

// Splits the stream into frames of a kind byte, a four-byte big-endian payload length and the
// payload: bytes 02 00 00 00 03 'a' 'b' 'c' give one frame of kind 2 with payload "abc". A
// trailing frame cut short is left out, together with any bytes after it.
inline std::vector<ReadFrame> read_frames(std::string_view bytes) {
  std::vector<ReadFrame> out;
  while (bytes.size() >= 5) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::uint32_t len = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
    if (bytes.size() < 5 + static_cast<std::size_t>(len)) break;
    ReadFrame f;
    f.kind = static_cast<std::uint8_t>(bytes[0]);
    f.payload = std::string(bytes.substr(5, len));
    // Only kind 2 carries a JSON event; a payload that does not parse leaves event empty.
    if (f.kind == 2) {
      auto v = parse_json(f.payload);
      if (v) f.event = *v;
    }
    out.push_back(std::move(f));
    bytes.remove_prefix(5 + len);
  }
  return out;
}

inline std::vector<std::string> event_kinds(std::string_view bytes) {
  std::vector<std::string> out;
  for (const auto& f : read_frames(bytes)) {
    // Frames of kind 2 whose event has no "t" field are skipped.
    if (f.kind == 2 && f.event.contains("t")) out.push_back(f.event["t"].get<std::string>());
  }
  return out;
}

// Builds the phone's first line as compact JSON ended by a newline; the pair field appears only
// when a pair value is given.
inline std::string hello_line(std::optional<std::string> pair = std::nullopt, int v = 1,
                              std::string name = "Test iPhone") {
  Json h = {{"t", "hello"},  {"v", v},    {"app", "1.0"},        {"name", name},
            {"width", 1280}, {"fps", 30}, {"bitrate", 4'000'000}};
  if (pair) h["pair"] = *pair;
  return to_compact(h) + "\n";
}

}  // namespace hoplark::host::testing
