// The stall watch's judgement of a connection's writes, fed the readings
// Linux gives at each look: which limit a connection gets as its client is
// heard from, what is in flight is sent to it again, and it acknowledges
// some of it or none; and, where the system gives none, what the socket
// took alone.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/write_watch.h"

namespace hoplark::relay {
namespace {

using Writes = WriteWatch::Writes;

std::string name_of(Writes w) {
  switch (w) {
    case Writes::Moved:
      return "moved";
    case Writes::WaitForClient:
      return "the stall limit";
    case Writes::WaitForPath:
      return "the silence limit";
  }
  return "?";
}

// One look at a connection whose relay queue holds a ping for its client,
// behind segments in flight that its system holds with a few more bytes
// unsent: the system's counts of segments from the client and of segments
// sent again, how much of all the socket took it still holds (less, once
// the client acknowledges some), and what the watch should make of it.
struct Look {
  std::uint32_t segments_in;
  std::uint32_t resent;
  std::size_t held;
  Writes expected;
};

constexpr std::uint64_t kSent = 100'000;
constexpr std::size_t kHeld = 20'000;

struct Case {
  const char* name;
  std::vector<Look> looks;
};

TEST(WriteWatchTest, AClientHeardBeforeAndAfterWhatIsInFlightIsSentAgainGetsTheStallLimit) {
  // The first look sees the socket's bytes for the first time, which is
  // progress; the next sets what the client has shown since they stopped.
  const Case cases[] = {
      {"a path dark both ways, resending what is in flight",
       {{5, 2, kHeld, Writes::Moved},
        {5, 2, kHeld, Writes::WaitForPath},
        {5, 3, kHeld, Writes::WaitForPath},
        {5, 4, kHeld, Writes::WaitForPath},
        {5, 5, kHeld, Writes::WaitForPath}}},
      {"heard, sent again, heard again a look later",
       {{5, 2, kHeld, Writes::Moved},
        {5, 2, kHeld, Writes::WaitForPath},
        {6, 2, kHeld, Writes::WaitForPath},
        {6, 3, kHeld, Writes::WaitForPath},
        {6, 3, kHeld, Writes::WaitForPath},
        {7, 3, kHeld, Writes::WaitForClient},
        {7, 3, kHeld, Writes::WaitForClient}}},
      {"heard again and again, nothing sent again between: the path may be coming back",
       {{5, 2, kHeld, Writes::Moved},
        {5, 2, kHeld, Writes::WaitForPath},
        {6, 2, kHeld, Writes::WaitForPath},
        {7, 2, kHeld, Writes::WaitForPath},
        {8, 2, kHeld, Writes::WaitForPath},
        {9, 2, kHeld, Writes::WaitForPath},
        {10, 2, kHeld, Writes::WaitForPath}}},
      {"heard at the look after the resend only: sent before the resend reached it",
       {{5, 2, kHeld, Writes::Moved},
        {5, 2, kHeld, Writes::WaitForPath},
        {6, 2, kHeld, Writes::WaitForPath},
        {6, 3, kHeld, Writes::WaitForPath},
        {7, 3, kHeld, Writes::WaitForPath},
        {7, 3, kHeld, Writes::WaitForPath}}},
      {"sent again before it was heard, then heard",
       {{5, 2, kHeld, Writes::Moved},
        {5, 2, kHeld, Writes::WaitForPath},
        {5, 3, kHeld, Writes::WaitForPath},
        {6, 3, kHeld, Writes::WaitForPath},
        {6, 3, kHeld, Writes::WaitForPath},
        {7, 3, kHeld, Writes::WaitForPath}}},
      {"back from the dark: heard, sent again and acknowledged, then heard while its next bytes are in flight",
       {{5, 2, kHeld, Writes::Moved},
        {5, 2, kHeld, Writes::WaitForPath},
        {6, 2, kHeld, Writes::WaitForPath},
        {6, 3, kHeld, Writes::WaitForPath},
        {7, 3, kHeld - 1'000, Writes::Moved},
        {7, 3, kHeld - 1'000, Writes::WaitForPath},
        {7, 3, kHeld - 1'000, Writes::WaitForPath},
        {8, 3, kHeld - 1'000, Writes::WaitForPath},
        {9, 3, kHeld - 1'000, Writes::WaitForPath}}},
      {"refusing, then acknowledging: heard again is not a refusal until sent again since",
       {{5, 2, kHeld, Writes::Moved},
        {5, 2, kHeld, Writes::WaitForPath},
        {6, 2, kHeld, Writes::WaitForPath},
        {6, 3, kHeld, Writes::WaitForPath},
        {6, 3, kHeld, Writes::WaitForPath},
        {7, 3, kHeld, Writes::WaitForClient},
        {8, 3, kHeld - 1'000, Writes::Moved},
        {8, 3, kHeld - 1'000, Writes::WaitForPath},
        {9, 3, kHeld - 1'000, Writes::WaitForPath},
        {10, 3, kHeld - 1'000, Writes::WaitForPath}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWatch watch;
    std::vector<std::string> got, expected;
    for (const auto& l : c.looks) {
      got.push_back(name_of(watch.look(true, kSent, [&] {
        return std::optional<SystemHeld>(SystemHeld{
            .held = l.held, .unsent = 1'000, .in_flight = 4, .segments_in = l.segments_in, .resent = l.resent});
      })));
      expected.push_back(name_of(l.expected));
    }
    EXPECT_EQ(got, expected);
  }
}

// Where the system does not say what it holds, the bytes the socket took
// are all the progress there is: a look that finds none taken since the
// last, with something of the relay's waiting, is a client that takes
// nothing.
TEST(WriteWatchTest, WhereTheSystemDoesNotSayOnlyWhatTheSocketTookIsProgress) {
  struct Unread {
    std::uint64_t sent;
    Writes expected;
  };
  struct UnreadCase {
    const char* name;
    std::vector<Unread> looks;
  };
  const UnreadCase cases[] = {
      {"nothing taken since the first look",
       {{kSent, Writes::Moved}, {kSent, Writes::WaitForClient}, {kSent, Writes::WaitForClient}}},
      {"taken, then nothing",
       {{kSent, Writes::Moved},
        {kSent + 1'000, Writes::Moved},
        {kSent + 2'000, Writes::Moved},
        {kSent + 2'000, Writes::WaitForClient}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWatch watch;
    std::vector<std::string> got, expected;
    for (const auto& l : c.looks) {
      got.push_back(name_of(watch.look(true, l.sent, [] { return std::optional<SystemHeld>(); })));
      expected.push_back(name_of(l.expected));
    }
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace hoplark::relay
