/*
 * Converts helper pipe messages in both directions. Service-to-helper messages are single compact
 * JSON lines: ToHelper::to_line writes them, and parse_line reads them back through
 * read_helper_line, which dispatches on t. Helper-to-service messages are frames:
 * FromHelper::encode wraps each one, and FromHelperReader::push feeds bytes to a FrameReader that
 * allows only known kinds and 8 MiB payloads. Each whole frame becomes one FromHelper. JSON
 * strings are wiped once a line has been written or read, because a phone line may carry a
 * password.
 */
#include "wire/helper.h"

#include <fmt/format.h>

#include "base/json_fields.h"

namespace hoplark::wire {

namespace {

Result<ToHelper> read_line_message(const Json& doc) {
  const Json* line = member(doc, "line");
  if (!line) return fail("a line message has no line");
  // The nested phone message is written out again compactly into wiped bytes and read by
  // PhoneMsg::parse_line. A line relayed by the service is therefore checked by the same reader as
  // the phone's own line.
  WipedBytes text = to_compact_wiped(*line);
  auto msg = PhoneMsg::parse_line(text.view());
  if (!msg) return std::unexpected(msg.error());
  return ToHelper{ToHelper::Line{std::move(*msg)}};
}

Result<ToHelper> read_helper_line(const Json& doc) {
  // A missing or non-string t becomes the empty string, which matches no kind and falls through to
  // the unknown-t failure.
  auto kind = string_field<FieldRule::Lenient>(doc, "t").value_or("");
  if (kind == "start") {
    ToHelper::Start s;
    // Each field must be an unsigned integer that fits 32 bits. The first bad field ends the read
    // and is named in the error, for example "a start line has no usable fps".
    for (auto [key, out] : {std::pair{"width", &s.width}, std::pair{"fps", &s.fps}, std::pair{"bitrate", &s.bitrate}}) {
      auto n = integer_field<std::uint32_t>(doc, key, IntegerForm::Unsigned);
      if (!n) return fail(fmt::format("a start line has no usable {}", key));
      *out = *n;
    }
    return ToHelper{s};
  }
  if (kind == "line") return read_line_message(doc);
  if (kind == "keyframe") return ToHelper{ToHelper::Keyframe{}};
  if (kind == "hold") {
    auto on = bool_field(doc, "on");
    if (!on) return fail("a hold line has no usable on");
    return ToHelper{ToHelper::Hold{*on}};
  }
  if (kind == "stop") return ToHelper{ToHelper::Stop{}};
  return fail("a helper line has an unknown t");
}

Result<FromHelper> read_control(const Json& doc) {
  // The strict string_field is used here, unlike the lenient read of t on service lines. A control
  // message without a string t is refused.
  auto t = string_field(doc, "t");
  if (!t) return fail("an unknown helper control message");
  const std::string& kind = *t;
  // Shared by the three kinds that each carry one required string. It names the missing key in its
  // error.
  auto text = [&doc](const char* key) -> Result<std::string> {
    auto v = string_field(doc, key);
    if (!v) return fail(fmt::format("a helper control message has no {}", key));
    return std::move(*v);
  };
  if (kind == "gone") return FromHelper{FromHelper::Gone{}};
  if (kind == "log") {
    auto s = text("s");
    if (!s) return std::unexpected(s.error());
    return FromHelper{FromHelper::Log{std::move(*s)}};
  }
  if (kind == "fatal") {
    auto s = text("reason");
    if (!s) return std::unexpected(s.error());
    return FromHelper{FromHelper::Fatal{std::move(*s)}};
  }
  if (kind == "desktop") {
    auto s = text("name");
    if (!s) return std::unexpected(s.error());
    return FromHelper{FromHelper::Desktop{std::move(*s)}};
  }
  return fail("an unknown helper control message");
}

// The bytes are viewed as characters without copying, so the view lasts only as long as the
// frame's payload.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

WipedBytes ToHelper::to_line() const {
  Json obj = Json::object();
  std::visit(
      [&obj](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Start>) {
          obj["bitrate"] = m.bitrate;
          obj["fps"] = m.fps;
          obj["t"] = "start";
          obj["width"] = m.width;
        } else if constexpr (std::is_same_v<T, Line>) {
          obj["line"] = m.msg.to_json();
          obj["t"] = "line";
        } else if constexpr (std::is_same_v<T, Keyframe>) {
          obj["t"] = "keyframe";
        } else if constexpr (std::is_same_v<T, Hold>) {
          obj["on"] = m.on;
          obj["t"] = "hold";
        } else if constexpr (std::is_same_v<T, Stop>) {
          obj["t"] = "stop";
        }
      },
      value);
  WipedBytes line = to_compact_wiped(obj);
  // The LF terminator is appended after serialising and is not counted by kHelperLineLimit.
  line.push_back('\n');
  // The line's text is already in wiped bytes; this also clears the copy held in obj, which for a
  // Line message may contain a password.
  wipe_json_strings(obj);
  return line;
}

Result<ToHelper> ToHelper::parse_line(std::string_view line) {
  // The length is checked before parsing, so an oversized line is never parsed.
  if (line.size() > kHelperLineLimit) return fail("a helper line is over the limit");
  auto doc = parse_json(line);
  if (!doc) return fail("a helper line is not JSON");
  if (!doc->is_object()) return fail("a helper line is not a JSON object");
  auto out = read_helper_line(*doc);
  // A line message may have carried a password.
  wipe_json_strings(*doc);
  return out;
}

Bytes FromHelper::encode() const {
  return std::visit(
      [](const auto& m) -> Bytes {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Video>) {
          return Frame::make(FrameKind::Video, m.payload);
        } else if constexpr (std::is_same_v<T, Event>) {
          return Frame::make(FrameKind::Event, to_compact(m.value));
        } else if constexpr (std::is_same_v<T, Fatal>) {
          return Frame::make(FrameKind::Control, to_compact(Json{{"reason", m.reason}, {"t", "fatal"}}));
        } else if constexpr (std::is_same_v<T, Log>) {
          return Frame::make(FrameKind::Control, to_compact(Json{{"s", m.s}, {"t", "log"}}));
        } else if constexpr (std::is_same_v<T, Desktop>) {
          return Frame::make(FrameKind::Control, to_compact(Json{{"name", m.name}, {"t", "desktop"}}));
        } else {
          return Frame::make(FrameKind::Control, to_compact(Json{{"t", "gone"}}));
        }
      },
      value);
}

Result<std::vector<FromHelper>> FromHelperReader::push(std::span<const std::uint8_t> bytes) {
  frames_.push(bytes);
  std::vector<FromHelper> out;
  // A refused frame stays at the front: the same failure would come again.
  while (true) {
    auto front = frames_.front();
    if (!front) {
      const FrameFault& fault = front.error();
      if (fault.problem == FrameFault::Problem::UnknownKind) {
        return fail(fmt::format("unknown helper kind {}", fault.kind));
      }
      return fail(fmt::format("payload of {} bytes is over the limit", fault.length));
    }
    // An incomplete frame ends this call; its bytes stay buffered for the next push.
    if (!*front) break;
    std::span<const std::uint8_t> payload = (*front)->payload;
    // Only kinds 1 to 3 reach here, because known_kinds_only refuses every other kind in front().
    switch (static_cast<FrameKind>((*front)->kind)) {
      case FrameKind::Video: {
        auto header = VideoHeader::from_be(payload);
        // A payload shorter than 16 bytes is still passed on, marked as not a key picture.
        bool key = header && (header->flags & VideoHeader::kFlagKey) != 0;
        out.push_back({FromHelper::Video{Bytes(payload.begin(), payload.end()), key}});
        break;
      }
      case FrameKind::Event: {
        // An Event payload only has to be JSON; its content is passed on unchecked.
        auto doc = parse_json(as_text(payload));
        if (!doc) return fail("a helper message is not JSON");
        out.push_back({FromHelper::Event{std::move(*doc)}});
        break;
      }
      case FrameKind::Control: {
        auto doc = parse_json(as_text(payload));
        if (!doc) return fail("a helper message is not JSON");
        auto msg = read_control(*doc);
        // The control error is turned into text so it can be reported as a plain failure.
        if (!msg) return fail(msg.error().to_string());
        out.push_back(std::move(*msg));
        break;
      }
    }
    // The frame is popped only after it becomes a message, so a failure above leaves it at the
    // front.
    frames_.pop();
  }
  // Returns the messages completed by these bytes, which may be none. When a later frame in the
  // same call fails, the messages already collected in that call are not returned.
  return out;
}

}  // namespace hoplark::wire
