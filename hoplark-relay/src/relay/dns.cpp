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

// A FORMERR answer made from the header alone, for a message that does not
// parse: its id, opcode and recursion flag, and no sections.
std::vector<std::uint8_t> header_answer(std::span<const std::uint8_t> query, std::uint8_t rcode) {
  std::vector<std::uint8_t> out(12, 0);
  out[0] = query[0];
  out[1] = query[1];
  out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));
  out[3] = rcode;
  return out;
}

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

// What a name in the zone holds, as the answer says it.
struct Found {
  std::uint8_t rcode = LDNS_RCODE_NOERROR;
  bool authoritative = true;
  std::vector<ldns_rr*> answers;  // owned by the caller once returned
};

Found look_up(const ldns_rr* question, const DnsZone& zone, const RecordSource& records) {
  auto cls = ldns_rr_get_class(question);
  if (cls != LDNS_RR_CLASS_IN && cls != LDNS_RR_CLASS_ANY) return {LDNS_RCODE_REFUSED, false, {}};
  const ldns_rdf* owner = ldns_rr_owner(question);
  auto labels = labels_of(owner);
  const auto& apex = zone.labels();
  if (labels.size() < apex.size()) return {LDNS_RCODE_REFUSED, false, {}};
  std::size_t front = labels.size() - apex.size();
  for (std::size_t i = 0; i < apex.size(); ++i)
    if (!same_label(labels[front + i], apex[i])) return {LDNS_RCODE_REFUSED, false, {}};
  auto type = ldns_rr_get_type(question);
  // A zone transfer is not given to anyone.
  if (type == LDNS_RR_TYPE_AXFR || type == LDNS_RR_TYPE_IXFR) return {LDNS_RCODE_REFUSED, false, {}};
  bool any = type == LDNS_RR_TYPE_ANY;
  if (front == 0) {
    Found f;
    if (type == LDNS_RR_TYPE_SOA || any) f.answers.push_back(ldns_rr_clone(zone.soa()));
    if (type == LDNS_RR_TYPE_NS || any) f.answers.push_back(ldns_rr_clone(zone.ns()));
    return f;
  }
  // The labels in front of the zone: "<id>" (a name that exists only
  // because the record below it does) or "_hoplark.<id>".
  std::string id_label(labels[front - 1]);
  std::transform(id_label.begin(), id_label.end(), id_label.begin(), lower);
  auto id = link::id_from_label(id_label);
  const std::vector<std::uint8_t>* held = id ? records(*id) : nullptr;
  if (!held) return {LDNS_RCODE_NXDOMAIN, true, {}};
  if (front == 1) return {};
  if (front != 2 || !same_label(labels[0], link::kDnsRecordLabel)) return {LDNS_RCODE_NXDOMAIN, true, {}};
  if (type == LDNS_RR_TYPE_TXT || any) return {LDNS_RCODE_NOERROR, true, {txt_of(owner, *held, zone.ttl())}};
  return {};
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
  DnsAnswer out;
  bool udp = asker.transport == DnsTransport::Udp;
  out.proven = !udp;
  // The OPT record is read from the wire: ldns keeps one of several, and
  // drops the options' framing.
  auto opt = read_dns_edns(query);
  ldns_pkt* parsed = nullptr;
  if (opt.malformed || ldns_wire2pkt(&parsed, query.data(), query.size()) != LDNS_STATUS_OK) {
    if (parsed) ldns_pkt_free(parsed);
    out.wire = header_answer(query, LDNS_RCODE_FORMERR);
    if (asker.truncate) out.wire[2] |= 0x02;
    // An asker that sent EDNS is answered with EDNS, even when its OPT
    // record is what was wrong: one without it would make it think the
    // relay has none, and ask again without.
    if (opt.opt_seen) append_dns_opt(out.wire, static_cast<std::uint16_t>(kDnsUdpMax), 0, false, std::nullopt);
    return out;
  }
  Pkt q(parsed);
  const auto& edns = opt.edns;
  std::size_t limit = udp ? 512 : 65535;
  if (edns && udp) limit = std::clamp<std::size_t>(edns->udp_size, 512, kDnsUdpMax);
  // A client cookie gets a fresh server cookie; a valid server cookie
  // proves the source.
  std::optional<DnsCookieOption> cookie;
  if (edns && edns->cookie && asker.cookies) {
    const auto& c = *edns->cookie;
    if (udp && !c.server.empty() && asker.cookies->valid(c.client, c.server, asker.source)) out.proven = true;
    auto fresh = asker.cookies->make(c.client, asker.source);
    cookie = DnsCookieOption{c.client, {fresh.begin(), fresh.end()}};
  }
  if (!out.proven) limit = std::min(limit, asker.unproven_factor * query.size());
  // The OPT record goes on after ldns has written the rest: the answer's
  // own, with the asker's DO bit and the cookie.
  auto finish = [&](const ldns_pkt* pkt, std::uint8_t extended_rcode) -> std::optional<DnsAnswer> {
    auto wire = wire_of(pkt);
    if (!wire) return std::nullopt;
    if (edns) append_dns_opt(*wire, static_cast<std::uint16_t>(kDnsUdpMax), extended_rcode, edns->dnssec_ok, cookie);
    out.wire = std::move(*wire);
    return std::move(out);
  };

  Pkt resp(ldns_pkt_new());
  ldns_pkt_set_id(resp.get(), ldns_pkt_id(q.get()));
  ldns_pkt_set_qr(resp.get(), true);
  ldns_pkt_set_opcode(resp.get(), ldns_pkt_get_opcode(q.get()));
  ldns_pkt_set_rd(resp.get(), ldns_pkt_rd(q.get()));
  ldns_pkt_set_tc(resp.get(), asker.truncate);
  ldns_rr_list* questions = ldns_pkt_question(q.get());
  std::size_t asked = questions ? ldns_rr_list_rr_count(questions) : 0;
  if (edns && edns->version != 0) {
    // BADVERS: its upper bits in the OPT record, a header code of 0.
    if (asked == 1) ldns_pkt_push_rr(resp.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(questions, 0)));
    return finish(resp.get(), 1);
  }
  if (ldns_pkt_get_opcode(q.get()) != LDNS_PACKET_QUERY) {
    ldns_pkt_set_rcode(resp.get(), LDNS_RCODE_NOTIMPL);
    return finish(resp.get(), 0);
  }
  // A question for the server cookie alone: no question, only the cookie.
  if (asked == 0 && edns && edns->cookie) return finish(resp.get(), 0);
  if (asked != 1) {
    ldns_pkt_set_rcode(resp.get(), LDNS_RCODE_FORMERR);
    return finish(resp.get(), 0);
  }
  const ldns_rr* question = ldns_rr_list_rr(questions, 0);
  ldns_pkt_push_rr(resp.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(question));
  auto found = look_up(question, zone, records);
  if (found.rcode == LDNS_RCODE_NXDOMAIN || (found.rcode == LDNS_RCODE_NOERROR && found.answers.empty())) {
    out.kind = found.rcode == LDNS_RCODE_NXDOMAIN ? DnsAnswerKind::NxDomain : DnsAnswerKind::NoData;
    out.name = zone.wire_name();
  } else if (found.rcode == LDNS_RCODE_NOERROR) {
    out.kind = DnsAnswerKind::Positive;
    const ldns_rdf* owner = ldns_rr_owner(question);
    const auto* d = ldns_rdf_data(owner);
    out.name.resize(ldns_rdf_size(owner));
    std::transform(d, d + out.name.size(), out.name.begin(),
                   [](std::uint8_t c) { return static_cast<std::uint8_t>(lower(static_cast<char>(c))); });
  }
  if (!asker.truncate) {
    ldns_pkt_set_rcode(resp.get(), found.rcode);
    ldns_pkt_set_aa(resp.get(), found.authoritative);
    if (!found.answers.empty()) {
      for (auto* rr : found.answers) ldns_pkt_push_rr(resp.get(), LDNS_SECTION_ANSWER, rr);
    } else if (found.authoritative) {
      // A name or type with nothing to give: the zone's SOA says for how
      // long that may be remembered.
      ldns_pkt_push_rr(resp.get(), LDNS_SECTION_AUTHORITY, ldns_rr_clone(zone.soa()));
    }
    auto whole = finish(resp.get(), 0);
    if (!whole || whole->wire.size() <= limit) return whole;
    out = std::move(*whole);
  } else {
    for (auto* rr : found.answers) ldns_rr_free(rr);
  }
  // Too large for this datagram, or for this asker, or let slip: the
  // question alone, marked truncated, with the OPT record and the cookie,
  // sends the asker to TCP.
  Pkt cut(ldns_pkt_new());
  ldns_pkt_set_id(cut.get(), ldns_pkt_id(q.get()));
  ldns_pkt_set_qr(cut.get(), true);
  ldns_pkt_set_aa(cut.get(), found.authoritative);
  ldns_pkt_set_tc(cut.get(), true);
  ldns_pkt_set_rd(cut.get(), ldns_pkt_rd(q.get()));
  ldns_pkt_push_rr(cut.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(question));
  return finish(cut.get(), 0);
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
  auto answer = [st = st.get()](std::span<const std::uint8_t> query,
                                const asio::ip::address& source) -> std::optional<std::vector<std::uint8_t>> {
    // The rate limit counts answers by what they say, so the answer is made
    // first; the relay's answers are all made from memory.
    DnsAsker asker{DnsTransport::Udp, st->cookies.get(), source, st->unproven_factor};
    auto a = answer_dns(query, st->zone, st->records, asker);
    if (!a) return std::nullopt;
    switch (st->rate->take(source, a->kind, a->name, a->proven)) {
      case DnsRateVerdict::Drop:
        return std::nullopt;
      case DnsRateVerdict::Slip:
        asker.truncate = true;
        return answer_dns_query(query, st->zone, st->records, asker);
      case DnsRateVerdict::Answer:
        break;
    }
    return std::move(a->wire);
  };
  // Named, not made in the co_await's expression: g++ 12 destroys such
  // temporaries twice.
  std::function<bool()> stopped = [st = st.get()] { return st->stopped; };
  DnsUdpAnswer respond = answer;
  co_await serve_dns_udp(st->udp_socket, stopped, respond);
}

}  // namespace

Result<std::shared_ptr<DnsServer>> DnsServer::start(asio::any_io_executor ex, DnsServerOptions options,
                                                    RecordSource records) {
  auto zone = DnsZone::make(options.zone);
  if (!zone) return std::unexpected(zone.error());
  auto st = std::make_shared<State>(ex, std::move(*zone), std::move(records));
  auto cookies = DnsCookies::random();
  if (!cookies) return std::unexpected(cookies.error());
  st->cookies = std::move(*cookies);
  auto rate_secret = random_bytes<16>();
  if (!rate_secret) return fail("dns: no secret for the rate limit", rate_secret.error());
  if (options.rate_clock) {
    st->rate.emplace(options.rate, *rate_secret, std::move(options.rate_clock));
  } else {
    st->rate.emplace(options.rate, *rate_secret);
  }
  secure_wipe(rate_secret->data(), rate_secret->size());
  st->unproven_factor = options.unproven_factor;
  std::error_code ec;
  tcp::acceptor acceptor(ex);
  // With port 0 the two sockets must still share one port: a port that UDP
  // took but TCP cannot have is tried again.
  for (int attempt = 0;; ++attempt) {
    ec.clear();
    auto opened = open_dns_udp_socket(ex, options.address, options.port);
    if (!opened) return std::unexpected(opened.error());
    udp::socket u = std::move(*opened);
    auto port = u.local_endpoint(ec).port();
    tcp::acceptor a(ex);
    // The wildcard answers on both families over TCP as it does over UDP,
    // where the machine has IPv6.
    const bool dual = options.address.is_unspecified() && u.local_endpoint(ec).address().is_v6();
    tcp::endpoint tat(dual ? asio::ip::address(asio::ip::address_v6::any()) : options.address, port);
    a.open(tat.protocol(), ec);
    if (!ec && dual) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(tat, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      st->udp_socket = std::move(u);
      acceptor = std::move(a);
      break;
    }
    if (options.port != 0 || attempt >= 20)
      return fail(fmt::format("dns: cannot listen on tcp port {}: {}", port, ec.message()));
  }
  auto port = st->udp_socket.local_endpoint(ec).port();
  asio::co_spawn(ex, udp_loop(st), asio::detached);
  std::weak_ptr<State> weak = st;
  st->tcp_side =
      DnsTcpService::start(std::move(acceptor), options.tcp,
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
