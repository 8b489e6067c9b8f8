// NAT-PMP's two requests byte for byte, the strict reading of the gateway's
// answers, and the mapping that a pair of granted answers makes.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "link/portmap/natpmp.h"

namespace hoplark::link {
namespace {

using asio::ip::make_address;
using Bytes = std::vector<std::uint8_t>;

// Copies a request's fixed-size array into a vector, so that it can be compared with the Bytes
// literals below.
template <std::size_t N>
Bytes as_bytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// An answer's 8-byte head: version 0, then the opcode with its high bit set to mark an answer,
// then the result and epoch in network order. An address answer's second byte therefore reads as
// opcode 128 and a mapping answer's as 129, as the failures below show.
Bytes head(std::uint8_t opcode, std::uint16_t result, std::uint32_t epoch) {
  Bytes b = {0, static_cast<std::uint8_t>(0x80 | opcode)};
  append_be16(b, result);
  append_be32(b, epoch);
  return b;
}

// An address answer is the head followed by the four address bytes, 12 bytes in all.
Bytes address_answer(std::uint16_t result, std::uint32_t epoch, std::array<std::uint8_t, 4> address) {
  auto b = head(kNatPmpOpAddress, result, epoch);
  b.insert(b.end(), address.begin(), address.end());
  return b;
}

// A UDP mapping answer is the head, then the internal port, the external port and the lifetime, 16
// bytes in all.
Bytes map_answer(std::uint16_t result, std::uint32_t epoch, std::uint16_t internal, std::uint16_t external,
                 std::uint32_t lifetime) {
  auto b = head(kNatPmpOpMapUdp, result, epoch);
  append_be16(b, internal);
  append_be16(b, external);
  append_be32(b, lifetime);
  return b;
}

// The address request is two bytes and the mapping request twelve. 7842 is 0x1ea2, 40001 is
// 0x9c41, and the lifetime 0x01020304 is laid out most significant byte first.
TEST(NatPmp, TheRequestsAreTheirFixedBytes) {
  EXPECT_EQ(as_bytes(write_natpmp_address_request()), (Bytes{0, 0}));
  // Ports and lifetime in network order; bytes 2 and 3 reserved.
  EXPECT_EQ(as_bytes(write_natpmp_map_request(7842, 40001, 0x01020304)),
            (Bytes{0, 1, 0, 0, 0x1e, 0xa2, 0x9c, 0x41, 1, 2, 3, 4}));
  // A deletion: no suggested port, no lifetime.
  EXPECT_EQ(as_bytes(write_natpmp_map_request(7842, 0, 0)), (Bytes{0, 1, 0, 0, 0x1e, 0xa2, 0, 0, 0, 0, 0, 0}));
}

TEST(NatPmp, GrantedAnswersGiveEveryField) {
  // Values with their high bits set, so that a byte-order slip shows.
  auto a = read_natpmp_answer(address_answer(0, 0xfedcba98, {198, 51, 100, 20}), kNatPmpOpAddress, 7842);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->result, kNatPmpSuccess);
  EXPECT_EQ(a->epoch, 0xfedcba98u);
  EXPECT_EQ(a->address, (std::array<std::uint8_t, 4>{198, 51, 100, 20}));

  // 0xc351, which is 50001, sets the top bit of a 16-bit port, and 0x80000e10 is 3600 with bit 31
  // set.
  auto m = read_natpmp_answer(map_answer(0, 0x80000002, 7842, 0xc351, 0x80000e10), kNatPmpOpMapUdp, 7842);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->epoch, 0x80000002u);
  EXPECT_EQ(m->internal_port, 7842);
  EXPECT_EQ(m->external_port, 0xc351);
  EXPECT_EQ(m->lifetime_s, 0x80000e10u);
}

// Codes 1 to 5 have names, and any other code, such as 300, is shown by its number. A refusal
// still reads as an answer, with its code kept in result.
TEST(NatPmp, RefusalsAreAnswersWithTheirResultCode) {
  struct Case {
    std::uint16_t result;
    const char* text;
  };
  const Case cases[] = {
      {1, "unsupported version"}, {2, "not authorized or refused"}, {3, "network failure"},
      {4, "out of resources"},    {5, "unsupported opcode"},        {300, "result 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A refusal may be the head alone or the answer's full size.
    for (const auto& bytes : {head(kNatPmpOpMapUdp, c.result, 77), map_answer(c.result, 77, 7842, 0, 0)}) {
      auto a = read_natpmp_answer(bytes, kNatPmpOpMapUdp, 7842);
      ASSERT_TRUE(a) << a.error().to_string();
      EXPECT_EQ(a->result, c.result);
      EXPECT_EQ(a->epoch, 77u);
    }
    // An address refusal can also be read from the head alone.
    auto a = read_natpmp_answer(head(kNatPmpOpAddress, c.result, 77), kNatPmpOpAddress, 7842);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result, c.result);
    EXPECT_EQ(natpmp_result_text(c.result), c.text);
  }
}

// The failures below cover each check: at least the 8-byte head, version 0, an answer of the
// expected opcode, and the exact size of a grant (12 bytes for the address, 16 for a mapping). A
// refusal must be 8 or 16 bytes, and a mapping answer must carry the internal port asked, 7842,
// even when it is refused.
TEST(NatPmp, MalformedOrForeignAnswersAreRefused) {
  const auto good = map_answer(0, 9, 7842, 40001, 3600);
  struct Case {
    const char* name;
    std::uint8_t opcode;
    std::function<Bytes()> bytes;
    const char* says;
  };
  const Case cases[] = {
      {"empty", kNatPmpOpMapUdp, [] { return Bytes{}; }, "0 bytes is too short"},
      {"one byte", kNatPmpOpMapUdp, [] { return Bytes{0}; }, "1 bytes is too short"},
      {"PCP's version", kNatPmpOpMapUdp,
       [&] {
         auto b = good;
         // Version 2 is the one PCP speaks.
         b[0] = 2;
         return b;
       },
       "version 2"},
      {"a request, not an answer", kNatPmpOpMapUdp,
       [&] {
         auto b = good;
         // Opcode 1 without its high bit is the mapping request itself, not an answer to it.
         b[1] = 1;
         return b;
       },
       "opcode 1"},
      {"the address answer for a mapping", kNatPmpOpMapUdp,
       [] {
         return address_answer(0, 9, {1, 2, 3, 4});
       },
       "opcode 128"},
      {"a mapping answer for the address", kNatPmpOpAddress, [&] { return good; }, "opcode 129"},
      {"a TCP mapping answer", kNatPmpOpMapUdp,
       [&] {
         auto b = good;
         // 0x82 is an answer to opcode 2, the TCP mapping, and reads as 130.
         b[1] = 0x82;
         return b;
       },
       "opcode 130"},
      {"a head cut short", kNatPmpOpMapUdp, [&] { return Bytes(good.begin(), good.begin() + 7); }, "too short"},
      {"a grant of the head alone", kNatPmpOpMapUdp, [] { return head(kNatPmpOpMapUdp, 0, 9); },
       "8 bytes where 16 were due"},
      {"a grant cut short", kNatPmpOpMapUdp, [&] { return Bytes(good.begin(), good.end() - 1); },
       "15 bytes where 16 were due"},
      {"a grant too long", kNatPmpOpMapUdp,
       [&] {
         auto b = good;
         // One trailing byte makes 17, and the answer is refused even though every field before it
         // is valid.
         b.push_back(0);
         return b;
       },
       "17 bytes where 16 were due"},
      {"an address grant too long", kNatPmpOpAddress,
       [] {
         auto b = address_answer(0, 9, {1, 2, 3, 4});
         b.push_back(0);
         return b;
       },
       "13 bytes where 12"},
      {"a refusal of another size", kNatPmpOpMapUdp,
       [] {
         auto b = head(kNatPmpOpMapUdp, 2, 9);
         // A refused head padded to 12 bytes, which is neither of the two sizes a refusal may
         // have.
         b.resize(12);
         return b;
       },
       "12 bytes where 16"},
      {"another internal port", kNatPmpOpMapUdp, [] { return map_answer(0, 9, 7843, 40001, 3600); },
       "internal port 7843"},
      {"a refusal for another internal port", kNatPmpOpMapUdp, [] { return map_answer(2, 9, 7843, 0, 0); },
       "internal port 7843"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 7842 is the internal port the answer must carry.
    auto a = read_natpmp_answer(c.bytes(), c.opcode, 7842);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().to_string().find(c.says), std::string::npos) << a.error().to_string();
  }
}

TEST(NatPmp, TwoGrantedAnswersMakeOneMapping) {
  // value() is safe here because every answer below is well formed; the refused ones still read as
  // answers.
  auto read = [](const Bytes& b, std::uint8_t opcode) { return read_natpmp_answer(b, opcode, 7842).value(); };
  const auto address = read(address_answer(0, 500, {198, 51, 100, 20}), kNatPmpOpAddress);
  const auto mapping = read(map_answer(0, 501, 7842, 40002, 3600), kNatPmpOpMapUdp);
  auto m = natpmp_mapping(address, mapping);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->external, asio::ip::udp::endpoint(make_address("198.51.100.20"), 40002));
  EXPECT_EQ(m->lifetime, std::chrono::seconds(3600));
  // The mapping's epoch, the later of the two.
  EXPECT_EQ(m->epoch, 501u);

  struct Case {
    const char* name;
    NatPmpAnswer address, mapping;
    const char* says;
  };
  const Case cases[] = {
      {"two address answers", address, address, "wrong kinds"},
      {"a refused address", read(head(kNatPmpOpAddress, 3, 500), kNatPmpOpAddress), mapping,
       "refuses: network failure"},
      {"a refused mapping", address, read(head(kNatPmpOpMapUdp, 4, 501), kNatPmpOpMapUdp), "refuses: out of resources"},
      {"no external port", address, read(map_answer(0, 501, 7842, 0, 3600), kNatPmpOpMapUdp), "maps nothing"},
      {"no lifetime", address, read(map_answer(0, 501, 7842, 40002, 0), kNatPmpOpMapUdp), "maps nothing"},
      {"no external address", read(address_answer(0, 500, {0, 0, 0, 0}), kNatPmpOpAddress), mapping, "0.0.0.0"},
      {"a multicast address", read(address_answer(0, 500, {224, 0, 0, 1}), kNatPmpOpAddress), mapping, "224.0.0.1"},
      {"a loopback address", read(address_answer(0, 500, {127, 0, 0, 1}), kNatPmpOpAddress), mapping, "127.0.0.1"},
      {"the broadcast address", read(address_answer(0, 500, {255, 255, 255, 255}), kNatPmpOpAddress), mapping,
       "255.255.255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = natpmp_mapping(c.address, c.mapping);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.says), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
}  // namespace hoplark::link
