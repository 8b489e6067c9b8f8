// DNS messages for the relay's tests and benchmarks: questions as resolvers
// send them, written by ldns (a writer apart from the relay's own answers),
// with OPT records of the caller's own making where a test breaks the rules;
// and what an answer says, read back by ldns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "link/address/reach.h"

// Last: its C headers define names that others must not see.
#include <ldns/ldns.h>

namespace hoplark::relay::relay_testing {

// A message as ldns holds it, freed with this.
struct DnsPacket {
  DnsPacket() = default;
  DnsPacket(const DnsPacket&) = delete;
  DnsPacket& operator=(const DnsPacket&) = delete;
  ~DnsPacket() {
    if (p) ldns_pkt_free(p);
  }
  ldns_pkt* p = nullptr;
};

// A question for `name` (as a zone file writes it: "\." is a full stop
// inside a label) of `type`, recursion desired; with `edns`, ldns's own OPT
// record offering the largest UDP payload. A name ldns cannot read is the
// caller's mistake: it throws.
inline std::vector<std::uint8_t> dns_question(const std::string& name, ldns_rr_type type, bool edns = false,
                                              std::uint16_t id = 0x1234) {
  DnsPacket q;
  if (ldns_pkt_query_new_frm_str(&q.p, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD) != LDNS_STATUS_OK)
    throw std::invalid_argument("no DNS question for " + name);
  ldns_pkt_set_id(q.p, id);
  if (edns) ldns_pkt_set_edns_udp_size(q.p, static_cast<std::uint16_t>(link::kMaxUdpPayload));
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&buf, q.p, &size) != LDNS_STATUS_OK) throw std::invalid_argument("no DNS wire form for " + name);
  std::vector<std::uint8_t> out(buf, buf + size);
  std::free(buf);
  return out;
}

// A question's header alone, asking nothing: what a resolver sends, with a
// client cookie, for a server cookie alone.
inline std::vector<std::uint8_t> dns_no_question(std::uint16_t id = 0x1234) {
  std::vector<std::uint8_t> out;
  append_be16(out, id);
  out.insert(out.end(), {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  return out;
}

// `message` with an OPT record of the caller's making after its records,
// offering the largest UDP payload: `copies` of it, of this EDNS version,
// with these options.
inline std::vector<std::uint8_t> dns_with_opt(std::vector<std::uint8_t> message,
                                              const std::vector<std::uint8_t>& options = {}, std::uint8_t version = 0,
                                              bool dnssec_ok = false, int copies = 1) {
  for (int i = 0; i < copies; ++i) {
    message.insert(message.end(), {0, 0, 41});
    append_be16(message, static_cast<std::uint16_t>(link::kMaxUdpPayload));
    message.insert(message.end(), {0, version, static_cast<std::uint8_t>(dnssec_ok ? 0x80 : 0), 0});
    append_be16(message, static_cast<std::uint16_t>(options.size()));
    message.insert(message.end(), options.begin(), options.end());
    store_be16(&message[10], static_cast<std::uint16_t>(load_be16(&message[10]) + 1));
  }
  return message;
}

// A COOKIE option: the client's eight bytes, then the server's.
inline std::vector<std::uint8_t> dns_cookie_option(const std::vector<std::uint8_t>& client,
                                                   const std::vector<std::uint8_t>& server = {}) {
  std::vector<std::uint8_t> out;
  append_be16(out, 10);
  append_be16(out, static_cast<std::uint16_t>(client.size() + server.size()));
  out.insert(out.end(), client.begin(), client.end());
  out.insert(out.end(), server.begin(), server.end());
  return out;
}

// A message framed for TCP by its length.
inline std::vector<std::uint8_t> dns_framed_for_tcp(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> out;
  append_be16(out, static_cast<std::uint16_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// What an answer says.
struct DnsAnswerRead {
  // -1 when ldns cannot read the message.
  int rcode = -1;
  bool aa = false, tc = false, qr = false;
  std::uint16_t id = 0;
  std::size_t answers = 0, authority = 0;
  // The first answer's type, and its strings when it is a TXT record.
  ldns_rr_type answer_type{};
  std::vector<std::string> txt;
  bool opt = false, dnssec_ok = false;
  int extended_rcode = 0;
  // The COOKIE option's bytes: the client cookie, then the server's.
  std::vector<std::uint8_t> cookie;
};

inline DnsAnswerRead read_dns_answer(std::span<const std::uint8_t> wire) {
  DnsPacket m;
  DnsAnswerRead r;
  if (ldns_wire2pkt(&m.p, wire.data(), wire.size()) != LDNS_STATUS_OK) return r;
  r.rcode = ldns_pkt_get_rcode(m.p);
  r.aa = ldns_pkt_aa(m.p);
  r.tc = ldns_pkt_tc(m.p);
  r.qr = ldns_pkt_qr(m.p);
  r.id = ldns_pkt_id(m.p);
  r.answers = ldns_pkt_ancount(m.p);
  r.authority = ldns_pkt_nscount(m.p);
  r.opt = ldns_pkt_edns(m.p);
  r.dnssec_ok = ldns_pkt_edns_do(m.p);
  r.extended_rcode = ldns_pkt_edns_extended_rcode(m.p);
  if (const auto* data = ldns_pkt_edns_data(m.p)) {
    const auto* d = ldns_rdf_data(data);
    for (std::size_t at = 0; at + 4 <= ldns_rdf_size(data);) {
      std::size_t len = load_be16(d + at + 2);
      if (load_be16(d + at) == 10) r.cookie.assign(d + at + 4, d + at + 4 + len);
      at += 4 + len;
    }
  }
  if (r.answers > 0) {
    const auto* rr = ldns_rr_list_rr(ldns_pkt_answer(m.p), 0);
    r.answer_type = ldns_rr_get_type(rr);
    if (r.answer_type == LDNS_RR_TYPE_TXT) {
      for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
        const auto* d = ldns_rdf_data(ldns_rr_rdf(rr, i));
        r.txt.emplace_back(reinterpret_cast<const char*>(d + 1), d[0]);
      }
    }
  }
  return r;
}

}  // namespace hoplark::relay::relay_testing
