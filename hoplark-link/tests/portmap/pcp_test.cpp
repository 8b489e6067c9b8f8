// The PCP MAP request's bytes and the strict reading of answers.
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "link/portmap/pcp.h"

namespace hoplark::link {
namespace {

using asio::ip::make_address;

// Twelve bytes that the gateway echoes back; an answer that carries any other nonce is refused.
const PcpNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A gateway's answer to a MAP request, built from the request's own bytes.
std::vector<std::uint8_t> answer_to(std::vector<std::uint8_t> request, std::uint8_t result, std::uint32_t lifetime,
                                    std::uint32_t epoch, std::array<std::uint8_t, 4> external, std::uint16_t port) {
  // a is the request copy, rewritten in place. It gets the answer bit on the opcode, a zero
  // reserved byte, the result, lifetime and epoch, and a zeroed client-address field at bytes 12
  // to 24. The nonce, protocol and internal port at bytes 24 to 42 stay as sent, so they match.
  // The external port goes at byte 42, and the external address in IPv4-mapped form goes at bytes
  // 44 to 60.
  auto& a = request;
  a[1] |= 0x80;
  a[2] = 0;
  a[3] = result;
  store_be32(a.data() + 4, lifetime);
  store_be32(a.data() + 8, epoch);
  std::fill(a.begin() + 12, a.begin() + 24, 0);
  store_be16(a.data() + 42, port);
  std::fill(a.begin() + 44, a.begin() + 54, 0);
  a[54] = a[55] = 0xff;
  std::copy(external.begin(), external.end(), a.begin() + 56);
  return a;
}

std::vector<std::uint8_t> request() {
  PcpMapRequest r;
  r.nonce = kNonce;
  r.client = make_address("192.168.1.2");
  r.internal_port = 7842;
  r.lifetime_s = 7200;
  return write_pcp_map_request(r);
}

TEST(Pcp, TheMapRequestCarriesTheClientThePortAndTheNonce) {
  auto bytes = request();
  ASSERT_EQ(bytes.size(), kPcpMapSize);
  EXPECT_EQ(bytes[0], 2);  // version
  EXPECT_EQ(bytes[1], 1);  // MAP, a request
  // The lifetime, 7200 = 0x1c20, sits in network order at bytes 4 to 8.
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 8)),
            (std::vector<std::uint8_t>{0, 0, 0x1c, 0x20}));
  // The client address in its IPv4-mapped form.
  EXPECT_EQ(bytes[18], 0xff);
  EXPECT_EQ(bytes[19], 0xff);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 20, bytes.begin() + 24)),
            (std::vector<std::uint8_t>{192, 168, 1, 2}));
  EXPECT_TRUE(std::equal(kNonce.begin(), kNonce.end(), bytes.begin() + 24));
  EXPECT_EQ(bytes[36], 17);  // UDP
  EXPECT_EQ(load_be16(bytes.data() + 40), 7842);
  // No suggestion: the IPv4-mapped any address.
  EXPECT_EQ(bytes[54], 0xff);
  // An IPv4-mapped address has ten zero bytes and two 0xff before its four bytes, so 0xff at byte
  // 54 and zeros at 56 to 59 make it the any address.
  EXPECT_EQ(bytes[56] | bytes[57] | bytes[58] | bytes[59], 0);
}

TEST(Pcp, AGrantedAnswerGivesTheExternalAddressLifetimeAndEpoch) {
  auto a = read_pcp_map_answer(answer_to(request(), 0, 3600, 99, {198, 51, 100, 20}, 40001), kNonce, 7842);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->result, kPcpSuccess);
  EXPECT_EQ(a->external, asio::ip::udp::endpoint(make_address("198.51.100.20"), 40001));
  EXPECT_EQ(a->lifetime_s, 3600u);
  EXPECT_EQ(a->epoch_s, 99u);
  // Options after the MAP fields are allowed and skipped.
  auto longer = answer_to(request(), 0, 3600, 99, {198, 51, 100, 20}, 40001);
  // The eight extra bytes keep the length a multiple of four.
  longer.resize(longer.size() + 8, 0);
  EXPECT_TRUE(read_pcp_map_answer(longer, kNonce, 7842));
}

TEST(Pcp, ARefusalIsAnAnswerWithItsResultCode) {
  auto a = read_pcp_map_answer(answer_to(request(), 2, 0, 5, {0, 0, 0, 0}, 0), kNonce, 7842);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->result, 2);
  EXPECT_EQ(pcp_result_text(a->result), "not authorized");
}

// Each case spoils one copy of a granted answer. The checks are: a length at least the MAP size, a
// multiple of four and bounded above; then version 2, the answer opcode, the nonce, protocol 17
// and the internal port; and last, a nonzero external port and address.
TEST(Pcp, MalformedOrForeignAnswersAreRefused) {
  auto good = answer_to(request(), 0, 3600, 1, {198, 51, 100, 20}, 40001);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    const char* says;
  };
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }, "too short"},
      {"NAT-PMP version", [](auto& b) { b[0] = 0; }, "version 0"},
      {"a request, not an answer", [](auto& b) { b[1] = 1; }, "opcode"},
      {"cut short", [](auto& b) { b.resize(56); }, "not a MAP answer"},
      {"not a multiple of four", [](auto& b) { b.push_back(0); }, "not a MAP answer"},
      {"too long", [](auto& b) { b.resize(1104); }, "not a MAP answer"},
      {"another nonce", [](auto& b) { b[30] ^= 1; }, "nonce"},
      {"TCP", [](auto& b) { b[36] = 6; }, "protocol 6"},
      {"another internal port", [](auto& b) { b[41] ^= 1; }, "internal port"},
      {"no external port", [](auto& b) { b[42] = b[43] = 0; }, "no external address"},
      {"no external address", [](auto& b) { std::fill(b.begin() + 56, b.end(), 0); }, "no external address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one case's spoiling does not carry into the next.
    auto bytes = good;
    c.spoil(bytes);
    auto a = read_pcp_map_answer(bytes, kNonce, 7842);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().to_string().find(c.says), std::string::npos) << a.error().to_string();
  }
}

}  // namespace
}  // namespace hoplark::link
