#include "wire/helper.h"

#include <fmt/format.h>

#include "base/bytes.h"

namespace hoplark::wire {

namespace {

const Json* field(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A non-negative JSON integer below 2^32; floats never do.
std::optional<std::uint32_t> u32_field(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  auto n = v->get<std::uint64_t>();
  if (n > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

Result<ToHelper> read_line_message(const Json& doc) {
  const Json* line = field(doc, "line");
  if (!line) return fail("a line message has no line");
  WipedBytes text = to_compact_wiped(*line);
  auto msg = PhoneMsg::parse_line(text.view());
  if (!msg) return std::unexpected(msg.error());
  return ToHelper{ToHelper::Line{std::move(*msg)}};
}

Result<ToHelper> read_helper_line(const Json& doc) {
  const Json* t = field(doc, "t");
  std::string_view kind = t && t->is_string() ? std::string_view(t->get_ref<const std::string&>()) : "";
  if (kind == "start") {
    ToHelper::Start s;
    for (auto [key, out] : {std::pair{"width", &s.width}, std::pair{"fps", &s.fps}, std::pair{"bitrate", &s.bitrate}}) {
      auto n = u32_field(doc, key);
      if (!n) return fail(fmt::format("a start line has no usable {}", key));
      *out = *n;
    }
    return ToHelper{s};
  }
  if (kind == "line") return read_line_message(doc);
  if (kind == "keyframe") return ToHelper{ToHelper::Keyframe{}};
  if (kind == "hold") {
    const Json* on = field(doc, "on");
    if (!on || !on->is_boolean()) return fail("a hold line has no usable on");
    return ToHelper{ToHelper::Hold{on->get<bool>()}};
  }
  if (kind == "stop") return ToHelper{ToHelper::Stop{}};
  return fail("a helper line has an unknown t");
}

Result<FromHelper> read_control(const Json& doc) {
  const Json* t = doc.is_object() ? field(doc, "t") : nullptr;
  if (!t || !t->is_string()) return fail("an unknown helper control message");
  const auto& kind = t->get_ref<const std::string&>();
  auto text = [&doc](const char* key) -> Result<std::string> {
    const Json* v = field(doc, key);
    if (!v || !v->is_string()) return fail(fmt::format("a helper control message has no {}", key));
    return v->get<std::string>();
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

std::uint32_t read_u32_be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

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
  line.push_back('\n');
  wipe_json_strings(obj);
  return line;
}

Result<ToHelper> ToHelper::parse_line(std::string_view line) {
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
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::vector<FromHelper> out;
  std::size_t at = 0;
  auto refuse = [this, &at](std::string text) -> Result<std::vector<FromHelper>> {
    // The refused frame stays at the front: the same failure would come again.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    return fail(std::move(text));
  };
  while (buffer_.size() - at >= Frame::kHeaderSize) {
    const std::uint8_t* head = buffer_.data() + at;
    std::uint8_t kind = head[0];
    if (kind < 1 || kind > 3) return refuse(fmt::format("unknown helper kind {}", kind));
    std::uint32_t length = read_u32_be(head + 1);
    if (length > kHelperPayloadLimit) return refuse(fmt::format("payload of {} bytes is over the limit", length));
    if (buffer_.size() - at - Frame::kHeaderSize < length) break;
    std::span<const std::uint8_t> payload(head + Frame::kHeaderSize, length);
    switch (static_cast<FrameKind>(kind)) {
      case FrameKind::Video: {
        bool key = payload.size() >= VideoHeader::kSize && (payload[15] & VideoHeader::kFlagKey) != 0;
        out.push_back({FromHelper::Video{Bytes(payload.begin(), payload.end()), key}});
        break;
      }
      case FrameKind::Event: {
        auto doc = parse_json(as_text(payload));
        if (!doc) return refuse("a helper message is not JSON");
        out.push_back({FromHelper::Event{std::move(*doc)}});
        break;
      }
      case FrameKind::Control: {
        auto doc = parse_json(as_text(payload));
        if (!doc) return refuse("a helper message is not JSON");
        auto msg = read_control(*doc);
        if (!msg) return refuse(msg.error().to_string());
        out.push_back(std::move(*msg));
        break;
      }
    }
    at += Frame::kHeaderSize + length;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

}  // namespace hoplark::wire
