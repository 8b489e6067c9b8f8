// The phone's messages after its hello: one JSON object a line, read
// leniently (an unknown kind is kept by name, odd fields take defaults) and
// written back as the same object for the helper pipe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "wire/lines.h"

namespace hoplark::wire {

enum class Button { Left, Right, Middle };

enum class Modifier { Cmd, Shift, Alt, Ctrl, Fn };

// Distinct modifiers in the order the line first named them.
class Mods {
 public:
  Mods() = default;
  Mods(std::initializer_list<Modifier> list) {
    for (auto m : list) add(m);
  }
  // Adds `m` unless it is there already.
  void add(Modifier m);
  bool contains(Modifier m) const;
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  const Modifier* begin() const { return items_.data(); }
  const Modifier* end() const { return items_.data() + count_; }

  friend bool operator==(const Mods& a, const Mods& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

 private:
  std::array<Modifier, 5> items_{};
  std::size_t count_ = 0;
};

// None: the line gave no phase that is known.
enum class ScrollPhase { Begin, Changed, End, None };

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// What a phone message is to the PC's input. A release is kept apart from
// the rest because letting go must get through wherever pressing is held
// back, or a key or button would stay down.
enum class InputRole { None, Acts, LetsGo };

// One message from the phone.
struct PhoneMsg {
  struct Wake {
    friend bool operator==(const Wake&, const Wake&) = default;
  };
  struct Ping {
    Json at = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Got {
    std::uint64_t n = 0;
    friend bool operator==(const Got&, const Got&) = default;
  };
  struct Keyframe {
    friend bool operator==(const Keyframe&, const Keyframe&) = default;
  };
  struct Note {
    std::string s;
    friend bool operator==(const Note&, const Note&) = default;
  };
  struct MoveBy {
    double dx = 0;
    double dy = 0;
    friend bool operator==(const MoveBy&, const MoveBy&) = default;
  };
  struct MoveTo {
    double x = 0;
    double y = 0;
    friend bool operator==(const MoveTo&, const MoveTo&) = default;
  };
  struct Down {
    Button b = Button::Left;
    std::optional<Point> point;
    Mods mods;
    friend bool operator==(const Down&, const Down&) = default;
  };
  struct Up {
    Button b = Button::Left;
    friend bool operator==(const Up&, const Up&) = default;
  };
  struct Click {
    Button b = Button::Left;
    std::uint32_t n = 1;
    std::optional<Point> point;
    Mods mods;
    friend bool operator==(const Click&, const Click&) = default;
  };
  struct Scroll {
    double dx = 0;
    double dy = 0;
    ScrollPhase phase = ScrollPhase::None;
    std::optional<Point> point;
    Mods mods;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  struct Key {
    std::string key;
    Mods mods;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Type {
    SecretText text;
    friend bool operator==(const Type&, const Type&) = default;
  };
  struct Media {
    std::string key;
    friend bool operator==(const Media&, const Media&) = default;
  };
  struct Cfg {
    std::optional<std::uint64_t> bitrate;
    friend bool operator==(const Cfg&, const Cfg&) = default;
  };
  struct Unlock {
    SecretText text;
    friend bool operator==(const Unlock&, const Unlock&) = default;
  };
  // Any kind this host does not know, carried by name.
  struct Unknown {
    std::string t;
    // Whether `t` is a kind this wire reads: the line lacked what that kind
    // needs (a "move" with neither a point nor both deltas).
    bool names_read_kind() const;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  using Value = std::variant<Wake, Ping, Got, Keyframe, Note, MoveBy, MoveTo, Down, Up, Click, Scroll, Key, Type, Media,
                             Cfg, Unlock, Unknown>;
  Value value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // Moves, presses, keys and typing act; a read "up" lets go. A kind carried
  // by name counts as the phone sends it, whether or not this host acts on
  // it. An unlock is not input: it answers the sign-in screen.
  InputRole input_role() const;
  bool is_input() const { return input_role() != InputRole::None; }

  // Reads one line (without its LF). Refuses only a line that is not JSON,
  // not an object, or has no text under "t".
  static Result<PhoneMsg> parse_line(std::string_view line);
  // The message as a JSON object; reading its compact text gives the same
  // message back. For an unlock the object holds the password: wipe it with
  // wipe_json_strings once it is written.
  Json to_json() const;

  friend bool operator==(const PhoneMsg&, const PhoneMsg&) = default;
};

// The value written compactly (as to_compact writes it) straight into wiping
// storage, leaving no copy of its strings behind in the heap or the writer.
WipedBytes to_compact_wiped(const Json& value);

// Zeros every string value inside `value` (keys are left alone), for JSON
// that held an unlock password.
void wipe_json_strings(Json& value);

std::string_view button_word(Button b);
std::string_view modifier_word(Modifier m);
// "begin", "changed" or "end"; empty for None.
std::string_view phase_word(ScrollPhase p);

}  // namespace hoplark::wire
