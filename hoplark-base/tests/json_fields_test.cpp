/*
 * Tests the typed readers over parsed JSON: json_integer under each IntegerForm and target width,
 * field under each FieldRule, the per-type *_field shortcuts, has_only_members and member. Most
 * tests are tables of cases run in a loop. Each failure message carries the input text, and the
 * form or rule as an int, so the failing row can be found. The parse helper lets a bad fixture
 * fail the test while still handing back a value. read_member folds the three rules' different
 * return types into one Outcome, so a single table can compare them all.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_fields.h"

namespace hoplark {
namespace {

// On a parse fault this records a failure but returns a default Json instead of stopping, so the
// remaining expectations still run against it.
Json parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Json();
}

// Each row gives what each of three target types yields for one text under one form; nullopt means
// refused. Unsigned takes only non-negative integer text. Integer also takes negative integer
// text, including "-0". Whole also takes floats with no fraction, so "2.0" is refused by the first
// two forms but gives 2 under Whole. Range is then checked per target: 4294967296 fits int64 and
// uint64 but is one past the uint32 maximum.
TEST(JsonFieldsTest, IntegerFormsAndRanges) {
  using F = IntegerForm;
  // A short alias, so the rows of the table stay aligned.
  constexpr std::nullopt_t no = std::nullopt;
  struct Case {
    const char* text;
    IntegerForm form;
    std::optional<std::int64_t> i64;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
  };
  // Float edges in the table below: 9223372036854775808.0 is 2^63, which fits uint64 but not
  // int64. -9223372036854777856.0 is the next double below INT64_MIN (the gap between doubles is
  // 2048 at that size), so it fits nothing. 18446744073709551616.0 is 2^64, one past UINT64_MAX.
  const Case cases[] = {
      {"7", F::Unsigned, 7, 7u, 7u},
      {"7", F::Integer, 7, 7u, 7u},
      {"7", F::Whole, 7, 7u, 7u},
      // "-0" is read as a signed integer: only the unsigned form tells it apart.
      {"-0", F::Unsigned, no, no, no},
      {"-0", F::Integer, 0, 0u, 0u},
      {"-1", F::Unsigned, no, no, no},
      {"-1", F::Integer, -1, no, no},
      {"-1", F::Whole, -1, no, no},
      {"2.0", F::Unsigned, no, no, no},
      {"2.0", F::Integer, no, no, no},
      {"2.0", F::Whole, 2, 2u, 2u},
      {"1e3", F::Whole, 1000, 1000u, 1000u},
      {"-0.0", F::Whole, 0, 0u, 0u},
      {"-2.0", F::Whole, -2, no, no},
      {"2.5", F::Whole, no, no, no},
      {"-0.5", F::Whole, no, no, no},
      // The edges of each type, written as integers and as floats.
      {"4294967295", F::Unsigned, 4294967295, 4294967295u, 4294967295u},
      {"4294967296", F::Unsigned, 4294967296, no, 4294967296u},
      {"4294967295.0", F::Whole, 4294967295, 4294967295u, 4294967295u},
      {"4294967296.0", F::Whole, 4294967296, no, 4294967296u},
      {"9223372036854775807", F::Integer, INT64_MAX, no, 9223372036854775807u},
      {"9223372036854775808", F::Integer, no, no, 9223372036854775808u},
      {"-9223372036854775808", F::Integer, INT64_MIN, no, no},
      {"18446744073709551615", F::Unsigned, no, no, UINT64_MAX},
      {"9223372036854775808.0", F::Whole, no, no, 9223372036854775808u},
      {"-9223372036854775808.0", F::Whole, INT64_MIN, no, no},
      {"-9223372036854777856.0", F::Whole, no, no, no},
      {"18446744073709551616.0", F::Whole, no, no, no},
      {"1e300", F::Whole, no, no, no},
      // Not numbers at all.
      {"\"7\"", F::Whole, no, no, no},
      {"true", F::Whole, no, no, no},
      {"null", F::Whole, no, no, no},
      {"[7]", F::Whole, no, no, no},
  };
  for (const auto& c : cases) {
    Json v = parse(c.text);
    // The form is printed as its int value in failure messages.
    int form = static_cast<int>(c.form);
    EXPECT_EQ(json_integer<std::int64_t>(v, c.form), c.i64) << c.text << " form " << form;
    EXPECT_EQ(json_integer<std::uint32_t>(v, c.form), c.u32) << c.text << " form " << form;
    EXPECT_EQ(json_integer<std::uint64_t>(v, c.form), c.u64) << c.text << " form " << form;
  }
}

// What one member reading gave, whatever its rule: a fault, or a value if any.
struct Outcome {
  // Set when the rule reports a fault; under Lenient it is never set.
  std::optional<FieldFault> fault;
  std::optional<std::string> value;
  // The defaulted equality lets EXPECT_EQ compare whole outcomes, fault and value together.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Adapts json_string to the reader-pointer shape that read_member and the case table use.
std::optional<std::string> as_text(const Json& v) {
  return json_string(v);
}

// Turns the number into text, so both readers share one return type. A value above 4294967295, or
// one that is not an unsigned integer, gives nullopt.
std::optional<std::string> as_u32(const Json& v) {
  auto n = json_integer<std::uint32_t>(v, IntegerForm::Unsigned);
  return n ? std::optional(std::to_string(*n)) : std::nullopt;
}

// field is a template on the rule, so the runtime rule only selects an instantiation. Required and
// Optional return an expected whose error is a FieldFault. Lenient returns a plain optional, so
// its Outcome never carries a fault.
Outcome read_member(const Json& obj, std::string_view key, FieldRule rule,
                    std::optional<std::string> (*read)(const Json&)) {
  switch (rule) {
    case FieldRule::Required: {
      auto r = field<FieldRule::Required>(obj, key, read);
      return r ? Outcome{std::nullopt, *r} : Outcome{r.error(), std::nullopt};
    }
    case FieldRule::Optional: {
      auto r = field<FieldRule::Optional>(obj, key, read);
      return r ? Outcome{std::nullopt, *r} : Outcome{r.error(), std::nullopt};
    }
    case FieldRule::Lenient:
      return Outcome{std::nullopt, field<FieldRule::Lenient>(obj, key, read)};
  }
  // Reached only if rule holds a value outside the three enumerators; it gives an empty Outcome.
  return {};
}

// Reading the table: Required turns an absent or null member into Missing. Optional turns both
// into no value and no fault. Both rules report Unusable for a member that is present but
// unreadable, whether it has the wrong type or is out of range. Lenient reports no fault in any
// case.
TEST(JsonFieldsTest, EachRuleOnPresentAbsentNullAndUnusableMembers) {
  using R = FieldRule;
  const Outcome missing{FieldFault::Missing, std::nullopt};
  const Outcome unusable{FieldFault::Unusable, std::nullopt};
  const Outcome none{std::nullopt, std::nullopt};
  struct Case {
    const char* key;
    std::optional<std::string> (*read)(const Json&);
    FieldRule rule;
    Outcome want;
  };
  const Case cases[] = {
      {"s", as_text, R::Required, {std::nullopt, "x"}},
      {"s", as_text, R::Optional, {std::nullopt, "x"}},
      {"s", as_text, R::Lenient, {std::nullopt, "x"}},
      {"absent", as_text, R::Required, missing},
      {"absent", as_text, R::Optional, none},
      {"absent", as_text, R::Lenient, none},
      {"null", as_text, R::Required, missing},
      {"null", as_text, R::Optional, none},
      {"null", as_text, R::Lenient, none},
      // Another type.
      {"n", as_text, R::Required, unusable},
      {"n", as_text, R::Optional, unusable},
      {"n", as_text, R::Lenient, none},
      // The right type, but outside what the reading takes.
      {"n", as_u32, R::Required, {std::nullopt, "1"}},
      {"big", as_u32, R::Required, unusable},
      {"big", as_u32, R::Optional, unusable},
      {"big", as_u32, R::Lenient, none},
      // A later duplicate member is the one read.
      {"twice", as_text, R::Required, {std::nullopt, "second"}},
      {"twice", as_u32, R::Required, unusable},
      // Keys are exact: no case folding, no prefix.
      {"S", as_text, R::Required, missing},
      {"", as_text, R::Required, missing},
  };
  // "twice" appears twice, last as a string. So as_text reads "second", and as_u32 finds a string
  // and reports Unusable.
  Json obj = parse(R"({"s":"x","null":null,"n":1,"big":4294967296,"twice":2,"twice":"second"})");
  for (const auto& c : cases) {
    EXPECT_EQ(read_member(obj, c.key, c.rule, c.read), c.want) << c.key << " rule " << static_cast<int>(c.rule);
  }
  // A value that is not an object has no members.
  for (const char* text : {"[\"s\"]", "\"s\"", "null", "1"}) {
    Json v = parse(text);
    EXPECT_EQ(read_member(v, "s", R::Required, as_text), missing) << text;
    EXPECT_EQ(read_member(v, "s", R::Lenient, as_text), none) << text;
  }
}

// Reading the table: float_field and count_field also take integers. count_field also takes the
// non-integer float 2.5. The Whole form refuses 2.5, and no reader takes an object.
TEST(JsonFieldsTest, EachReadingTakesOnlyItsTypes) {
  Json obj = parse(R"({"s":"x","b":false,"u":5,"i":-3,"f":2.5,"a":[1,"y"],"o":{"k":1}})");
  // For each member, the readings that take it, one letter each: string,
  // bool, array, float, count, integer (whole form, 64-bit signed).
  struct Case {
    const char* key;
    const char* taken_by;
  };
  const Case cases[] = {
      {"s", "s"}, {"b", "b"}, {"u", "fci"}, {"i", "fci"}, {"f", "fc"}, {"a", "a"}, {"o", ""},
  };
  for (const auto& c : cases) {
    std::string taken;
    if (string_field(obj, c.key)) taken += 's';
    if (bool_field(obj, c.key)) taken += 'b';
    if (array_field(obj, c.key)) taken += 'a';
    if (float_field(obj, c.key)) taken += 'f';
    if (count_field(obj, c.key)) taken += 'c';
    if (integer_field<std::int64_t>(obj, c.key, IntegerForm::Whole)) taken += 'i';
    EXPECT_EQ(taken, c.taken_by) << c.key;
  }
  EXPECT_EQ(string_field(obj, "s"), "x");
  EXPECT_EQ(bool_field(obj, "b"), false);
  // The integer -3 is read as the double -3.0.
  EXPECT_EQ(float_field(obj, "i"), -3.0);
  // count_field clamps a negative value to 0 and drops the fraction of 2.5, giving 2.
  EXPECT_EQ(count_field(obj, "i"), 0u);
  EXPECT_EQ(count_field(obj, "f"), 2u);
  EXPECT_EQ(integer_field<std::int64_t>(obj, "i", IntegerForm::Whole), -3);
  auto a = array_field(obj, "a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[1], "y");
}

TEST(JsonFieldsTest, OnlyMembers) {
  // static constexpr so that each case's span refers to storage that outlives the table.
  static constexpr std::string_view kTAndId[] = {"t", "id"};
  struct Case {
    const char* text;
    std::span<const std::string_view> keys;
    bool want;
  };
  // Reading the rows: repeated keys and null values still pass. An empty object passes any list,
  // while an empty list refuses any member. Keys compare case-sensitively.
  const Case cases[] = {
      {"{}", {}, true},
      {R"({"t":1})", kTAndId, true},
      {R"({"t":1,"id":null})", kTAndId, true},
      {R"({"id":1,"t":1,"id":2})", kTAndId, true},
      {R"({"t":1,"x":2})", kTAndId, false},
      {R"({"T":1})", kTAndId, false},
      {R"({"t":1})", {}, false},
      // Values that are not objects have no members to check: they are refused.
      {"[]", kTAndId, false},
      {"null", kTAndId, false},
      {R"("t")", kTAndId, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_only_members(parse(c.text), c.keys), c.want) << c.text;
}

// member gives a pointer into the object. A member whose value is null still yields a non-null
// pointer. An absent key, or a value that is not an object, yields nullptr.
TEST(JsonFieldsTest, MemberKeepsNullAndIsTheStoredValue) {
  Json obj = parse(R"({"z":null,"text":"pw"})");
  const Json& view = obj;
  ASSERT_NE(member(view, "z"), nullptr);
  EXPECT_TRUE(member(view, "z")->is_null());
  EXPECT_EQ(member(view, "y"), nullptr);
  EXPECT_EQ(member(Json::array({1}), "0"), nullptr);
  // Not a copy: a secret can be moved out of the object it came in.
  EXPECT_EQ(member(obj, "text"), &obj["text"]);
  EXPECT_EQ(member(view, "text"), &obj["text"]);
}

TEST(JsonFieldsTest, OptionalMemberThroughACustomReading) {
  auto pair_of = [](const Json& v) -> std::optional<std::pair<int, int>> {
    // Anything other than a two-element array feeds a default Json to json_integer, which refuses
    // it. One check thus covers both the shape and the element types.
    auto a = json_integer<int>(v.is_array() && v.size() == 2 ? v[0] : Json(), IntegerForm::Integer);
    auto b = json_integer<int>(v.is_array() && v.size() == 2 ? v[1] : Json(), IntegerForm::Integer);
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
  };
  Json obj = parse(R"({"p":[1,2],"q":[1],"r":null})");
  auto p = field<FieldRule::Optional>(obj, "p", pair_of);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::pair(1, 2));
  // [1] is present but the reader refuses it, so Optional reports Unusable rather than absence.
  EXPECT_EQ(field<FieldRule::Optional>(obj, "q", pair_of), std::unexpected(FieldFault::Unusable));
  // Under Optional a null member is a success holding an empty optional, while Required reports
  // the same member as Missing.
  auto r = field<FieldRule::Optional>(obj, "r", pair_of);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(field<FieldRule::Required>(obj, "r", pair_of), std::unexpected(FieldFault::Missing));
}

}  // namespace
}  // namespace hoplark
