// What the relay's DNS tests share: the zone they answer for, signed records
// to answer with, and a fixture that answers for one id's record in-process.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "link/address/address_record.h"
#include "link/lookup/dns_record.h"
#include "link_testing/host_keys.h"
#include "relay/dns.h"
#include "relay_testing/dns_question.h"
#include "relay_testing/held_record.h"

namespace hoplark::relay {

using relay_testing::dns_cookie_option;
using relay_testing::dns_framed_for_tcp;
using relay_testing::dns_no_question;
using relay_testing::dns_question;
using relay_testing::dns_with_opt;
using relay_testing::DnsPacket;
using relay_testing::holding;
using relay_testing::read_dns_answer;
using relay_testing::record_for;

class DnsTest : public ::testing::Test {
 protected:
  static constexpr const char* kZone = "ids.relay.test.";
  static constexpr const char* kServer = "relay.test.";

  static std::uint64_t now_ms() { return system_clock()->unix_millis(); }
};

using DnsZoneTest = DnsTest;

// The zone, answering from one id's record; the tests ask in-process.
class DnsAnswerTest : public DnsTest {
 protected:
  DnsAnswerTest() : zone_(DnsZone::make({kZone, 30, kServer}).value()) {
    held_ = record_for(key_, now_ms(), "https://relay.test./");
  }
  static std::string record_name(const link::EndpointId& id) { return link::dns_record_name(id, kZone) + "."; }
  std::optional<std::vector<std::uint8_t>> ask(const std::vector<std::uint8_t>& q, DnsTransport t = DnsTransport::Udp) {
    return answer_dns_query(q, zone_, records_, t);
  }

  link::HostKey key_ = link::link_testing::key_of(1);
  link::EndpointId id_ = ed25519_public_key(key_.seed());
  // The record name of an id the zone holds nothing for.
  std::string missing_ = record_name(link::link_testing::id_of(link::link_testing::key_of(2)));
  std::vector<std::uint8_t> held_;
  DnsZone zone_;
  RecordSource records_ = holding(id_, held_);
};

}  // namespace hoplark::relay
