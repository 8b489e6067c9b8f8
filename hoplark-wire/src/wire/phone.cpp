/*
 * Turns one phone line into a PhoneMsg and back. parse_line parses the JSON, reads the "t" word
 * and looks it up in a fixed table of kinds, whose readers pull fields leniently. When the kind
 * has no reader or the line lacks what the reader needs, the result is Unknown. For typed text and
 * unlock passwords, the secret string is taken out of the document and the remaining strings are
 * wiped. to_json writes each alternative back under a word that reads as the same kind, and
 * input_role uses the same table to classify messages carried only by name.
 */
#include "wire/phone.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/bytes.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace hoplark::wire {

namespace {

// Every field of a phone line is lenient: what is absent or unusable takes
// its default.
constexpr FieldRule kLenient = FieldRule::Lenient;

std::string text_of(const Json& obj, std::string_view key) {
  // A missing or non-string "key" or "s" becomes the empty string rather than failing the line.
  return string_field<kLenient>(obj, key).value_or("");
}

std::optional<Point> point_of(const Json& obj) {
  auto x = float_field<kLenient>(obj, "x");
  auto y = float_field<kLenient>(obj, "y");
  // A point needs both coordinates: {"x":1} alone gives no point, so a down, click or scroll then
  // carries none.
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

Button button_of(const Json& obj) {
  auto s = string_field<kLenient>(obj, "b");
  if (s == "right") return Button::Right;
  if (s == "middle" || s == "center") return Button::Middle;
  // Any other word, a missing "b" or a non-string gives the left button.
  return Button::Left;
}

std::optional<Modifier> modifier_named(std::string name) {
  // The words are ASCII, and no other character lower-cases onto them.
  name = ascii_lower(name);
  // After lower-casing, "Command" and "META" both give Cmd.
  if (name == "cmd" || name == "command" || name == "meta") return Modifier::Cmd;
  if (name == "shift") return Modifier::Shift;
  if (name == "alt" || name == "option") return Modifier::Alt;
  if (name == "ctrl" || name == "control") return Modifier::Ctrl;
  if (name == "fn") return Modifier::Fn;
  return std::nullopt;
}

Mods mods_of(const Json& obj) {
  Mods mods;
  for (const auto& e : array_field<kLenient>(obj, "mods").value_or(std::span<const Json>())) {
    auto name = json_string(e);
    // Non-string entries and unknown names are skipped, and Mods::add drops repeats, so
    // ["shift","SHIFT","x"] gives just Shift.
    if (!name) continue;
    if (auto m = modifier_named(std::move(*name))) mods.add(*m);
  }
  return mods;
}

ScrollPhase phase_of(const Json& obj) {
  auto s = string_field<kLenient>(obj, "phase");
  if (s == "begin" || s == "began") return ScrollPhase::Begin;
  if (s == "changed") return ScrollPhase::Changed;
  if (s == "end" || s == "ended") return ScrollPhase::End;
  return ScrollPhase::None;
}

std::uint32_t click_count_of(const Json& obj) {
  auto n = float_field<kLenient>(obj, "n");
  // The negated test also sends NaN to 1, since NaN >= 1 is false; 0.5 gives 1 as well.
  if (!n || !(*n >= 1)) return 1;
  // Values from 2^32 - 1 up saturate; below that the cast truncates, so 2.9 gives 2.
  if (*n >= 4294967295.0) return 4'294'967'295u;
  return static_cast<std::uint32_t>(*n);
}

SecretText secret_of(Json& obj, std::string_view key) {
  // Moved out of the line itself, so that no copy of the secret is made.
  Json* v = member(obj, key);
  if (!v || !v->is_string()) return SecretText();
  // SecretText copies the document's own string into wiping storage, then wipes and clears that
  // string in place, so the document no longer holds the secret.
  return SecretText(std::move(v->get_ref<std::string&>()));
}

void put_point(Json& out, const std::optional<Point>& p) {
  // Nothing is written for an absent point, which point_of reads back as absent.
  if (!p) return;
  out["x"] = p->x;
  out["y"] = p->y;
}

void put_mods(Json& out, const Mods& mods) {
  // An empty set writes no "mods" key, which mods_of reads back as empty.
  if (mods.empty()) return;
  Json list = Json::array();
  for (auto m : mods) list.push_back(modifier_word(m));
  out["mods"] = std::move(list);
}

// A line's message, or nothing when the line lacks what its kind needs.
using Read = std::optional<PhoneMsg>;

// A kind word this host gives a meaning to. `read` is null for a kind that
// phones send but this host only carries by name. `by_name` is what a
// message carried by this name is to the PC's input. Of the names only
// "keyup", the phone's word for letting go of a key, lets go; an "up"
// carried by name was not read as a button's release, so it counts with
// what acts.
struct Kind {
  std::string_view word;
  Read (*read)(Json& obj);
  InputRole by_name;
};

// Words are matched exactly, case included, by a linear scan; no word appears twice, so the order
// does not change the result. "keyframe" and "idr" both read as Keyframe.
constexpr Kind kKinds[] = {
    {"wake", [](Json&) -> Read { return PhoneMsg{PhoneMsg::Wake{}}; }, InputRole::None},
    {"ping",
     [](Json& obj) -> Read {
       const Json* at = member(obj, "at");
       // A missing "at" echoes as 0; any other JSON value, an object included, is copied as it is.
       return PhoneMsg{PhoneMsg::Ping{at ? *at : Json(0)}};
     },
     InputRole::None},
    {"got", [](Json& obj) -> Read { return PhoneMsg{PhoneMsg::Got{count_field<kLenient>(obj, "n").value_or(0)}}; },
     InputRole::None},
    {"keyframe", [](Json&) -> Read { return PhoneMsg{PhoneMsg::Keyframe{}}; }, InputRole::None},
    {"idr", [](Json&) -> Read { return PhoneMsg{PhoneMsg::Keyframe{}}; }, InputRole::None},
    {"note", [](Json& obj) -> Read { return PhoneMsg{PhoneMsg::Note{text_of(obj, "s")}}; }, InputRole::None},
    {"move",
     [](Json& obj) -> Read {
       if (auto p = point_of(obj)) return PhoneMsg{PhoneMsg::MoveTo{p->x, p->y}};
       auto dx = float_field<kLenient>(obj, "dx");
       auto dy = float_field<kLenient>(obj, "dy");
       // An absolute point wins over deltas. With neither a full point nor both deltas, the reader
       // returns nothing and the line becomes Unknown{"move"}.
       if (dx && dy) return PhoneMsg{PhoneMsg::MoveBy{*dx, *dy}};
       return std::nullopt;
     },
     InputRole::Acts},
    {"down",
     [](Json& obj) -> Read {
       return PhoneMsg{PhoneMsg::Down{button_of(obj), point_of(obj), mods_of(obj)}};
     },
     InputRole::Acts},
    {"up", [](Json& obj) -> Read { return PhoneMsg{PhoneMsg::Up{button_of(obj)}}; }, InputRole::Acts},
    {"click",
     [](Json& obj) -> Read {
       return PhoneMsg{PhoneMsg::Click{button_of(obj), click_count_of(obj), point_of(obj), mods_of(obj)}};
     },
     InputRole::Acts},
    {"scroll",
     [](Json& obj) -> Read {
       // Missing deltas default to 0, so a scroll line always reads, unlike a move.
       return PhoneMsg{PhoneMsg::Scroll{float_field<kLenient>(obj, "dx").value_or(0.0),
                                        float_field<kLenient>(obj, "dy").value_or(0.0), phase_of(obj), point_of(obj),
                                        mods_of(obj)}};
     },
     InputRole::Acts},
    {"key",
     [](Json& obj) -> Read {
       return PhoneMsg{PhoneMsg::Key{text_of(obj, "key"), mods_of(obj)}};
     },
     InputRole::Acts},
    {"type", [](Json& obj) -> Read { return PhoneMsg{PhoneMsg::Type{secret_of(obj, "text")}}; }, InputRole::Acts},
    {"media", [](Json& obj) -> Read { return PhoneMsg{PhoneMsg::Media{text_of(obj, "key")}}; }, InputRole::Acts},
    {"cfg", [](Json& obj) -> Read { return PhoneMsg{PhoneMsg::Cfg{count_field<kLenient>(obj, "bitrate")}}; },
     InputRole::None},
    {"unlock", [](Json& obj) -> Read { return PhoneMsg{PhoneMsg::Unlock{secret_of(obj, "text")}}; }, InputRole::None},
    {"keydown", nullptr, InputRole::Acts},
    {"keyup", nullptr, InputRole::LetsGo},
    {"combo", nullptr, InputRole::Acts},
    {"activate", nullptr, InputRole::Acts},
};

const Kind* kind_named(std::string_view word) {
  for (const auto& k : kKinds) {
    if (k.word == word) return &k;
  }
  return nullptr;
}

PhoneMsg read_kind(const std::string& t, Json& obj) {
  const Kind* kind = kind_named(t);
  if (kind && kind->read) {
    // A kind with no reader, or a reader that found the line lacking, falls through to Unknown
    // carrying the word itself.
    if (auto msg = kind->read(obj)) return std::move(*msg);
  }
  return {PhoneMsg::Unknown{t}};
}

}  // namespace

bool PhoneMsg::Unknown::names_read_kind() const {
  const Kind* kind = kind_named(t);
  // True only for words with a reader, so Unknown{"move"} answers yes, while "keyup" or an
  // unrecognised word answers no.
  return kind && kind->read;
}

InputRole PhoneMsg::input_role() const {
  if (const auto* unknown = get_if<Unknown>()) {
    const Kind* kind = kind_named(unknown->t);
    // A carried name takes the table's role: "keyup" lets go, "keydown" acts, and an unrecognised
    // word gives None.
    return kind ? kind->by_name : InputRole::None;
  }
  if (is<Up>()) return InputRole::LetsGo;
  if (is<MoveBy>() || is<MoveTo>() || is<Down>() || is<Click>() || is<Scroll>() || is<Key>() || is<Type>() ||
      is<Media>()) {
    return InputRole::Acts;
  }
  // Wake, Ping, Got, Keyframe, Note, Cfg and Unlock end up here.
  return InputRole::None;
}

void Mods::add(Modifier m) {
  // Five slots hold each Modifier once, and repeats are refused first, so the capacity check only
  // guards against overrun.
  if (contains(m) || count_ == items_.size()) return;
  items_[count_++] = m;
}

bool Mods::contains(Modifier m) const {
  return std::find(begin(), end(), m) != end();
}

std::string_view button_word(Button b) {
  switch (b) {
    case Button::Left:
      return "left";
    case Button::Right:
      return "right";
    case Button::Middle:
      return "middle";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return "left";
}

std::string_view modifier_word(Modifier m) {
  switch (m) {
    case Modifier::Cmd:
      return "cmd";
    case Modifier::Shift:
      return "shift";
    case Modifier::Alt:
      return "alt";
    case Modifier::Ctrl:
      return "ctrl";
    case Modifier::Fn:
      return "fn";
  }
  return "cmd";
}

std::string_view phase_word(ScrollPhase p) {
  switch (p) {
    case ScrollPhase::Begin:
      return "begin";
    case ScrollPhase::Changed:
      return "changed";
    case ScrollPhase::End:
      return "end";
    case ScrollPhase::None:
      return "";
  }
  return "";
}

WipedBytes to_compact_wiped(const Json& value) {
  using Serializer = nlohmann::detail::serializer<Json>;
  WipedBytes out;
  // The writer escapes strings through a scratch array of its own; it is
  // zeroed with the writer once the writer is done.
  alignas(Serializer) unsigned char room[sizeof(Serializer)];
  // The writer is built in local storage by placement new so that its bytes can still be wiped
  // after the explicit destructor call below; a plain local would be destroyed at scope exit with
  // no chance to wipe it. The output adapter appends straight into the WipedBytes vector, and the
  // replace handler substitutes invalid UTF-8 instead of throwing.
  auto* writer = new (room) Serializer(nlohmann::detail::output_adapter<char, std::string>(out.storage()), ' ',
                                       Json::error_handler_t::replace);
  // No pretty printing, no ASCII escaping of non-ASCII bytes and indent 0, which gives the compact
  // form.
  writer->dump(value, false, false, 0);
  writer->~Serializer();
  // This must follow the destructor; wiping first would leave the destructor running on zeroed
  // state.
  hoplark::secure_wipe(room, sizeof(room));
  return out;
}

void wipe_json_strings(Json& value) {
  if (value.is_string()) {
    hoplark::secure_wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    // Objects and arrays recurse over their values, which for an object skips the keys.
    for (auto& e : value) wipe_json_strings(e);
  }
}

Result<PhoneMsg> PhoneMsg::parse_line(std::string_view line) {
  auto doc = parse_json(line);
  if (!doc) return fail("a phone line is not JSON");
  if (!doc->is_object()) return fail("a phone line is not a JSON object");
  auto t = string_field(*doc, "t");
  if (!t) return fail("a phone line has no t");
  // Every line that gets this far yields a message, Unknown at worst.
  PhoneMsg msg = read_kind(*t, *doc);
  // The password or typed text was moved out; anything else the line held
  // goes the same way.
  if (msg.is<Unlock>() || msg.is<Type>()) wipe_json_strings(*doc);
  return msg;
}

Json PhoneMsg::to_json() const {
  Json out = Json::object();
  std::visit(
      [&out](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // Each branch writes a word that read_kind maps back to the same alternative, and leaves
        // out optional fields so that their absence reads as the default.
        if constexpr (std::is_same_v<T, Wake>) {
          out["t"] = "wake";
        } else if constexpr (std::is_same_v<T, Ping>) {
          out["t"] = "ping";
          out["at"] = m.at;
        } else if constexpr (std::is_same_v<T, Got>) {
          out["t"] = "got";
          out["n"] = m.n;
        } else if constexpr (std::is_same_v<T, Keyframe>) {
          // Keyframe is written as "idr", one of the two words that read as Keyframe.
          out["t"] = "idr";
        } else if constexpr (std::is_same_v<T, Note>) {
          out["t"] = "note";
          out["s"] = m.s;
        } else if constexpr (std::is_same_v<T, MoveBy>) {
          out["t"] = "move";
          out["dx"] = m.dx;
          out["dy"] = m.dy;
        } else if constexpr (std::is_same_v<T, MoveTo>) {
          // MoveTo shares the word "move" with MoveBy; reading back tells them apart because x and
          // y are written instead of dx and dy.
          out["t"] = "move";
          out["x"] = m.x;
          out["y"] = m.y;
        } else if constexpr (std::is_same_v<T, Down>) {
          out["t"] = "down";
          out["b"] = button_word(m.b);
          put_point(out, m.point);
          put_mods(out, m.mods);
        } else if constexpr (std::is_same_v<T, Up>) {
          out["t"] = "up";
          out["b"] = button_word(m.b);
        } else if constexpr (std::is_same_v<T, Click>) {
          out["t"] = "click";
          out["b"] = button_word(m.b);
          out["n"] = m.n;
          put_point(out, m.point);
          put_mods(out, m.mods);
        } else if constexpr (std::is_same_v<T, Scroll>) {
          out["t"] = "scroll";
          out["dx"] = m.dx;
          out["dy"] = m.dy;
          // None is left out, and phase_of reads that back as None.
          if (m.phase != ScrollPhase::None) out["phase"] = phase_word(m.phase);
          put_point(out, m.point);
          put_mods(out, m.mods);
        } else if constexpr (std::is_same_v<T, Key>) {
          out["t"] = "key";
          out["key"] = m.key;
          put_mods(out, m.mods);
        } else if constexpr (std::is_same_v<T, Type>) {
          out["t"] = "type";
          out["text"] = Json(m.text.view());
        } else if constexpr (std::is_same_v<T, Media>) {
          out["t"] = "media";
          out["key"] = m.key;
        } else if constexpr (std::is_same_v<T, Cfg>) {
          out["t"] = "cfg";
          // An absent bitrate writes no key, which reads back as absent.
          if (m.bitrate) out["bitrate"] = *m.bitrate;
        } else if constexpr (std::is_same_v<T, Unlock>) {
          out["t"] = "unlock";
          // Built in place, so no temporary copy of the password is left behind.
          out["text"] = Json(m.text.view());
        } else if constexpr (std::is_same_v<T, Unknown>) {
          // Only the word is kept, so any other fields the line carried are lost on the way back.
          out["t"] = m.t;
        }
      },
      value);
  return out;
}

}  // namespace hoplark::wire
