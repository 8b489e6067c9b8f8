/*
 * Tests the JSON writer and reader. The writer side covers to_compact's escaping, key order for
 * Json and OrderedJson, and float output. The reader side covers parse_json's three number kinds,
 * fault kinds with column and line, the nesting limit, duplicate keys, byte checks, and
 * json_count's clamping. Read tests check both the parsed value and the JsonFault fields on
 * failure.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_fields.h"

namespace hoplark {
namespace {

TEST(JsonWriteTest, EscapesFollowTheOneRule) {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
  s += "\"\\/\x7f\xc3\xa9";
  auto text = to_compact(Json(s));
  EXPECT_EQ(text,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\\\"\\\\/\x7f\xc3\xa9\"");
}

// Json writes keys sorted; OrderedJson keeps the order in which they were inserted.
TEST(JsonWriteTest, CompactWithSortedOrInsertionOrderedKeys) {
  Json sorted = {{"t", "x"}, {"b", 1}, {"a", {1, 2}}};
  EXPECT_EQ(to_compact(sorted), R"({"a":[1,2],"b":1,"t":"x"})");
  OrderedJson ordered;
  ordered["t"] = "status";
  ordered["connected"] = nullptr;
  ordered["b"] = true;
  EXPECT_EQ(to_compact(ordered), R"({"t":"status","connected":null,"b":true})");
}

TEST(JsonWriteTest, FloatsShortestAndNonFiniteAsNull) {
  EXPECT_EQ(to_compact(Json(0.1)), "0.1");
  EXPECT_EQ(to_compact(Json(2.5)), "2.5");
  // Infinity and NaN have no JSON form and are written as null.
  EXPECT_EQ(to_compact(Json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(to_compact(Json(std::nan(""))), "null");
}

// Non-negative integer text within uint64 reads as unsigned, and negative text within int64 as
// signed. Integer text beyond either range, or any text with a fraction or exponent, reads as
// float. For example, 2^64 becomes a float.
TEST(JsonReadTest, ThreeNumberKinds) {
  struct Case {
    const char* text;
    bool is_unsigned, is_signed, is_float;
  };
  for (auto c : {Case{"0", true, false, false}, Case{"18446744073709551615", true, false, false},
                 Case{"-1", false, true, false}, Case{"-9223372036854775808", false, true, false},
                 Case{"18446744073709551616", false, false, true}, Case{"-9223372036854775809", false, false, true},
                 Case{"1.0", false, false, true}, Case{"1e2", false, false, true}}) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->is_number_unsigned(), c.is_unsigned) << c.text;
    // is_number_integer is also true for unsigned values, so "signed" here means integer and not
    // unsigned.
    EXPECT_EQ(v->is_number_integer() && !v->is_number_unsigned(), c.is_signed) << c.text;
    EXPECT_EQ(v->is_number_float(), c.is_float) << c.text;
  }
  // 1e400 overflows a double, and parse_json refuses it instead of reading it as infinity.
  EXPECT_FALSE(parse_json("1e400"));
}

// column is the 1-based position of the offending byte, or the text length when input runs out.
// `{"t":"status"}` is 14 bytes, so the trailing x is at 15. For "", column is 0.
TEST(JsonReadTest, FaultsCarryTheirClassAndColumn) {
  struct Case {
    std::string text;
    JsonFaultKind kind;
    std::size_t column;
  };
  for (const auto& c : {Case{"", JsonFaultKind::CutShort, 0}, Case{"{\"a\":1", JsonFaultKind::CutShort, 6},
                        Case{"\"abc", JsonFaultKind::CutShort, 4}, Case{"[1,2", JsonFaultKind::CutShort, 4},
                        Case{R"({"t":"status"}x)", JsonFaultKind::Syntax, 15}, Case{"{x}", JsonFaultKind::Syntax, 2},
                        Case{"nul!", JsonFaultKind::Syntax, 4},
                        // A byte-order mark is not JSON, even before a good value.
                        Case{"\xEF\xBB\xBF{\"t\":\"ping\"}", JsonFaultKind::Syntax, 1}}) {
    auto v = parse_json(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().kind, c.kind) << c.text;
    EXPECT_EQ(v.error().column, c.column) << c.text;
  }
}

TEST(JsonReadTest, LineAndColumnOfAFault) {
  auto v = parse_json("{\n  \"a\": tru\n}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().line, 2u);
  EXPECT_GT(v.error().line_column, 0u);
  auto empty = parse_json("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().line, 1u);
  EXPECT_EQ(empty.error().line_column, 0u);
}

TEST(JsonReadTest, NestingDeeperThan127IsAFault) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = parse_json(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, JsonFaultKind::Syntax);
  // The fault is placed at the 128th bracket, the first one past the limit.
  EXPECT_EQ(v.error().column, 128u);
  // Brackets inside strings do not count.
  // (Built by appending: g++ 12 at -O3 warns falsely on "x" + std::string.)
  std::string quoted(1, '"');
  quoted.append(500, '[').push_back('"');
  EXPECT_TRUE(parse_json(quoted));
  // A huge depth is refused quickly and without recursion.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')));
}

// The later "a" wins. A 0xff byte inside a string is refused, and so is a second top-level value.
TEST(JsonReadTest, WhiteSpaceAroundLaterKeyWinsBadUtf8Refused) {
  auto v = parse_json(" \t\r\n{\"a\":1,\"a\":2}\r\n");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
  EXPECT_FALSE(parse_json("\"\xff\""));
  EXPECT_FALSE(parse_json("{} {}"));
}

// json_count clamps negative numbers to 0 and drops fractions (12.7 gives 12). It saturates above
// UINT64_MAX and refuses non-numbers.
TEST(JsonReadTest, CountReading) {
  EXPECT_EQ(json_count(Json(-5)), 0u);
  EXPECT_EQ(json_count(Json(12.7)), 12u);
  EXPECT_EQ(json_count(Json(-0.5)), 0u);
  EXPECT_EQ(json_count(Json(1e30)), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json_count(Json("7")), std::nullopt);
  EXPECT_EQ(json_count(Json(18446744073709551615ull)), 18446744073709551615ull);
}

}  // namespace
}  // namespace hoplark
