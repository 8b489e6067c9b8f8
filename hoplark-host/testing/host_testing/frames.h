// Reads back what the host wrote to a phone: frames, their events and the
// video headers, for tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "wire/frame.h"

namespace hoplark::host::host_testing {

struct ReadFrame {
  std::uint8_t kind = 0;
  std::string payload;
  Json event;  // for kind 2
};

// The whole frames at the start of the bytes; an incomplete last one is left out.
inline std::vector<ReadFrame> read_frames(std::string_view bytes) {
  // Any kind and any length: a test looks at what the host wrote, whatever it is.
  wire::FrameReader reader(wire::FrameRules{});
  reader.push(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::vector<ReadFrame> out;
  for (auto front = reader.front(); front && *front; front = reader.front()) {
    ReadFrame f;
    f.kind = (*front)->kind;
    f.payload.assign(reinterpret_cast<const char*>((*front)->payload.data()), (*front)->payload.size());
    if (f.kind == 2) {
      auto v = parse_json(f.payload);
      if (v) f.event = *v;
    }
    out.push_back(std::move(f));
    reader.pop();
  }
  return out;
}

inline std::vector<std::string> event_kinds(std::string_view bytes) {
  std::vector<std::string> out;
  for (const auto& f : read_frames(bytes)) {
    if (f.kind == 2 && f.event.contains("t")) out.push_back(f.event["t"].get<std::string>());
  }
  return out;
}

inline std::string hello_line(std::optional<std::string> pair = std::nullopt, int v = 1,
                              std::string name = "Test iPhone") {
  Json h = {{"t", "hello"},  {"v", v},    {"app", "1.0"},        {"name", name},
            {"width", 1280}, {"fps", 30}, {"bitrate", 4'000'000}};
  if (pair) h["pair"] = *pair;
  return to_compact(h) + "\n";
}

}  // namespace hoplark::host::host_testing
