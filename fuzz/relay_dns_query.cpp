// The relay's DNS answers: any message over UDP or TCP is answered or
// ignored; an answer is a response with the question's id, and one over UDP
// fits the largest datagram the relay sends and, to a source without a
// valid cookie, three times the question. A slipped answer is a truncated
// response, held to the same bound, with the code the whole answer has.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "link/address/address_record.h"
#include "link/address/reach.h"
#include "relay/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hoplark;
  static const relay::DnsZone zone =
      relay::DnsZone::make({.zone = "ids.relay.test.", .ttl = 30, .server_name = "relay.test."}).value();
  // One id holds a record as large as records get, so answers can be long.
  static const std::vector<std::uint8_t> held(link::kAddressRecordMaxSize, 0x5a);
  static const relay::RecordSource records = [](const link::EndpointId& id) -> const std::vector<std::uint8_t>* {
    return id[0] == 0 ? &held : nullptr;
  };
  static const relay::DnsCookieSecret secret{1, 2, 3};
  // Held at 1970 for ever, so that one input always gets the same answers.
  static relay::DnsCookies cookies(secret, std::make_shared<ManualClock>(WallTime{0}));
  std::span<const std::uint8_t> query(data, size);
  static const relay::DnsAsker askers[] = {
      {relay::DnsTransport::Udp, nullptr, {}, 3},
      {relay::DnsTransport::Tcp, nullptr, {}, 3},
      {relay::DnsTransport::Udp, &cookies, asio::ip::make_address("192.0.2.1"), 3},
      {relay::DnsTransport::Udp, &cookies, asio::ip::make_address("192.0.2.1"), 3, true},
  };
  std::optional<std::vector<std::uint8_t>> answers[std::size(askers)];
  for (std::size_t i = 0; i < std::size(askers); ++i) {
    const auto& asker = askers[i];
    auto& answer = answers[i];
    answer = relay::answer_dns_query(query, zone, records, asker);
    if (!answer) continue;
    if (answer->size() < 12 || (*answer)[0] != data[0] || (*answer)[1] != data[1]) __builtin_trap();
    if (((*answer)[2] & 0x80) == 0) __builtin_trap();
    bool udp = asker.transport == relay::DnsTransport::Udp;
    if (udp && answer->size() > link::kMaxUdpPayload) __builtin_trap();
    // No cookie made here is valid for the fuzzer's bytes (a forged one
    // would need the secret), so every UDP source is unproven.
    if (udp && answer->size() > 12 && answer->size() > 3 * size) __builtin_trap();
    if (answer->size() > 65535) __builtin_trap();
    // What the rate limit lets slip is a truncated response.
    if (asker.truncate && ((*answer)[2] & 0x82) != 0x82) __builtin_trap();
  }
  // A slipped answer says what the whole one would have: the same code.
  const auto& whole = answers[2];
  const auto& slipped = answers[3];
  if (whole.has_value() != slipped.has_value()) __builtin_trap();
  if (whole && ((*whole)[3] & 0x0f) != ((*slipped)[3] & 0x0f)) __builtin_trap();
  return 0;
}
