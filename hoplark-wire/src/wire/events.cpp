/*
 * Reads the phone's first line into a HelloOutcome and builds the JSON objects the host sends as
 * events. parse_hello parses the line and read_hello checks the type and version. A version 1
 * hello goes to read_version_1, which needs every field; any other version keeps only its pair,
 * name and number. The document's strings are wiped after reading. end_word and
 * end_kind_from_number map an EndKind to its word and from its number.
 */
#include "wire/events.h"

#include <algorithm>

#include "base/base64.h"
#include "base/json_fields.h"
#include "wire/phone.h"

namespace hoplark::wire {

namespace {

// A number in the signed 64-bit range, written as an integer or as a float
// without a fraction.
Field<std::int64_t, FieldRule::Required> whole_field(const Json& obj, std::string_view key) {
  return integer_field<std::int64_t>(obj, key, IntegerForm::Whole);
}

HelloOutcome read_version_1(const Json& obj) {
  // The pairing secret may be left out or null; any other value makes the
  // hello unusable. It is held wiped from the start, so that no copy is left
  // behind when the hello turns out unusable.
  auto pair_text = string_field<FieldRule::Optional>(obj, "pair");
  // The secret is wrapped before the other fields are checked, so even a hello that is thrown away
  // holds it only as SecretText.
  std::optional<SecretText> pair_secret;
  // The outer test passes when pair is absent or null; the inner one holds only when a string was
  // actually given, so absent and null both leave pair_secret empty.
  if (pair_text && *pair_text) pair_secret = SecretText(std::move(**pair_text));
  auto app = string_field(obj, "app");
  auto name = string_field(obj, "name");
  auto width = whole_field(obj, "width");
  auto fps = whole_field(obj, "fps");
  auto bitrate = whole_field(obj, "bitrate");
  // One missing or mistyped field, including a pair that is neither a string nor null, discards
  // the whole hello rather than part of it.
  if (!pair_text || !app || !name || !width || !fps || !bitrate) return {HelloOutcome::NotHello{}};
  Hello h;
  h.app = std::move(*app);
  h.name = std::move(*name);
  h.pair = std::move(pair_secret);
  h.v = 1;
  h.width = *width;
  h.fps = *fps;
  h.bitrate = *bitrate;
  return {std::move(h)};
}

HelloOutcome read_hello(const Json& doc) {
  auto v = whole_field(doc, "v");
  // A missing or non-string t gives nullopt, which compares unequal to "hello"; so both a bad v
  // and a bad t give NotHello.
  if (!v || string_field(doc, "t") != "hello") return {HelloOutcome::NotHello{}};
  if (*v == 1) return read_version_1(doc);
  std::optional<SecretText> pair;
  // Whatever these lenient reads return, an OtherVersion is still produced, so a hello of another
  // version is never refused; pair and name are simply carried when they come through.
  if (auto text = string_field<FieldRule::Lenient>(doc, "pair")) pair = SecretText(std::move(*text));
  return {HelloOutcome::OtherVersion{std::move(pair), string_field<FieldRule::Lenient>(doc, "name"), *v}};
}

}  // namespace

HelloOutcome parse_hello(std::string_view line) {
  auto doc = parse_json(line);
  if (!doc || !doc->is_object()) return {HelloOutcome::NotHello{}};
  auto outcome = read_hello(*doc);
  // The reader's copy of the pairing secret goes with the document.
  wipe_json_strings(*doc);
  return outcome;
}

Hello Hello::clamped() const {
  Hello out = *this;
  // Example: a hello asking for width 4000, fps 2 and bitrate 10,000,000 comes out as 2560, 5 and
  // 8,000,000; values already in range are unchanged.
  out.width = std::clamp(width, kMinWidth, kMaxWidth);
  out.fps = std::clamp(fps, kMinFps, kMaxFps);
  out.bitrate = std::clamp(bitrate, kMinBitrate, kMaxBitrate);
  return out;
}

std::string_view end_word(EndKind kind) {
  switch (kind) {
    case EndKind::PhoneLeft:
      return "phoneLeft";
    case EndKind::Engine:
      return "engine";
    case EndKind::Takeover:
      return "takeover";
    case EndKind::Removed:
      return "removed";
    case EndKind::Lost:
      return "lost";
    case EndKind::Stale:
      return "stale";
    case EndKind::Unreachable:
      return "unreachable";
    case EndKind::Unpaired:
      return "unpaired";
    case EndKind::BadSecret:
      return "badsecret";
    case EndKind::Version:
      return "version";
    case EndKind::Disconnected:
      return "disconnected";
  }
  // Reached only by a value outside the enumerators, such as a cast from an unchecked number; it
  // falls back to the word for Lost.
  return "lost";
}

std::optional<EndKind> end_kind_from_number(std::uint8_t number) {
  // The enumerators run without gaps from 0 to 10, so any number up to Disconnected's is a valid
  // cast; for example 8 gives BadSecret and 11 gives nullopt.
  if (number > static_cast<std::uint8_t>(EndKind::Disconnected)) return std::nullopt;
  return static_cast<EndKind>(number);
}

Json event_welcome(std::string_view mac) {
  return {{"mac", mac}, {"os", "windows"}, {"t", "welcome"}, {"v", 1}};
}

Json event_hello(bool accessibility) {
  return {{"accessibility", accessibility}, {"codec", "h264"}, {"t", "hello"}};
}

Json event_stream(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bitrate) {
  return {{"bitrate", bitrate}, {"codec", "h264"}, {"display", 0}, {"fps", fps}, {"h", h}, {"t", "stream"}, {"w", w}};
}

Json event_codec(std::span<const std::uint8_t> avcc, std::uint32_t w, std::uint32_t h) {
  return {{"avcC", base64_encode(avcc)}, {"codec", "h264"}, {"h", h}, {"t", "codec"}, {"w", w}};
}

// The phone's at value is echoed back unchanged, whatever its JSON type.
Json event_pong(const Json& at) {
  Json out = Json::object();
  out["at"] = at;
  out["t"] = "pong";
  return out;
}

Json event_lock(bool locked) {
  return {{"locked", locked}, {"t", "lock"}};
}

Json event_ptr(double x, double y) {
  return {{"t", "ptr"}, {"x", x}, {"y", y}};
}

Json event_fatal(std::string_view reason) {
  return {{"reason", reason}, {"t", "fatal"}};
}

Json event_err(std::string_view reason) {
  return {{"reason", reason}, {"t", "err"}};
}

Json event_bye(EndKind kind, std::optional<std::string_view> need) {
  Json out = {{"os", "windows"}, {"reason", end_word(kind)}, {"t", "bye"}};
  // need appears only when the caller supplies it, so a plain bye has just os, reason and t.
  if (need) out["need"] = *need;
  return out;
}

}  // namespace hoplark::wire
