// What travels on the helper pipe: service-to-helper JSON lines (start, one
// phone message, key frame, hold, stop) and helper-to-service frames
// (pictures, events for the phone, and the helper's control messages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "wire/frame.h"
#include "wire/lines.h"
#include "wire/phone.h"

namespace hoplark::wire {

// A helper line holds at most this many bytes, not counting its LF.
constexpr std::size_t kHelperLineLimit = 131'072;
// A helper frame's payload holds at most this many bytes.
constexpr std::size_t kHelperPayloadLimit = 8'388'608;

struct ToHelper {
  struct Start {
    std::uint32_t width = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct Line {
    PhoneMsg msg;
    friend bool operator==(const Line&, const Line&) = default;
  };
  struct Keyframe {
    friend bool operator==(const Keyframe&, const Keyframe&) = default;
  };
  struct Hold {
    bool on = false;
    friend bool operator==(const Hold&, const Hold&) = default;
  };
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };

  std::variant<Start, Line, Keyframe, Hold, Stop> value;

  // The line's bytes, LF included. A line message may carry an unlock
  // password, so the line wipes itself when dropped.
  WipedBytes to_line() const;
  // Reads one line without its LF; unknown keys are ignored, anything else
  // unusable is refused.
  static Result<ToHelper> parse_line(std::string_view line);

  friend bool operator==(const ToHelper&, const ToHelper&) = default;
};

struct FromHelper {
  // A VideoHeader and the encoded picture; `key` is found when reading.
  struct Video {
    Bytes payload;
    bool key = false;
    friend bool operator==(const Video&, const Video&) = default;
  };
  struct Event {
    Json value;
    friend bool operator==(const Event&, const Event&) = default;
  };
  struct Fatal {
    std::string reason;
    friend bool operator==(const Fatal&, const Fatal&) = default;
  };
  struct Log {
    std::string s;
    friend bool operator==(const Log&, const Log&) = default;
  };
  struct Desktop {
    std::string name;
    friend bool operator==(const Desktop&, const Desktop&) = default;
  };
  struct Gone {
    friend bool operator==(const Gone&, const Gone&) = default;
  };

  std::variant<Video, Event, Fatal, Log, Desktop, Gone> value;

  // One frame's bytes. The payload limit is not checked here: pictures over
  // it are refused by the outbound queue before they get this far.
  Bytes encode() const;

  friend bool operator==(const FromHelper&, const FromHelper&) = default;
};

// Cuts the helper's byte stream into messages. A frame's kind and length are
// checked as soon as its 5 header bytes are there. After a failure the
// reader is not pushed again.
class FromHelperReader {
 public:
  Result<std::vector<FromHelper>> push(std::span<const std::uint8_t> bytes);

  std::size_t buffered() const { return frames_.pending(); }

 private:
  FrameReader frames_{FrameRules{.max_payload = kHelperPayloadLimit, .known_kinds_only = true}};
};

}  // namespace hoplark::wire
