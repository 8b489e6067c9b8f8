/*
 * Tests the control channel's line protocol and the checks around it. It covers exact encoding and
 * strict parsing of request and response lines, a buffered line reader over a pipe, the refusal
 * rules for which caller may make which request, the phone list view, client error texts, and log
 * text that hides pairing links. Request and response kinds round-trip: each is encoded to its
 * exact line, then parsed back and compared, so both directions must change together. Line reader
 * tests use a fake pipe that serves prepared reads and records how many bytes each read asked for,
 * which pins down the reader's buffering.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "control/control.h"

namespace hoplark::host {
namespace {

// Folds a parse result into one comparable string: "<read>" on success, otherwise the error's
// display text, so each table can hold both outcomes in a single column.
std::string refusal(const Result<Request>& r) {
  return r ? "<read>" : r.error().to_string();
}
std::string refusal(const Result<Response>& r) {
  return r ? "<read>" : r.error().to_string();
}

// Each request kind must encode to exactly one line ending in a single LF, and that line must
// parse back to an equal request.
TEST(ControlRequestTest, LinesOfEachKind) {
  struct Case {
    Request request;
    std::string line;
  };
  const Case cases[] = {
      {{Request::Status{}}, "{\"t\":\"status\"}\n"},
      {{Request::Watch{}}, "{\"t\":\"watch\"}\n"},
      {{Request::Pair{}}, "{\"t\":\"pair\"}\n"},
      {{Request::CancelPair{}}, "{\"t\":\"cancel_pair\"}\n"},
      {{Request::Remove{"ab\"c\x01"}}, "{\"t\":\"remove\",\"id\":\"ab\\\"c\\u0001\"}\n"},
      {{Request::Disconnect{}}, "{\"t\":\"disconnect\"}\n"},
      {{Request::KeepReachable{true}}, "{\"t\":\"keep_reachable\",\"on\":true}\n"},
      {{Request::KeepReachable{false}}, "{\"t\":\"keep_reachable\",\"on\":false}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_request_line(c.request), c.line);
    auto back = parse_request_line(c.line);
    // ASSERT rather than EXPECT stops the loop on a failed parse, so *back is never read from an
    // error; the streamed line and refusal name the failing case.
    ASSERT_TRUE(back) << c.line << refusal(back);
    EXPECT_EQ(*back, c.request);
  }
}

TEST(ControlRequestTest, ReadingIsStrict) {
  struct Case {
    std::string line;
    std::string result;  // "<read>" or the refusal
  };
  // The size check guards the column numbers below. For example, an 'x' after the 14-byte object
  // is reported at column 15, one past its end.
  const std::string object14 = R"({"t":"status"})";
  ASSERT_EQ(object14.size(), 14u);
  // Accepted: one trailing LF, CRLF or lone CR, and spaces around the object. Anything after the
  // first line ending is "more than one line". Wrong shapes such as a missing or mistyped field
  // report column 0, unknown keys get their own text, and an unknown or non-string "t" gets the
  // plain "not one we know".
  const Case cases[] = {
      {object14, "<read>"},
      {object14 + "\n", "<read>"},
      {object14 + "\r\n", "<read>"},
      {object14 + "\r", "<read>"},
      {"  " + object14 + "  ", "<read>"},
      {object14 + "\n\n", "more than one line"},
      {object14 + "\n" + object14, "more than one line"},
      // Only one carriage return is stripped; a second is white space after the object.
      {object14 + "\r\r\n", "<read>"},
      {object14 + "\n\r", "more than one line"},
      {R"({"t":"status","x":1})", "a request with a key it does not take"},
      {R"({"t":"pair","id":"x"})", "a request with a key it does not take"},
      {R"({"t":"remove"})", "a request that is not one we know (column 0)"},
      {R"({"t":"remove","id":5})", "a request that is not one we know (column 0)"},
      {R"({"t":"keep_reachable","on":"true"})", "a request that is not one we know (column 0)"},
      {R"({"t":"keep_reachable","on":null})", "a request that is not one we know (column 0)"},
      {R"({"t":"Status"})", "a request that is not one we know"},
      {R"({"t":5})", "a request that is not one we know"},
      {R"({"id":"x"})", "a request that is not one we know"},
      {R"({"t":"done"})", "a request that is not one we know"},
      {"", "a request that is cut short (column 0)"},
      {"\n", "a request that is cut short (column 0)"},
      {"   ", "a request that is cut short (column 3)"},
      {R"({"t":"sta)", "a request that is cut short (column 9)"},
      {object14 + "x", "a request that is not JSON (column 15)"},
      {"{x}", "a request that is not JSON (column 2)"},
      {R"({"t":})", "a request that is not JSON (column 6)"},
      {"[1,2]", "a request that is not one we know (column 1)"},
      {"  \"status\"", "a request that is not one we know (column 3)"},
      {"7", "a request that is not one we know (column 1)"},
      // The key order does not matter, and a later duplicate wins.
      {R"({"on":true,"t":"keep_reachable"})", "<read>"},
      {R"({"t":"status","t":"pair"})", "<read>"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(parse_request_line(c.line)), c.result) << c.line;
  // Beyond reading at all, the duplicate-key line must keep the later "t", so it becomes Pair and
  // not Status.
  auto dup = parse_request_line(R"({"t":"status","t":"pair"})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup, Request{Request::Pair{}});
}

TEST(ControlRequestTest, RequestLimitIsCountedWithoutTheLineEnding) {
  // {"t":"remove","id":"xxx...x"} padded to the exact limit.
  const std::string head = R"({"t":"remove","id":")";
  // head plus (limit - head - 2) x's plus the two closing bytes is exactly kRequestLineLimit. The
  // CRLF added below is not counted, so this line still reads.
  std::string at_limit = head + std::string(kRequestLineLimit - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kRequestLineLimit);
  EXPECT_EQ(refusal(parse_request_line(at_limit + "\r\n")), "<read>");
  // One more 'x' makes limit + 1 bytes. The refusal text names 1024, so this also ties
  // kRequestLineLimit to that value.
  std::string over = head + std::string(kRequestLineLimit - head.size() - 1, 'x') + "\"}";
  ASSERT_EQ(over.size(), kRequestLineLimit + 1);
  EXPECT_EQ(refusal(parse_request_line(over)), "a request is at most 1024 bytes");
  // The limit is checked before the JSON.
  EXPECT_EQ(refusal(parse_request_line(std::string(kRequestLineLimit + 1, '{'))), "a request is at most 1024 bytes");
}

TEST(ControlResponseTest, LinesOfEachKind) {
  // Positional StatusView fields, in the order the encoded line shows: connected phone,
  // in_session, phones, keep_reachable, pairing.
  StatusView full{PhoneView{"id1", "Anna's phone", true},
                  true,
                  {PhoneView{"id1", "Anna's phone", true}, PhoneView{"id2", "Ben", false}},
                  true,
                  false};
  struct Case {
    Response response;
    std::string line;
  };
  // An absent connected phone encodes as null and an empty phone list as []. The digit separator
  // in 119'999 has no effect on the plain integer written out.
  const Case cases[] = {
      {{Response::Status{full}},
       "{\"t\":\"status\",\"connected\":{\"id\":\"id1\",\"name\":\"Anna's phone\",\"mine\":true},\"in_session\":true,"
       "\"phones\":[{\"id\":\"id1\",\"name\":\"Anna's phone\",\"mine\":true},{\"id\":\"id2\",\"name\":\"Ben\","
       "\"mine\":false}],\"keep_reachable\":true,\"pairing\":false}\n"},
      {{Response::Status{StatusView{}}},
       "{\"t\":\"status\",\"connected\":null,\"in_session\":false,\"phones\":[],\"keep_reachable\":false,"
       "\"pairing\":false}\n"},
      {{Response::Code{"hoplark://pair?k=a&s=b&n=c&v=1", 119'999}},
       "{\"t\":\"code\",\"url\":\"hoplark://pair?k=a&s=b&n=c&v=1\",\"expires_in_ms\":119999}\n"},
      {{Response::Done{}}, "{\"t\":\"done\"}\n"},
      {{Response::Refused{"not at the PC"}}, "{\"t\":\"refused\",\"reason\":\"not at the PC\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_response_line(c.response), c.line);
    auto back = parse_response_line(c.line);
    ASSERT_TRUE(back) << c.line << refusal(back);
    EXPECT_EQ(*back, c.response);
  }
}

TEST(ControlResponseTest, ReadingIsStrict) {
  // Shared middle of a status object that already holds "phones":[]. Cases that append a second
  // "phones" rely on the later duplicate winning, so it is the appended value that gets checked.
  const std::string rest = R"("in_session":false,"phones":[],"keep_reachable":true)";
  struct Case {
    std::string line;
    std::string result;
  };
  // A missing pairing is refused, and connected must be null or a complete phone object. An extra
  // key inside a phone gets the generic text, while an extra top-level key gets "with a key it
  // does not take". expires_in_ms must be a non-negative integer written without a fraction:
  // 18446744073709551615 (2^64 - 1) reads, one more is refused, and so is 5.0.
  const Case cases[] = {
      {R"({"t":"status",)" + rest + R"(,"pairing":true})", "<read>"},
      {R"({"t":"status",)" + rest + "}", "a response that is not one we know (column 0)"},
      {R"({"t":"status","connected":null,)" + rest + R"(,"pairing":true})", "<read>"},
      {R"({"t":"status","connected":5,)" + rest + R"(,"pairing":true})",
       "a response that is not one we know (column 0)"},
      {R"({"t":"status","connected":{"id":"a","name":"b","mine":true,"x":1},)" + rest + R"(,"pairing":true})",
       "a response that is not one we know (column 0)"},
      {R"({"t":"status",)" + rest + R"(,"pairing":true,"phones":[{"id":"a","name":"b","mine":true,"x":1}]})",
       "a response that is not one we know (column 0)"},
      {R"({"t":"status",)" + rest + R"(,"pairing":true,"phones":[{"id":"a","name":"b"}]})",
       "a response that is not one we know (column 0)"},
      {R"({"t":"status",)" + rest + R"(,"pairing":true,"phones":{}})", "a response that is not one we know (column 0)"},
      {R"({"t":"status",)" + rest + R"(,"pairing":true,"extra":1})", "a response with a key it does not take"},
      {R"({"t":"code","url":"u","expires_in_ms":5})", "<read>"},
      {R"({"t":"code","url":"u","expires_in_ms":-1})", "a response that is not one we know (column 0)"},
      {R"({"t":"code","url":"u","expires_in_ms":1.5})", "a response that is not one we know (column 0)"},
      {R"({"t":"code","url":"u","expires_in_ms":5.0})", "a response that is not one we know (column 0)"},
      {R"({"t":"code","url":"u","expires_in_ms":18446744073709551615})", "<read>"},
      {R"({"t":"code","url":"u","expires_in_ms":18446744073709551616})",
       "a response that is not one we know (column 0)"},
      {R"({"t":"code","expires_in_ms":5})", "a response that is not one we know (column 0)"},
      {R"({"t":"done","reason":"x"})", "a response with a key it does not take"},
      {R"({"t":"refused"})", "a response that is not one we know (column 0)"},
      {R"({"t":"pair"})", "a response that is not one we know"},
      {"", "a response that is cut short (column 0)"},
      {R"({"t":"done"} {})", "a response that is not JSON (column 14)"},
      {"{\"t\":\"done\"}\n{\"t\":\"done\"}\n", "more than one line"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(parse_response_line(c.line)), c.result) << c.line;
  // Answers have no limit of their own here (the client's line reader has).
  std::string long_reason = R"({"t":"refused","reason":")" + std::string(300'000, 'r') + "\"}";
  EXPECT_EQ(refusal(parse_response_line(long_reason)), "<read>");
}

// A pipe that hands out prepared reads, then reports the other end gone.
class FakePipe : public PipeReader {
 public:
  // Prepared results, consumed front first. An error entry is returned as that error, and an empty
  // queue returns 0, which the reader takes as the other end gone.
  std::deque<IoResult<std::string>> reads;
  // The buffer size of every read call, in order. Tests compare it to prove how much the reader
  // asks for.
  std::vector<std::size_t> asked;

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    asked.push_back(buffer.size());
    if (reads.empty()) return 0;
    auto next = std::move(reads.front());
    reads.pop_front();
    if (!next) return std::unexpected(next.error());
    // A read never returns more than was asked for; the rest waits.
    std::size_t n = std::min(buffer.size(), next->size());
    std::copy_n(next->data(), n, buffer.data());
    // The unread tail goes back to the front, so the next call continues the same chunk. This lets
    // the reader's request sizes split a prepared read.
    if (n < next->size()) reads.push_front(next->substr(n));
    return n;
  }
};

using Outcome = LineReader::Outcome;

// Both lines arrive in one read. The CR before the first LF is stripped, and the second line is
// served from the buffer without another read.
TEST(LineReaderTest, TwoLinesInOneReadNeedOneRead) {
  FakePipe pipe;
  pipe.reads = {std::string("{\"t\":\"status\"}\r\n{\"t\":\"watch\"}\n")};
  LineReader reader(pipe, kRequestLineLimit);
  EXPECT_EQ(reader.read_line(), Outcome(std::string("{\"t\":\"status\"}")));
  EXPECT_EQ(reader.read_line(), Outcome(std::string("{\"t\":\"watch\"}")));
  EXPECT_EQ(pipe.asked.size(), 1u);
  EXPECT_EQ(reader.read_line(), Outcome(LineReader::Closed{}));
}

// Trace with limit 8. Read 1 asks 10 (8 + 2) and gets "ab". Read 2 asks 8 (10 - 2 buffered) and
// gets "c\n\n\r", giving "abc" and then "" from the buffer. Read 3 asks 9 for the buffered "\r"
// and gets "\nd", giving "". Read 4 asks 9 with "d" buffered and gets 0.
TEST(LineReaderTest, LinesAcrossReadsEmptyLinesAndReadSizes) {
  FakePipe pipe;
  pipe.reads = {std::string("ab"), std::string("c\n\n\r"), std::string("\nd")};
  LineReader reader(pipe, 8);
  EXPECT_EQ(reader.read_line(), Outcome(std::string("abc")));
  EXPECT_EQ(reader.read_line(), Outcome(std::string("")));
  EXPECT_EQ(reader.read_line(), Outcome(std::string("")));
  // An unfinished line at the end is not a line.
  EXPECT_EQ(reader.read_line(), Outcome(LineReader::Closed{}));
  // Each read asks for at most the limit plus 2, minus what is buffered.
  EXPECT_EQ(pipe.asked, (std::vector<std::size_t>{10, 8, 9, 9}));
}

// A line of exactly the limit fits with LF or CRLF. One extra byte before the ending, or limit + 2
// bytes without an LF, is TooLong. Each case is followed by "{}\n" so the reader always has more
// data.
TEST(LineReaderTest, LimitWithAndWithoutTheLineEnding) {
  struct Case {
    std::string stream;
    bool fits;
  };
  const std::string full(kRequestLineLimit, 'x');
  const Case cases[] = {
      {full + "\n", true}, {full + "\r\n", true}, {full + "x\n", false}, {full + "x\r\n", false}, {full + "xx", false},
  };
  for (const auto& c : cases) {
    FakePipe pipe;
    pipe.reads = {c.stream + "{}\n"};
    LineReader reader(pipe, kRequestLineLimit);
    auto got = reader.read_line();
    if (c.fits) {
      EXPECT_EQ(got, Outcome(full)) << c.stream.size();
    } else {
      EXPECT_EQ(got, Outcome(LineReader::TooLong{})) << c.stream.size();
    }
    // However large the limit, each single read asks for at most 512 bytes.
    for (auto n : pipe.asked) EXPECT_LE(n, 512u);
  }
  // A dropped over-long line with its LF lets the next line through.
  FakePipe pipe;
  // After the over-long line is dropped together with its LF, the next line is read normally
  // instead of being lost.
  pipe.reads = {full + "x\n{}\n"};
  LineReader reader(pipe, kRequestLineLimit);
  EXPECT_EQ(reader.read_line(), Outcome(LineReader::TooLong{}));
  EXPECT_EQ(reader.read_line(), Outcome(std::string("{}")));
}

// With 2000 bytes and no LF, the reader fills up to limit + 2 bytes in total and then reports
// TooLong. Calling again reports TooLong without another read, so the reader stays in that state.
TEST(LineReaderTest, FullBufferWithoutALineFeedStaysTooLong) {
  FakePipe pipe;
  pipe.reads = {std::string(2000, 'x')};
  LineReader reader(pipe, kRequestLineLimit);
  EXPECT_EQ(reader.read_line(), Outcome(LineReader::TooLong{}));
  std::size_t reads = pipe.asked.size();
  std::size_t total = 0;
  for (auto n : pipe.asked) total += n;
  // Never more than the limit plus 2 bytes were asked for.
  EXPECT_EQ(total, kRequestLineLimit + 2);
  EXPECT_EQ(reader.read_line(), Outcome(LineReader::TooLong{}));
  EXPECT_EQ(pipe.asked.size(), reads);
}

// The interrupted error is retried inside the same read_line and never surfaces. The other error,
// coming after a complete line, is returned as the next outcome.
TEST(LineReaderTest, InterruptedReadsAreRetriedOtherErrorsReturned) {
  FakePipe pipe;
  const auto broken = IoError::from_windows(109);
  pipe.reads = {std::unexpected(IoError::from_windows(kInterruptedCode)), std::string("a\n"), std::unexpected(broken)};
  LineReader reader(pipe, kRequestLineLimit);
  EXPECT_EQ(reader.read_line(), Outcome(std::string("a")));
  EXPECT_EQ(reader.read_line(), Outcome(broken));
}

TEST(RefusalTest, ConsoleChecks) {
  const ConsoleSession console{ConsoleUser::signed_in("S-1-5-21-1-2-3-1001"), 1};
  const ConsoleSession nobody{ConsoleUser::nobody(), 1};
  const ConsoleSession unreadable{ConsoleUser::unreadable(), 1};
  const ConsoleSession empty_sid{ConsoleUser::signed_in(""), 1};
  const ConsoleSession no_console{ConsoleUser::signed_in("S-1-5-21-1-2-3-1001"), std::nullopt};
  // Positional Asker fields: SID, session id, an approval flag (the one RequestChecks passes as
  // approved), a fourth flag set only for the S-1-5-18 askers, and an optional image path.
  const Asker user{"S-1-5-21-1-2-3-1001", 1, false, false, std::nullopt};
  const Asker other_session{"S-1-5-21-1-2-3-1001", 2, false, false, std::nullopt};
  const Asker other_user{"S-1-5-21-1-2-3-1002", 1, true, false, std::nullopt};
  const Asker system{"S-1-5-18", 1, true, true, std::nullopt};
  const Asker system_elsewhere{"S-1-5-18", 0, true, true, std::nullopt};
  const Asker no_sid{"", 1, false, false, std::nullopt};
  struct Case {
    const char* what;
    Asker asker;
    ConsoleSession console;
    std::optional<std::string> want;
  };
  // The session check comes first: a different session or no console session is "not at the PC",
  // even for the S-1-5-18 asker in session 0. A set approval flag does not get another user past
  // the user check. Empty SIDs on both sides do not count as a match. The S-1-5-18 asker in the
  // console session passes whoever is signed in, or nobody.
  const Case cases[] = {
      {"the signed-in user", user, console, std::nullopt},
      {"another session", other_session, console, "not at the PC"},
      {"no console session", user, no_console, "not at the PC"},
      {"another user", other_user, console, "not the signed-in user"},
      {"nobody signed in", user, nobody, "not the signed-in user"},
      {"user unreadable", user, unreadable, "not the signed-in user"},
      {"empty console SID", no_sid, empty_sid, "not the signed-in user"},
      {"LocalSystem, whoever is signed in", system, console, std::nullopt},
      {"LocalSystem, nobody signed in", system, nobody, std::nullopt},
      {"LocalSystem elsewhere", system_elsewhere, console, "not at the PC"},
  };
  for (const auto& c : cases) EXPECT_EQ(console_refusal(c.asker, c.console), c.want) << c.what;
}

TEST(RefusalTest, RequestChecks) {
  const std::string own = "\\Device\\HarddiskVolume3\\Program Files\\Hoplark\\Hoplark.exe";
  const std::string own_other_case = "\\device\\harddiskvolume3\\PROGRAM FILES\\hoplark\\hoplark.EXE";
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const ConsoleSession console{ConsoleUser::signed_in(sid), 1};
  const ConsoleSession elsewhere{ConsoleUser::signed_in(sid), 7};
  // Every asker here is the console user in session 1. Only the approval flag and the image path
  // vary.
  auto asker = [&](bool approved, std::optional<std::string> image) {
    return Asker{sid, 1, approved, false, std::move(image)};
  };
  struct Case {
    const char* what;
    Request request;
    Asker asker;
    ConsoleSession console;
    std::optional<std::string> owner;
    std::optional<std::string> want;
  };
  // Status and Watch pass from any session, and every other request needs the console session
  // first. Pair compares the image to own without regard to case. A missing or different image is
  // refused before approval is looked at, so an unapproved asker with no image gets the image
  // refusal. Remove needs an owner exactly equal to the asker's SID unless the approval flag is
  // set. An absent or empty owner is refused.
  const Case cases[] = {
      {"status from anywhere", {Request::Status{}}, asker(false, {}), elsewhere, {}, std::nullopt},
      {"watch from anywhere", {Request::Watch{}}, asker(false, {}), elsewhere, {}, std::nullopt},
      {"disconnect", {Request::Disconnect{}}, asker(false, {}), console, {}, std::nullopt},
      {"disconnect elsewhere", {Request::Disconnect{}}, asker(false, {}), elsewhere, {}, "not at the PC"},
      {"cancel elsewhere", {Request::CancelPair{}}, asker(true, {}), elsewhere, {}, "not at the PC"},
      {"keep reachable", {Request::KeepReachable{true}}, asker(false, {}), console, {}, std::nullopt},
      {"pair", {Request::Pair{}}, asker(true, own), console, {}, std::nullopt},
      {"pair, image in another case", {Request::Pair{}}, asker(true, own_other_case), console, {}, std::nullopt},
      {"pair elsewhere", {Request::Pair{}}, asker(true, own), elsewhere, {}, "not at the PC"},
      {"pair without image", {Request::Pair{}}, asker(true, {}), console, {}, "not Hoplark"},
      {"pair with empty image", {Request::Pair{}}, asker(true, ""), console, {}, "not Hoplark"},
      {"pair from another program", {Request::Pair{}}, asker(true, own + "x"), console, {}, "not Hoplark"},
      {"pair unapproved, no image", {Request::Pair{}}, asker(false, {}), console, {}, "not Hoplark"},
      {"pair unapproved", {Request::Pair{}}, asker(false, own), console, {}, "needs administrator approval"},
      {"remove own phone", {Request::Remove{"p"}}, asker(false, {}), console, sid, std::nullopt},
      {"remove ownerless phone", {Request::Remove{"p"}}, asker(false, {}), console, {}, "not your phone"},
      {"remove with empty owner", {Request::Remove{"p"}}, asker(false, {}), console, "", "not your phone"},
      {"remove another's phone", {Request::Remove{"p"}}, asker(false, {}), console, "S-1-5-21-9", "not your phone"},
      {"remove as administrator", {Request::Remove{"p"}}, asker(true, {}), console, "S-1-5-21-9", std::nullopt},
      {"remove elsewhere", {Request::Remove{"p"}}, asker(true, {}), elsewhere, sid, "not at the PC"},
  };
  for (const auto& c : cases) {
    // Makes a view into the case's owner string, which outlives the call it is passed to.
    std::optional<std::string_view> owner;
    if (c.owner) owner = *c.owner;
    EXPECT_EQ(request_refusal(c.request, c.asker, c.console, own, owner), c.want) << c.what;
  }
}

// Minimal stored-phone shape handed to phone_views: an id, a display name and an optional owner
// SID.
struct StoredPhone {
  std::string id;
  std::string name;
  std::optional<std::string> owner;
};

// mine is set only on an exact, case-sensitive SID match. "d" differs only by case and is not
// mine, and an empty owner never matches, not even an empty asker SID.
TEST(PhoneViewsTest, MineOnlyForTheExactOwner) {
  const std::vector<StoredPhone> phones = {
      {"a", "A", "S-1-5-21-1"}, {"b", "B", std::nullopt}, {"c", "C", ""}, {"d", "D", "s-1-5-21-1"}};
  EXPECT_EQ(phone_views(phones, "S-1-5-21-1"),
            (std::vector<PhoneView>{{"a", "A", true}, {"b", "B", false}, {"c", "C", false}, {"d", "D", false}}));
  EXPECT_EQ(phone_views(phones, ""),
            (std::vector<PhoneView>{{"a", "A", false}, {"b", "B", false}, {"c", "C", false}, {"d", "D", false}}));
}

TEST(ClientErrorTest, DisplayTexts) {
  EXPECT_EQ(ClientError::not_running().to_string(), "the Hoplark service is not running");
  EXPECT_EQ(ClientError::not_the_service().to_string(),
            "the control pipe is served by a process that is not the Hoplark service");
  // The failure text is the fixed prefix, a colon, then the IoError's own message.
  EXPECT_EQ(ClientError::failed(IoError::with_message(IoErrorKind::Other, "the pipe broke")).to_string(),
            "the control pipe failed: the pipe broke");
}

// log_text replaces the pairing URL with a placeholder so its parameters never reach a log.
// Strings are quoted and escaped, for example an embedded quote or a newline.
TEST(LogTextTest, AnswersWithoutThePairingLink) {
  const std::string link = "hoplark://pair?k=abc&s=0123456789abcdef0123456789abcdef&n=PC&v=1";
  auto code = log_text(Response{Response::Code{link, 1500}});
  EXPECT_EQ(code, "Code { url: <pairing link>, expires_in_ms: 1500 }");
  // Checks that the link's long parameter appears nowhere in the text, not just that the
  // placeholder is present.
  EXPECT_EQ(code.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(log_text(Response{Response::Done{}}), "Done");
  EXPECT_EQ(log_text(Response{Response::Refused{"not \"Hoplark\""}}), "Refused { reason: \"not \\\"Hoplark\\\"\" }");
  StatusView view{
      PhoneView{"a", "Anna", true}, true, {PhoneView{"a", "Anna", true}, PhoneView{"b", "B\n", false}}, false, true};
  EXPECT_EQ(log_text(Response{Response::Status{view}}),
            "Status { connected: PhoneView { id: \"a\", name: \"Anna\", mine: true }, in_session: true, phones: "
            "[PhoneView { id: \"a\", name: \"Anna\", mine: true }, PhoneView { id: \"b\", name: \"B\\n\", mine: false "
            "}], keep_reachable: false, pairing: true }");
  // A bare StatusView renders its fields without the Status wrapper, and an absent connected phone
  // shows as "absent" rather than null.
  EXPECT_EQ(log_text(StatusView{}),
            "connected: absent, in_session: false, phones: [], keep_reachable: false, pairing: false");
}

}  // namespace
}  // namespace hoplark::host
