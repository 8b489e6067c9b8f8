// The path layer's wire: binding checks that only the two ends of one
// connection can make or answer, and the candidate and discovery messages.
#include <gtest/gtest.h>

#include "base/bytes.h"

#include "link/paths/path_check.h"
#include "link/paths/path_messages.h"
#include "link_testing/sim_path_peer.h"

namespace hoplark::link {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using link_testing::sim_check_key;

// Gives the error text of a failed result, or "(no error)" when it succeeded, so a failed
// expectation prints what actually came back.
std::string error_of(const auto& result) {
  return result ? std::string("(no error)") : result.error().to_string();
}

TEST(PathCheck, ReadsBackAtThePeerAndNameItsConnection) {
  auto client = sim_check_key(1, true), server = sim_check_key(1, false);
  // One request without a mapped address and two answers, one with an IPv4 and one with an IPv6
  // mapped endpoint, so both address families pass through the writer and reader.
  const PathCheck cases[] = {
      {PathCheck::Kind::Request, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, std::nullopt},
      {PathCheck::Kind::Answer,
       {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
       udp::endpoint(make_address("203.0.113.7"), 40001)},
      {PathCheck::Kind::Answer,
       {0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0},
       udp::endpoint(make_address("2001:db8::1:2"), 7842)},
  };
  for (const auto& check : cases) {
    // Written with the client's key and read with the server's: each end reads only what the other
    // end of the same connection wrote.
    auto bytes = write_path_check(check, client);
    EXPECT_TRUE(looks_like_path_check(bytes));
    EXPECT_LE(bytes.size(), kPathCheckMax);
    // The layout of a binding message: type, length of what follows the
    // header, the magic cookie, the transaction id.
    EXPECT_EQ(load_be16(bytes.data()), check.kind == PathCheck::Kind::Request ? 0x0001 : 0x0101);
    // The length field counts only what follows the 20-byte header.
    EXPECT_EQ(std::size_t{load_be16(bytes.data() + 2)}, bytes.size() - 20);
    // Checks the first and last bytes of the cookie, which sit at bytes 4 to 7.
    EXPECT_EQ(bytes[4], 0x21);
    EXPECT_EQ(bytes[7], 0x42);
    // The tag can be read without any key, and it matches the tag the receiving end calls its own.
    EXPECT_EQ(read_path_check_tag(bytes).value(), server.own_tag);
    auto read = read_path_check(bytes, server);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, check);
  }
}

TEST(PathCheck, OnlyThePeerOfThisConnectionIsBelieved) {
  auto client = sim_check_key(1, true), server = sim_check_key(1, false);
  PathCheck request{PathCheck::Kind::Request, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, std::nullopt};
  auto bytes = write_path_check(request, client);
  // Its own check come back to it; another connection's ends; a key that
  // shares the tag but not the secret.
  PathCheckKey forger = server;
  // Flipping one bit of the secret leaves the tag alone, so this reader gets past the tag and
  // fails only on integrity.
  forger.secret[0] ^= 1;
  const std::pair<const char*, PathCheckKey> readers[] = {
      {"its own sender", client}, {"another connection", sim_check_key(2, false)}, {"a forger", forger}};
  for (const auto& [who, key] : readers) {
    auto read = read_path_check(bytes, key);
    ASSERT_FALSE(read) << who;
    EXPECT_EQ(read.error().to_string(), "a path check does not carry this connection's integrity") << who;
  }
  // Every changed byte is refused, whichever field it lands in.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto changed = bytes;
    // Flipping one bit in each position in turn means no byte of the check goes unprotected.
    changed[i] ^= 0x10;
    EXPECT_FALSE(read_path_check(changed, server)) << "byte " << i;
  }
}

TEST(PathCheck, RefusesWhatIsNotACheck) {
  auto server = sim_check_key(1, false);
  // A request with an empty transaction id, used as the base that each broken case changes in one
  // place.
  auto good = write_path_check({PathCheck::Kind::Request, {}, std::nullopt}, sim_check_key(1, true));
  auto with_type = [&](std::uint16_t type) {
    auto b = good;
    store_be16(b.data(), type);
    return b;
  };
  auto cut = good;
  // Drops the last 8 bytes and then fixes the low byte of the length field, so the only fault left
  // is the missing fingerprint; this works only while the length stays under 256.
  cut.resize(good.size() - 8);
  cut[3] = static_cast<std::uint8_t>(cut.size() - 20);
  auto longer = good;
  // Four bytes are added but the length field is not updated, so the declared length and the real
  // size disagree.
  longer.insert(longer.end(), {0, 0, 0, 0});
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{0x40, 0x21, 0x12, 0xA4, 0x42}, "no check layout"},
      {{}, "no check layout"},
      {with_type(0x0111), "another kind"},
      {with_type(0x4001), "no check layout"},
      {cut, "no fingerprint"},
      {longer, "wrong length"},
  };
  // Errors are matched by substring, so each case pins down only the part of the message that
  // names its fault.
  for (const auto& [bytes, want] : cases) {
    auto read = read_path_check(bytes, server);
    ASSERT_FALSE(read) << want;
    EXPECT_NE(read.error().to_string().find(want), std::string::npos) << error_of(read);
  }
  // An answer must say where the request came from.
  auto no_mapped = write_path_check({PathCheck::Kind::Answer, {}, std::nullopt}, sim_check_key(1, true));
  EXPECT_EQ(error_of(read_path_check(no_mapped, server)), "a path check answer without its mapped address");
}

TEST(PathMessage, ReadsBackWhatItWrites) {
  CandidateList many{7, {}};
  // Exactly kCandidatesMax candidates on distinct ports: the largest list that reads back whole.
  for (std::uint16_t i = 0; i < kCandidatesMax; ++i)
    many.candidates.push_back({CandidateKind::Local, udp::endpoint(make_address("10.0.0.1"), 1000 + i)});
  const PathMessage cases[] = {
      CandidateList{0, {}},
      CandidateList{0xfffffffe,
                    {{CandidateKind::Local, udp::endpoint(make_address("192.168.1.2"), 7842)},
                     {CandidateKind::Observed, udp::endpoint(make_address("203.0.113.9"), 40000)},
                     {CandidateKind::Mapped, udp::endpoint(make_address("2001:db8::9"), 65535)}}},
      many,
      ObservedAddress{udp::endpoint(make_address("198.51.100.1"), 1)},
      ObservedAddress{udp::endpoint(make_address("2001:db8::1"), 443)},
  };
  for (const auto& m : cases) {
    auto read = read_path_message(write_path_message(m));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, m);
  }
  // A longer list is cut to what a reader takes.
  auto longer = many;
  longer.candidates.push_back({CandidateKind::Local, udp::endpoint(make_address("10.0.0.2"), 1)});
  EXPECT_EQ(read_path_message(write_path_message(longer)).value(), PathMessage(many));
}

TEST(PathMessage, RefusesWhatItDoesNotSpeak) {
  // Appends four IPv4 address bytes and a big-endian port to the given head bytes.
  auto v4 = [](std::vector<std::uint8_t> head, std::vector<std::uint8_t> addr, std::uint16_t port) {
    head.insert(head.end(), addr.begin(), addr.end());
    append_be16(head, port);
    return head;
  };
  // The list's kind byte, four generation bytes, and a count one above kCandidatesMax; the count
  // is a single byte, so kCandidatesMax must stay below 255.
  std::vector<std::uint8_t> too_many{1, 0, 0, 0, 1, kCandidatesMax + 1};
  // Runs kCandidatesMax + 1 times, so the entries match the count and the only fault is the count
  // itself.
  for (std::size_t i = 0; i <= kCandidatesMax; ++i) {
    auto c = v4({1, 4}, {10, 0, 0, 1}, 5);
    too_many.insert(too_many.end(), c.begin(), c.end());
  }
  // In these cases kind 2 is an observed address with family byte 4; port 0, the unspecified
  // address and multicast are all addresses no packet can reach.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{}, "empty"},
      {{9}, "unknown kind"},
      {{2, 4, 1, 2}, "cut short"},
      {v4({2, 5}, {1, 2, 3, 4}, 80), "unknown address family"},
      {v4({2, 4}, {1, 2, 3, 4}, 0), "no packet can reach"},
      {v4({2, 4}, {0, 0, 0, 0}, 80), "no packet can reach"},
      {v4({2, 4}, {224, 0, 0, 1}, 80), "no packet can reach"},
      {[&] {
         // A valid observed address followed by one extra byte.
         auto b = v4({2, 4}, {1, 2, 3, 4}, 80);
         b.push_back(0);
         return b;
       }(),
       "bytes after its end"},
      {{1, 0, 0, 0, 1}, "cut short"},
      {{1, 0, 0, 0, 1, 1}, "cut short"},
      {v4({1, 0, 0, 0, 1, 1, 4, 4}, {1, 2, 3, 4}, 80), "unknown kind"},
      {v4({1, 0, 0, 0, 1, 1, 0, 4}, {1, 2, 3, 4}, 80), "unknown kind"},
      {v4({1, 0, 0, 0, 1, 0}, {1, 2, 3, 4}, 80), "bytes after its end"},
      {too_many, "too many candidates"},
  };
  // Each case must fail, and its error must contain the expected phrase.
  for (const auto& [bytes, want] : cases) {
    auto read = read_path_message(bytes);
    ASSERT_FALSE(read) << want;
    EXPECT_NE(read.error().to_string().find(want), std::string::npos) << error_of(read);
  }
}

}  // namespace
}  // namespace hoplark::link
