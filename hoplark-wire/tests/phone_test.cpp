/*
 * Tests the parsing and writing of phone messages. PhoneMsg::parse_line reads one JSON line into a
 * variant message, and these tests cover each kind with its fields, the lenient defaults for
 * missing or ill-typed fields, and the three faults that refuse a line. They also check the input
 * role given to every variant alternative, that names_read_kind agrees with what the parser reads,
 * and that to_json writes sorted keys that parse back to the same message. A final test checks
 * that wipe_json_strings zeroes every string in a document.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "wire/phone.h"

namespace hoplark::wire {
namespace {

// Lets table tests compare values directly. A refused line is recorded as a non-fatal failure
// naming the line and its error, and the test goes on with an Unknown placeholder "<refused>" that
// matches no expected message.
PhoneMsg parse(std::string_view line) {
  auto m = PhoneMsg::parse_line(line);
  // error() is read only when parsing failed; on success an empty string is streamed instead.
  EXPECT_TRUE(m) << line << ": " << (m ? "" : m.error().to_string());
  return m ? std::move(*m) : PhoneMsg{PhoneMsg::Unknown{"<refused>"}};
}

// Aliases read as one kind: "idr" is Keyframe and "center" is Middle. A move carrying both x/y and
// deltas reads as MoveTo. An unread kind such as "launch" becomes Unknown keeping its t, not an
// error.
TEST(PhoneMsgTest, EachKindWithItsFields) {
  using M = PhoneMsg;
  // One input line paired with the message it must parse to.
  struct Case {
    std::string line;
    PhoneMsg want;
  };
  const Case cases[] = {
      {R"({"t":"wake"})", {M::Wake{}}},
      {R"({"t":"ping","at":17})", {M::Ping{17}}},
      {R"({"t":"got","n":1234})", {M::Got{1234}}},
      {R"({"t":"keyframe"})", {M::Keyframe{}}},
      {R"({"t":"idr"})", {M::Keyframe{}}},
      {R"({"t":"note","s":"hi"})", {M::Note{"hi"}}},
      {R"({"t":"move","dx":1.5,"dy":-2})", {M::MoveBy{1.5, -2.0}}},
      {R"({"t":"move","x":3,"y":4,"dx":1,"dy":1})", {M::MoveTo{3.0, 4.0}}},
      {R"({"t":"down","b":"right","x":1,"y":2,"mods":["ctrl"]})",
       {M::Down{Button::Right, Point{1, 2}, Mods{Modifier::Ctrl}}}},
      {R"({"t":"up","b":"middle"})", {M::Up{Button::Middle}}},
      {R"({"t":"up","b":"center"})", {M::Up{Button::Middle}}},
      {R"({"t":"click","n":2})", {M::Click{Button::Left, 2, std::nullopt, {}}}},
      {R"({"t":"scroll","dx":0.5,"dy":3,"phase":"began","x":10,"y":20})",
       {M::Scroll{0.5, 3.0, ScrollPhase::Begin, Point{10, 20}, {}}}},
      {R"({"t":"key","key":"a","mods":["cmd","shift"]})", {M::Key{"a", Mods{Modifier::Cmd, Modifier::Shift}}}},
      {R"({"t":"type","text":"héllo"})", {M::Type{SecretText(std::string_view("h\xc3\xa9llo"))}}},
      {R"({"t":"media","key":"play"})", {M::Media{"play"}}},
      {R"({"t":"cfg","bitrate":2000000})", {M::Cfg{2'000'000}}},
      {R"({"t":"cfg"})", {M::Cfg{std::nullopt}}},
      {R"({"t":"unlock","text":"pw"})", {M::Unlock{SecretText(std::string_view("pw"))}}},
      {R"({"t":"launch","app":"x"})", {M::Unknown{"launch"}}},
  };
  // The streamed line names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(parse(c.line), c.want) << c.line;
}

// Wrong types and out-of-range values fall back to defaults instead of refusing the line.
TEST(PhoneMsgTest, LenientFieldsTakeTheirDefaults) {
  using M = PhoneMsg;
  struct Case {
    std::string line;
    PhoneMsg want;
  };
  // A click n of 1e12 saturates at 4294967295, the u32 maximum, while a string "3" gives the
  // default 1.
  const Case cases[] = {
      // Click counts: below 1 is 1, fractions cut, capped at u32.
      {R"({"t":"click","n":0})", {M::Click{Button::Left, 1, std::nullopt, {}}}},
      {R"({"t":"click","n":-3})", {M::Click{Button::Left, 1, std::nullopt, {}}}},
      {R"({"t":"click","n":2.9})", {M::Click{Button::Left, 2, std::nullopt, {}}}},
      {R"({"t":"click","n":1e12})", {M::Click{Button::Left, 4'294'967'295u, std::nullopt, {}}}},
      {R"({"t":"click","n":"3"})", {M::Click{Button::Left, 1, std::nullopt, {}}}},
      {R"({"t":"click"})", {M::Click{Button::Left, 1, std::nullopt, {}}}},
      // Counts: negatives 0, floats cut, other types 0, huge floats saturate.
      {R"({"t":"got","n":-5})", {M::Got{0}}},
      {R"({"t":"got","n":12.7})", {M::Got{12}}},
      {R"({"t":"got","n":"7"})", {M::Got{0}}},
      {R"({"t":"got","n":-0.5})", {M::Got{0}}},
      {R"({"t":"got","n":18446744073709551615})", {M::Got{std::numeric_limits<std::uint64_t>::max()}}},
      {R"({"t":"got","n":1e30})", {M::Got{std::numeric_limits<std::uint64_t>::max()}}},
      {R"({"t":"got"})", {M::Got{0}}},
      {R"({"t":"cfg","bitrate":"fast"})", {M::Cfg{std::nullopt}}},
      {R"({"t":"cfg","bitrate":-1})", {M::Cfg{0}}},
      // Modifier names ignore case; button and phase names do not.
      {R"({"t":"key","key":"k","mods":["Shift","CMD","shift",4,"super","Option","CONTROL","fn","meta"]})",
       {M::Key{"k", Mods{Modifier::Shift, Modifier::Cmd, Modifier::Alt, Modifier::Ctrl, Modifier::Fn}}}},
      {R"({"t":"key","key":"k","mods":"shift"})", {M::Key{"k", {}}}},
      {R"({"t":"up","b":"Right"})", {M::Up{Button::Left}}},
      {R"({"t":"up","b":7})", {M::Up{Button::Left}}},
      {R"({"t":"scroll","dx":1,"dy":1,"phase":"Began"})", {M::Scroll{1, 1, ScrollPhase::None, std::nullopt, {}}}},
      {R"({"t":"scroll","phase":"ended"})", {M::Scroll{0, 0, ScrollPhase::End, std::nullopt, {}}}},
      {R"({"t":"scroll","dx":"1","dy":2,"phase":"changed"})",
       {M::Scroll{0, 2, ScrollPhase::Changed, std::nullopt, {}}}},
      // A point needs both coordinates as numbers.
      {R"({"t":"down","x":1})", {M::Down{Button::Left, std::nullopt, {}}}},
      {R"({"t":"down","x":1,"y":"2"})", {M::Down{Button::Left, std::nullopt, {}}}},
      // A move without a point or both deltas is not a move.
      {R"({"t":"move","dx":1})", {M::Unknown{"move"}}},
      // Texts: other types read as empty.
      {R"({"t":"note","s":5})", {M::Note{""}}},
      {R"({"t":"unlock"})", {M::Unlock{}}},
      // Pings keep "at" as it came, 0 when missing.
      {R"({"t":"ping"})", {M::Ping{0}}},
      {R"({"t":"ping","at":{"k":[1,"a"]}})", {M::Ping{Json{{"k", {1, "a"}}}}}},
      // Kinds are matched exactly.
      {R"({"t":"Wake"})", {M::Unknown{"Wake"}}},
      {R"({"t":""})", {M::Unknown{""}}},
      // A later duplicate key wins; white space and a carriage return around
      // the object are fine.
      {R"({"t":"got","n":1,"n":2})", {M::Got{2}}},
      {" {\"t\":\"wake\"}\r", {M::Wake{}}},
  };
  // The same comparison as above, labelled by line.
  for (const auto& c : cases) EXPECT_EQ(parse(c.line), c.want) << c.line;
}

// Every other flaw is absorbed by defaults. Not-JSON covers trailing text, a second object,
// truncation, the invalid UTF-8 byte 0xff, the out-of-range number 1e400 and 128-deep nesting.
TEST(PhoneMsgTest, OnlyThreeFaultsRefuseALine) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"", "a phone line is not JSON"},
      {"{\"t\":\"wake\"} x", "a phone line is not JSON"},
      {"{\"t\":\"wake\"}{}", "a phone line is not JSON"},
      {"{\"t\":\"wake", "a phone line is not JSON"},
      {"{\"t\":\"\xff\"}", "a phone line is not JSON"},
      {"{\"t\":1e400}", "a phone line is not JSON"},
      {std::string(128, '[') + std::string(128, ']'), "a phone line is not JSON"},
      {"[{\"t\":\"wake\"}]", "a phone line is not a JSON object"},
      {"\"wake\"", "a phone line is not a JSON object"},
      {"{\"t\":5}", "a phone line has no t"},
      {"{\"t\":null}", "a phone line has no t"},
      {"{\"kind\":\"wake\"}", "a phone line has no t"},
  };
  // ASSERT_FALSE stops a case before m.error() would be read on a successful parse.
  for (const auto& c : cases) {
    auto m = PhoneMsg::parse_line(c.line);
    ASSERT_FALSE(m) << c.line;
    EXPECT_EQ(m.error().to_string(), c.error) << c.line;
  }
}

// Each message is None, Acts or LetsGo; in this table only Up and a parsed "keyup" let go. Unknown
// messages are judged by their name: input kind names act (even "up"), and non-input kind names
// and names that match no kind exactly are None.
TEST(PhoneMsgTest, SaysWhetherItIsInputForEveryKind) {
  using M = PhoneMsg;
  using enum InputRole;
  // A message and the role it must report.
  struct Case {
    PhoneMsg msg;
    InputRole want;
  };
  const Case cases[] = {
      {{M::Wake{}}, None},
      {{M::Ping{7}}, None},
      {{M::Got{3}}, None},
      {{M::Keyframe{}}, None},
      {{M::Note{"hi"}}, None},
      {{M::Cfg{}}, None},
      {{M::Unlock{SecretText(std::string_view("pw"))}}, None},
      {{M::MoveBy{1, 2}}, Acts},
      {{M::MoveTo{3, 4}}, Acts},
      {{M::Down{}}, Acts},
      {{M::Click{}}, Acts},
      {{M::Scroll{}}, Acts},
      {{M::Key{"a", {}}}, Acts},
      {{M::Type{SecretText(std::string_view("x"))}}, Acts},
      {{M::Media{"play"}}, Acts},
      {{M::Up{Button::Right}}, LetsGo},
      // Kinds phones send that this host carries by name only.
      {parse(R"({"t":"keydown","key":"a"})"), Acts},
      {parse(R"({"t":"combo"})"), Acts},
      {parse(R"({"t":"activate"})"), Acts},
      {parse(R"({"t":"keyup","key":"a"})"), LetsGo},
      // A read kind whose line lacked what it needs.
      {parse(R"({"t":"move","dx":1})"), Acts},
      // Names of read kinds carried by name: all act, "up" too.
      {{M::Unknown{"up"}}, Acts},
      {{M::Unknown{"down"}}, Acts},
      {{M::Unknown{"click"}}, Acts},
      {{M::Unknown{"scroll"}}, Acts},
      {{M::Unknown{"key"}}, Acts},
      {{M::Unknown{"type"}}, Acts},
      {{M::Unknown{"media"}}, Acts},
      {{M::Unknown{"wake"}}, None},
      {{M::Unknown{"ping"}}, None},
      {{M::Unknown{"got"}}, None},
      {{M::Unknown{"keyframe"}}, None},
      {{M::Unknown{"idr"}}, None},
      {{M::Unknown{"note"}}, None},
      {{M::Unknown{"cfg"}}, None},
      {{M::Unknown{"unlock"}}, None},
      // Names match exactly.
      {parse(R"({"t":"Up"})"), None},
      {parse(R"({"t":"KEYUP"})"), None},
      {parse(R"({"t":"keydown "})"), None},
      {parse(R"({"t":"hello"})"), None},
      {parse(R"({"t":""})"), None},
  };
  // One flag per variant alternative, so adding an alternative to Value without a case here fails
  // the final check.
  std::vector<bool> kinds_seen(std::variant_size_v<PhoneMsg::Value>);
  for (const auto& c : cases) {
    // The serialized line only labels failures.
    auto line = c.msg.to_json().dump();
    EXPECT_EQ(c.msg.input_role(), c.want) << line;
    // is_input must be exactly "role is not None".
    EXPECT_EQ(c.msg.is_input(), c.want != None) << line;
    // The active alternative's index marks that kind as covered.
    kinds_seen[c.msg.value.index()] = true;
  }
  EXPECT_EQ(std::count(kinds_seen.begin(), kinds_seen.end(), false), 0) << "a kind has no case";
}

// An Unknown names a read kind exactly when a full line of that name is read
// as its own message.
TEST(PhoneMsgTest, AnUnknownNamesAReadKindWhenTheParserReadsThatKind) {
  // Covers every parsed kind, the "idr" alias, kinds carried by name only, a wrong-case name, an
  // unread name and the empty name.
  for (std::string name :
       {"wake", "ping",  "got", "keyframe", "idr",     "note",  "move",  "down",     "up",   "click", "scroll", "key",
        "type", "media", "cfg", "unlock",   "keydown", "keyup", "combo", "activate", "Move", "hello", ""}) {
    // x and y give "move" the point it needs, so each read kind gets a full line instead of
    // falling to Unknown for lack of fields.
    auto full = parse(R"({"t":")" + name + R"(","x":1,"y":2})");
    // For example "idr" parses as Keyframe, so Unknown{"idr"} must name a read kind, while
    // "keydown" stays Unknown and must not.
    EXPECT_EQ(PhoneMsg::Unknown{name}.names_read_kind(), !full.is<PhoneMsg::Unknown>()) << name;
  }
}

TEST(PhoneMsgTest, WritesSortedKeysAndReadsBackTheSameMessage) {
  using M = PhoneMsg;
  // A message and its exact compact JSON text.
  struct Case {
    PhoneMsg msg;
    std::string json;
  };
  const Case cases[] = {
      {{M::Wake{}}, R"({"t":"wake"})"},
      {{M::Ping{Json{{"z", 1}, {"a", nullptr}}}}, R"({"at":{"a":null,"z":1},"t":"ping"})"},
      {{M::Got{18446744073709551615u}}, R"({"n":18446744073709551615,"t":"got"})"},
      {{M::Keyframe{}}, R"({"t":"idr"})"},
      {{M::Note{"a\"b\n"}}, R"({"s":"a\"b\n","t":"note"})"},
      {{M::MoveBy{0.1, -3.0}}, R"({"dx":0.1,"dy":-3.0,"t":"move"})"},
      {{M::MoveTo{1e300, 2.5}}, R"({"t":"move","x":1e+300,"y":2.5})"},
      {{M::Down{Button::Right, Point{1, 2}, Mods{Modifier::Fn, Modifier::Cmd}}},
       R"({"b":"right","mods":["fn","cmd"],"t":"down","x":1.0,"y":2.0})"},
      {{M::Down{}}, R"({"b":"left","t":"down"})"},
      {{M::Up{Button::Middle}}, R"({"b":"middle","t":"up"})"},
      {{M::Click{Button::Left, 4'294'967'295u, std::nullopt, Mods{Modifier::Alt}}},
       R"({"b":"left","mods":["alt"],"n":4294967295,"t":"click"})"},
      {{M::Scroll{1, 2, ScrollPhase::None, std::nullopt, {}}}, R"({"dx":1.0,"dy":2.0,"t":"scroll"})"},
      {{M::Scroll{1, 2, ScrollPhase::End, Point{3, 4}, Mods{Modifier::Shift}}},
       R"({"dx":1.0,"dy":2.0,"mods":["shift"],"phase":"end","t":"scroll","x":3.0,"y":4.0})"},
      {{M::Key{"Enter", {}}}, R"({"key":"Enter","t":"key"})"},
      {{M::Type{SecretText(std::string_view("\x01\x7f\xc3\xa9"))}},
       "{\"t\":\"type\",\"text\":\"\\u0001\x7f\xc3\xa9\"}"},
      {{M::Media{"mute"}}, R"({"key":"mute","t":"media"})"},
      {{M::Cfg{}}, R"({"t":"cfg"})"},
      {{M::Cfg{7}}, R"({"bitrate":7,"t":"cfg"})"},
      {{M::Unlock{SecretText(std::string_view("p\\w"))}}, R"({"t":"unlock","text":"p\\w"})"},
      {{M::Unknown{"zap"}}, R"({"t":"zap"})"},
  };
  for (const auto& c : cases) {
    // Comparing exact text pins key order and number formatting.
    auto text = to_compact(c.msg.to_json());
    EXPECT_EQ(text, c.json);
    // Parsing the text back must rebuild the same message.
    EXPECT_EQ(parse(text), c.msg) << text;
    // The wiped writer must yield the same bytes as the plain one.
    EXPECT_EQ(to_compact_wiped(c.msg.to_json()).view(), c.json);
  }
}

// Only the text is checked here; no read-back is attempted.
TEST(PhoneMsgTest, NonFinitePointerValuesAreWrittenAsNull) {
  // An infinite dx with a finite dy shows that only the non-finite field becomes null.
  PhoneMsg m{PhoneMsg::MoveBy{std::numeric_limits<double>::infinity(), 1}};
  EXPECT_EQ(to_compact(m.to_json()), R"({"dx":null,"dy":1.0,"t":"move"})");
}

// Strings at every depth are overwritten with NULs of the same length, the kind value "t"
// included. Numbers are untouched, and keys stay reachable.
TEST(PhoneMsgTest, WipeJsonStringsZerosEveryStringValue) {
  Json doc = {{"t", "unlock"}, {"text", "hunter2"}, {"list", {"ab", 3, {{"k", "xyz"}}}}};
  wipe_json_strings(doc);
  // "unlock" is six bytes, so six NULs remain.
  EXPECT_EQ(doc["t"], std::string(6, '\0'));
  EXPECT_EQ(doc["text"], std::string(7, '\0'));
  EXPECT_EQ(doc["list"][0], std::string(2, '\0'));
  // A non-string element keeps its value.
  EXPECT_EQ(doc["list"][1], 3);
  // A string nested inside an object inside an array is reached too.
  EXPECT_EQ(doc["list"][2]["k"], std::string(3, '\0'));
}

}  // namespace
}  // namespace hoplark::wire
