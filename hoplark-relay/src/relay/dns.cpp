#include "relay/dns.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/bytes.h"
#include "base/random.h"
#include "base/runtime.h"
#include "link/address/reach.h"
#include "link/lookup/dns_record.h"
#include "relay/dns_edns.h"
#include "relay/dns_udp.h"

// Last: its C headers define names that others must not see.
#include <ldns/ldns.h>

namespace hoplark::relay {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

// A text that ldns allocated.
struct CFree {
  void operator()(char* p) const { std::free(p); }
};

ldns_rr* txt_of(const ldns_rdf* owner, std::span<const std::uint8_t> record, std::uint32_t ttl) {
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, ldns_rdf_clone(owner));
  ldns_rr_set_type(rr, LDNS_RR_TYPE_TXT);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  for (const auto& piece : link::record_txt_strings(record)) {
    std::vector<std::uint8_t> wire;
    wire.push_back(static_cast<std::uint8_t>(piece.size()));
    wire.insert(wire.end(), piece.begin(), piece.end());
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, wire.size(), wire.data()));
  }
  return rr;
}

std::optional<std::vector<std::uint8_t>> wire_of(const ldns_pkt* pkt) {
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&buf, pkt, &size) != LDNS_STATUS_OK) return std::nullopt;
  std::vector<std::uint8_t> out(buf, buf + size);
  std::free(buf);
  return out;
}

// A name's labels as the wire has them (ldns holds names uncompressed).
std::vector<std::string_view> labels_of(const ldns_rdf* name) {
  std::vector<std::string_view> out;
  const auto* data = reinterpret_cast<const char*>(ldns_rdf_data(name));
  std::size_t size = ldns_rdf_size(name);
  for (std::size_t at = 0; at < size;) {
    auto len = static_cast<std::uint8_t>(data[at]);
    if (len == 0 || len >= size - at) break;
    out.emplace_back(data + at + 1, len);
    at += 1 + len;
  }
  return out;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// DNS compares names without regard to ASCII case, byte for byte otherwise:
// a label holding a full stop is one label, not two.
bool same_label(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

constexpr std::size_t kNameMax = 255;
constexpr std::size_t kLabelsMax = 127;

// A question as its wire form says it, read without building anything.
struct Question {
  std::span<const std::uint8_t> wire;
  DnsEdnsRead opt;
  // The message cannot be walked, or its OPT record breaks the rules.
  bool malformed = false;
  std::size_t asked = 0;
  std::uint8_t opcode = 0;
  // The first question, when there is one: its name in flat wire form as
  // sent, the same lower case, and where its labels start.
  std::array<std::uint8_t, kNameMax> name{};
  std::array<std::uint8_t, kNameMax> name_lower{};
  std::size_t name_size = 0;
  std::array<std::uint8_t, kLabelsMax> label_at{};
  std::size_t labels = 0;
  std::uint16_t type = 0, cls = 0;

  std::string_view label(std::size_t i, bool lower_case = false) const {
    const auto& from = lower_case ? name_lower : name;
    return {reinterpret_cast<const char*>(from.data()) + label_at[i] + 1, name[label_at[i]]};
  }
};

// Reads the name at `at` into the question, following compression
// pointers; false for one that runs off the message, loops, uses a label
// type no longer defined, or is longer than a name may be.
bool read_name(std::span<const std::uint8_t> m, std::size_t at, Question& q) {
  q.name_size = 0;
  q.labels = 0;
  for (int hops = 0; hops < 128;) {
    if (at >= m.size()) return false;
    std::uint8_t len = m[at];
    if ((len & 0xc0) == 0xc0) {
      if (at + 2 > m.size()) return false;
      at = load_be16(&m[at]) & 0x3fff;
      ++hops;
      continue;
    }
    if ((len & 0xc0) != 0 || len > m.size() - at - 1 || q.name_size + 1 + len > kNameMax) return false;
    if (len == 0) {
      q.name[q.name_size++] = 0;
      return true;
    }
    if (q.labels == kLabelsMax) return false;
    q.label_at[q.labels++] = static_cast<std::uint8_t>(q.name_size);
    std::copy_n(&m[at], 1 + len, &q.name[q.name_size]);
    q.name_size += 1 + len;
    at += 1 + len;
  }
  return false;
}

Question read_question(std::span<const std::uint8_t> m) {
  Question q;
  q.wire = m;
  // The OPT record is read from the wire, which also walks every record:
  // a message that cannot be walked is malformed.
  q.opt = read_dns_edns(m);
  q.opcode = static_cast<std::uint8_t>((m[2] >> 3) & 0x0f);
  q.asked = load_be16(&m[4]);
  q.malformed = q.opt.malformed;
  if (!q.malformed && q.asked >= 1) {
    // The walk has seen a name and four bytes after it; the name itself
    // may still point anywhere.
    std::size_t at = 12;
    while ((m[at] & 0xc0) == 0 && m[at] != 0) at += 1 + m[at];
    at += (m[at] & 0xc0) == 0xc0 ? 2 : 1;
    q.type = load_be16(&m[at]);
    q.cls = load_be16(&m[at + 2]);
    q.malformed = !read_name(m, 12, q);
    std::transform(q.name.begin(), q.name.begin() + static_cast<std::ptrdiff_t>(q.name_size), q.name_lower.begin(),
                   [](std::uint8_t c) { return static_cast<std::uint8_t>(lower(static_cast<char>(c))); });
  }
  return q;
}

// What the answer to a question says, decided before any of it is built.
struct Decision {
  std::uint8_t rcode = LDNS_RCODE_NOERROR;
  // The upper bits of a twelve-bit code, in the OPT record (1: BADVERS).
  std::uint8_t extended_rcode = 0;
  bool authoritative = false;
  // A FORMERR made from the header alone, for a message that cannot be
  // read.
  bool header_only = false;
  bool echo_question = false;
  // What the answer holds whole: the record, the zone's own records, or
  // the zone's SOA saying for how long a missing name may be remembered.
  const std::vector<std::uint8_t>* txt = nullptr;
  bool soa = false, ns = false, soa_authority = false;
  DnsAnswerKind kind = DnsAnswerKind::Error;
  std::span<const std::uint8_t> rate_name;

  bool has_records() const { return txt || soa || ns || soa_authority; }
};

// Where the question's name is in the zone: refused outside it.
Decision look_up(const Question& q, const DnsZone& zone, const RecordSource& records) {
  Decision d;
  d.echo_question = true;
  d.rcode = LDNS_RCODE_REFUSED;
  if (q.cls != LDNS_RR_CLASS_IN && q.cls != LDNS_RR_CLASS_ANY) return d;
  const auto& apex = zone.labels();
  if (q.labels < apex.size()) return d;
  std::size_t front = q.labels - apex.size();
  for (std::size_t i = 0; i < apex.size(); ++i)
    if (!same_label(q.label(front + i), apex[i])) return d;
  // A zone transfer is not given to anyone.
  if (q.type == LDNS_RR_TYPE_AXFR || q.type == LDNS_RR_TYPE_IXFR) return d;
  d.rcode = LDNS_RCODE_NOERROR;
  d.authoritative = true;
  const bool any = q.type == LDNS_RR_TYPE_ANY;
  if (front == 0) {
    d.soa = q.type == LDNS_RR_TYPE_SOA || any;
    d.ns = q.type == LDNS_RR_TYPE_NS || any;
  } else {
    // The labels in front of the zone: "<id>" (a name that exists only
    // because the record below it does) or "_hoplark.<id>".
    auto id = link::id_from_label(q.label(front - 1, true));
    const std::vector<std::uint8_t>* held = id ? records(*id) : nullptr;
    if (!held || front > 2 || (front == 2 && !same_label(q.label(0), link::kDnsRecordLabel)))
      d.rcode = LDNS_RCODE_NXDOMAIN;
    else if (front == 2 && (q.type == LDNS_RR_TYPE_TXT || any))
      d.txt = held;
  }
  if (d.soa || d.ns || d.txt) {
    d.kind = DnsAnswerKind::Positive;
    d.rate_name = {q.name_lower.data(), q.name_size};
  } else {
    d.kind = d.rcode == LDNS_RCODE_NXDOMAIN ? DnsAnswerKind::NxDomain : DnsAnswerKind::NoData;
    d.rate_name = zone.wire_name();
    d.soa_authority = true;
  }
  return d;
}

Decision decide(const Question& q, const DnsZone& zone, const RecordSource& records) {
  Decision d;
  const auto& edns = q.opt.edns;
  if (q.malformed) {
    d.rcode = LDNS_RCODE_FORMERR;
    d.header_only = true;
  } else if (edns && edns->version != 0) {
    // BADVERS: its upper bits in the OPT record, a header code of 0.
    d.extended_rcode = 1;
    d.echo_question = q.asked == 1;
  } else if (q.opcode != LDNS_PACKET_QUERY) {
    d.rcode = LDNS_RCODE_NOTIMPL;
  } else if (q.asked == 0 && edns && edns->cookie) {
    // A question for the server cookie alone: no question, only the
    // cookie.
  } else if (q.asked != 1) {
    d.rcode = LDNS_RCODE_FORMERR;
  } else {
    d = look_up(q, zone, records);
  }
  return d;
}

// What an asker is owed beyond the question: its transport, and whether
// its source is proven.
struct Reply {
  bool udp = true;
  bool proven = false;
};

Reply reply_for(const Question& q, DnsCookies* cookies, DnsTransport transport, const asio::ip::address& source) {
  Reply r;
  r.udp = transport == DnsTransport::Udp;
  r.proven = !r.udp;
  const auto& edns = q.opt.edns;
  // Over TCP the connection itself has shown the source; over UDP a valid
  // server cookie does.
  if (r.udp && cookies && edns && edns->cookie && !edns->cookie->server.empty())
    r.proven = cookies->valid(edns->cookie->client, edns->cookie->server, source);
  return r;
}

void append_question(std::vector<std::uint8_t>& out, const Question& q) {
  out.insert(out.end(), q.name.begin(), q.name.begin() + static_cast<std::ptrdiff_t>(q.name_size));
  append_be16(out, q.type);
  append_be16(out, q.cls);
}

// An answer with no records, written directly: the header with the
// question's id, opcode and recursion flag and the decided code, the
// question when it goes back, and the OPT record. Errors and answers cut
// to their question (truncated) are all of this shape.
std::vector<std::uint8_t> bare_answer(const Question& q, const Decision& d, bool truncated,
                                      const std::optional<DnsCookieOption>& cookie) {
  std::vector<std::uint8_t> out;
  out.reserve(12 + (d.echo_question ? q.name_size + 4 : 0) + 11 + (cookie ? 4 + 8 + kDnsServerCookieMax : 0));
  out.insert(out.end(), {q.wire[0], q.wire[1]});
  out.push_back(
      static_cast<std::uint8_t>(0x80 | (q.wire[2] & 0x79) | (d.authoritative ? 0x04 : 0) | (truncated ? 0x02 : 0)));
  out.push_back(d.rcode);
  append_be16(out, d.echo_question ? 1 : 0);
  out.insert(out.end(), {0, 0, 0, 0, 0, 0});
  if (d.echo_question) append_question(out, q);
  // An asker that sent EDNS is answered with EDNS, even when its OPT
  // record is what was wrong: one without it would make it think the
  // relay has none, and ask again without.
  if (d.header_only) {
    if (q.opt.opt_seen) append_dns_opt(out, static_cast<std::uint16_t>(link::kMaxUdpPayload), 0, false, std::nullopt);
  } else if (q.opt.edns) {
    append_dns_opt(out, static_cast<std::uint16_t>(link::kMaxUdpPayload), d.extended_rcode, q.opt.edns->dnssec_ok,
                   cookie);
  }
  return out;
}

// The whole answer with its records, written by ldns (which compresses the
// names).
std::optional<std::vector<std::uint8_t>> whole_answer(const Question& q, const Decision& d, const DnsZone& zone,
                                                      const std::optional<DnsCookieOption>& cookie) {
  Pkt resp(ldns_pkt_new());
  ldns_pkt_set_id(resp.get(), load_be16(&q.wire[0]));
  ldns_pkt_set_qr(resp.get(), true);
  ldns_pkt_set_opcode(resp.get(), static_cast<ldns_pkt_opcode>(q.opcode));
  ldns_pkt_set_rd(resp.get(), (q.wire[2] & 0x01) != 0);
  ldns_pkt_set_aa(resp.get(), d.authoritative);
  ldns_pkt_set_rcode(resp.get(), d.rcode);
  ldns_rr* question = ldns_rr_new();
  ldns_rdf* owner = ldns_dname_new_frm_data(static_cast<std::uint16_t>(q.name_size), q.name.data());
  ldns_rr_set_owner(question, owner);
  ldns_rr_set_type(question, static_cast<ldns_rr_type>(q.type));
  ldns_rr_set_class(question, static_cast<ldns_rr_class>(q.cls));
  ldns_rr_set_question(question, true);
  ldns_pkt_push_rr(resp.get(), LDNS_SECTION_QUESTION, question);
  if (d.soa) ldns_pkt_push_rr(resp.get(), LDNS_SECTION_ANSWER, ldns_rr_clone(zone.soa()));
  if (d.ns) ldns_pkt_push_rr(resp.get(), LDNS_SECTION_ANSWER, ldns_rr_clone(zone.ns()));
  if (d.txt) ldns_pkt_push_rr(resp.get(), LDNS_SECTION_ANSWER, txt_of(owner, *d.txt, zone.ttl()));
  if (d.soa_authority) ldns_pkt_push_rr(resp.get(), LDNS_SECTION_AUTHORITY, ldns_rr_clone(zone.soa()));
  auto wire = wire_of(resp.get());
  // The OPT record goes on after ldns has written the rest: the answer's
  // own, with the asker's DO bit and the cookie.
  if (wire && q.opt.edns)
    append_dns_opt(*wire, static_cast<std::uint16_t>(link::kMaxUdpPayload), d.extended_rcode, q.opt.edns->dnssec_ok,
                   cookie);
  return wire;
}

// Builds the answer decided: whole when it fits what this asker may be
// sent, else (or when the rate lets it slip) cut to its question and
// marked truncated, which sends the asker to TCP. A cut answer keeps its
// code: NXDOMAIN and REFUSED stay so.
std::optional<std::vector<std::uint8_t>> build(const Question& q, const Decision& d, const Reply& r,
                                               const DnsZone& zone, DnsCookies* cookies,
                                               const asio::ip::address& source, std::size_t unproven_factor,
                                               bool slip) {
  const auto& edns = q.opt.edns;
  // A client cookie gets a fresh server cookie, over UDP and TCP alike.
  std::optional<DnsCookieOption> cookie;
  if (cookies && edns && edns->cookie && !d.header_only) {
    auto fresh = cookies->make(edns->cookie->client, source);
    cookie = DnsCookieOption{edns->cookie->client, {fresh.begin(), fresh.end()}};
  }
  if (slip || !d.has_records()) return bare_answer(q, d, slip, cookie);
  // Over UDP, what the asker offered with EDNS, at most what crosses every
  // network whole, else the classic 512 bytes.
  std::size_t limit = r.udp ? 512 : 65535;
  if (edns && r.udp) limit = std::clamp<std::size_t>(edns->udp_size, 512, link::kMaxUdpPayload);
  if (!r.proven) limit = std::min(limit, unproven_factor * q.wire.size());
  auto whole = whole_answer(q, d, zone, cookie);
  if (!whole || whole->size() <= limit) return whole;
  return bare_answer(q, d, true, cookie);
}

// A name in presentation form, lower case and with its final full stop, or
// nothing for a text that is no name or is the root.
std::optional<std::string> canonical_name(std::string name) {
  if (!name.ends_with('.')) name.push_back('.');
  ldns_rdf* rdf = ldns_dname_new_frm_str(name.c_str());
  if (!rdf || name == ".") {
    if (rdf) ldns_rdf_deep_free(rdf);
    return std::nullopt;
  }
  ldns_dname2canonical(rdf);
  std::unique_ptr<char, CFree> text(ldns_rdf2str(rdf));
  ldns_rdf_deep_free(rdf);
  if (!text) return std::nullopt;
  return std::string(text.get());
}

std::shared_ptr<ldns_rr> rr_from(const std::string& text, std::uint32_t ttl) {
  ldns_rr* rr = nullptr;
  if (ldns_rr_new_frm_str(&rr, text.c_str(), ttl, nullptr, nullptr) != LDNS_STATUS_OK) return nullptr;
  return std::shared_ptr<ldns_rr>(rr, ldns_rr_free);
}

}  // namespace

Result<DnsZone> DnsZone::make(DnsZoneOptions options) {
  auto name = canonical_name(options.zone);
  if (!name) return fail(fmt::format("{} is not a zone name", options.zone));
  auto server = canonical_name(options.server_name);
  if (!server) return fail(fmt::format("{} is not a server name", options.server_name));
  DnsZone z;
  z.name_ = *name;
  z.ttl_ = options.ttl;
  ldns_rdf* rdf = ldns_dname_new_frm_str(name->c_str());
  if (!rdf) return fail(fmt::format("{} is not a zone name", options.zone));
  for (auto label : labels_of(rdf)) {
    z.labels_.emplace_back(label);
    z.wire_name_.push_back(static_cast<std::uint8_t>(label.size()));
    z.wire_name_.insert(z.wire_name_.end(), label.begin(), label.end());
  }
  z.wire_name_.push_back(0);
  ldns_rdf_deep_free(rdf);
  // The negative answers' SOA says for how long a missing name may be
  // remembered: the records' own lifetime.
  z.soa_ =
      rr_from(fmt::format("{0} {1} IN SOA {2} hostmaster.{0} 1 3600 600 86400 {1}", *name, z.ttl_, *server), z.ttl_);
  z.ns_ = rr_from(fmt::format("{} {} IN NS {}", *name, z.ttl_, *server), z.ttl_);
  if (!z.soa_ || !z.ns_) return fail(fmt::format("{} cannot hold the records of zone {}", *server, *name));
  return z;
}

std::optional<std::vector<std::uint8_t>> answer_dns_query(std::span<const std::uint8_t> query, const DnsZone& zone,
                                                          const RecordSource& records, DnsTransport transport) {
  DnsAsker asker;
  asker.transport = transport;
  return answer_dns_query(query, zone, records, asker);
}

std::optional<std::vector<std::uint8_t>> answer_dns_query(std::span<const std::uint8_t> query, const DnsZone& zone,
                                                          const RecordSource& records, const DnsAsker& asker) {
  auto a = answer_dns(query, zone, records, asker);
  if (!a) return std::nullopt;
  return std::move(a->wire);
}

std::optional<DnsAnswer> answer_dns(std::span<const std::uint8_t> query, const DnsZone& zone,
                                    const RecordSource& records, const DnsAsker& asker) {
  if (query.size() < 12 || (query[2] & 0x80) != 0) return std::nullopt;
  auto q = read_question(query);
  auto d = decide(q, zone, records);
  auto r = reply_for(q, asker.cookies, asker.transport, asker.source);
  auto wire = build(q, d, r, zone, asker.cookies, asker.source, asker.unproven_factor, asker.truncate);
  if (!wire) return std::nullopt;
  DnsAnswer out;
  out.wire = std::move(*wire);
  out.kind = d.kind;
  out.name.assign(d.rate_name.begin(), d.rate_name.end());
  out.proven = r.proven;
  return out;
}

bool dns_source_port_answered(std::uint16_t port) {
  // A range, not a list, for the well-known ports: every service that
  // answers whatever comes (echo, chargen, daytime, time, NTP, and the
  // ones no list would think of) lives there, and no resolver asks from
  // one: resolvers ask from ports chosen at random above it. Port 53 is
  // spared: a resolver may still be set to ask from it, and a DNS server
  // there does not answer an answer. Above the range, the services most
  // used as reflectors are named.
  constexpr std::uint16_t kWellKnownEnd = 1024;
  constexpr std::array<std::uint16_t, 8> kReflectors = {
      1434,   // SQL Server's browser
      1900,   // SSDP
      3283,   // Apple Remote Desktop
      3702,   // WS-Discovery
      5353,   // multicast DNS
      5683,   // CoAP
      10001,  // Ubiquiti discovery
      11211,  // memcached
  };
  if (port == 53) return true;
  if (port < kWellKnownEnd) return false;
  return std::find(kReflectors.begin(), kReflectors.end(), port) == kReflectors.end();
}

std::optional<std::vector<std::uint8_t>> DnsUdpAnswerer::answer(std::span<const std::uint8_t> datagram,
                                                                const asio::ip::address& source, std::uint16_t port) {
  if (!dns_source_port_answered(port)) return std::nullopt;
  if (datagram.size() < 12 || (datagram[2] & 0x80) != 0) return std::nullopt;
  auto q = read_question(datagram);
  auto d = decide(q, zone_, records_);
  auto r = reply_for(q, cookies_, DnsTransport::Udp, source);
  switch (rate_.take(source, d.kind, d.rate_name, r.proven)) {
    case DnsRateVerdict::Drop:
      return std::nullopt;
    case DnsRateVerdict::Slip:
      return build(q, d, r, zone_, cookies_, source, unproven_factor_, true);
    case DnsRateVerdict::Answer:
      break;
  }
  return build(q, d, r, zone_, cookies_, source, unproven_factor_, false);
}

// ---- the server

struct DnsServer::State {
  State(asio::any_io_executor ex, DnsZone z, RecordSource r)
      : udp_socket(ex), zone(std::move(z)), records(std::move(r)) {}
  udp::socket udp_socket;
  std::shared_ptr<DnsTcpService> tcp_side;
  DnsZone zone;
  RecordSource records;
  std::unique_ptr<DnsCookies> cookies;
  std::optional<DnsRateLimit> rate;
  std::size_t unproven_factor = 3;
  bool stopped = false;
};

namespace {

asio::awaitable<void> udp_loop(std::shared_ptr<DnsServer::State> st) {
  DnsUdpAnswerer answerer(st->zone, st->records, st->cookies.get(), *st->rate, st->unproven_factor);
  // Named, not made in the co_await's expression: g++ 12 destroys such
  // temporaries twice.
  std::function<bool()> stopped = [st = st.get()] { return st->stopped; };
  DnsUdpAnswer respond = [&answerer](std::span<const std::uint8_t> datagram, const asio::ip::address& source,
                                     std::uint16_t port) { return answerer.answer(datagram, source, port); };
  co_await serve_dns_udp(st->udp_socket, stopped, respond);
}

struct Sockets {
  udp::socket datagrams;
  tcp::acceptor streams;
};

// The UDP socket and the listening TCP socket on one port. With port 0 the
// two must still share one: a port that UDP took but TCP cannot have is
// tried again.
Result<Sockets> open_sockets(const asio::any_io_executor& ex, const asio::ip::address& address, std::uint16_t port) {
  std::error_code ec;
  for (int attempt = 0;; ++attempt) {
    ec.clear();
    auto opened = open_dns_udp_socket(ex, address, port);
    if (!opened) return std::unexpected(opened.error());
    udp::socket u = std::move(*opened);
    auto taken = u.local_endpoint(ec).port();
    tcp::acceptor a(ex);
    // The wildcard answers on both families over TCP as it does over UDP,
    // where the machine has IPv6.
    const bool dual = address.is_unspecified() && u.local_endpoint(ec).address().is_v6();
    tcp::endpoint tat(dual ? asio::ip::address(asio::ip::address_v6::any()) : address, taken);
    a.open(tat.protocol(), ec);
    if (!ec && dual) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(tat, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return Sockets{std::move(u), std::move(a)};
    if (port != 0 || attempt >= 20)
      return fail(fmt::format("dns: cannot listen on tcp port {}: {}", taken, ec.message()));
  }
}

}  // namespace

Result<std::shared_ptr<DnsServer>> DnsServer::start(asio::any_io_executor ex, DnsServerOptions options,
                                                    RecordSource records) {
  auto zone = DnsZone::make(options.zone);
  if (!zone) return std::unexpected(zone.error());
  auto st = std::make_shared<State>(ex, std::move(*zone), std::move(records));
  auto cookies = DnsCookies::random(options.clock);
  if (!cookies) return std::unexpected(cookies.error());
  st->cookies = std::move(*cookies);
  auto rate_secret = random_bytes<16>();
  if (!rate_secret) return fail("dns: no secret for the rate limit", rate_secret.error());
  st->rate.emplace(options.rate, *rate_secret, options.clock);
  secure_wipe(rate_secret->data(), rate_secret->size());
  st->unproven_factor = options.unproven_factor;
  auto sockets = open_sockets(ex, options.address, options.port);
  if (!sockets) return std::unexpected(sockets.error());
  st->udp_socket = std::move(sockets->datagrams);
  std::error_code ec;
  auto port = st->udp_socket.local_endpoint(ec).port();
  asio::co_spawn(ex, udp_loop(st), asio::detached);
  std::weak_ptr<State> weak = st;
  st->tcp_side =
      DnsTcpService::start(std::move(sockets->streams), options.tcp, options.clock,
                           [weak](std::span<const std::uint8_t> msg,
                                  const asio::ip::address& from) -> std::optional<std::vector<std::uint8_t>> {
                             auto held = weak.lock();
                             if (!held) return std::nullopt;
                             DnsAsker asker{DnsTransport::Tcp, held->cookies.get(), from, held->unproven_factor};
                             return answer_dns_query(msg, held->zone, held->records, asker);
                           });
  return std::shared_ptr<DnsServer>(new DnsServer(std::move(st), port));
}

DnsServer::~DnsServer() {
  stop();
}

void DnsServer::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  std::error_code ignored;
  state_->udp_socket.close(ignored);
  if (state_->tcp_side) state_->tcp_side->stop();
}

std::size_t DnsServer::tcp_clients() const {
  return state_->tcp_side ? state_->tcp_side->clients() : 0;
}

}  // namespace hoplark::relay
