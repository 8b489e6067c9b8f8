#include "relay/dns.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/runtime.h"
#include "link/lookup/dns_record.h"

// Last: its C headers define names that others must not see.
#include <ldns/ldns.h>

namespace hoplark::relay {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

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

ldns_rr* soa_of(const DnsZone& zone) {
  auto text = fmt::format("{0} {1} IN SOA {0} hostmaster.{0} 1 3600 600 86400 {1}", zone.name(), zone.ttl());
  ldns_rr* rr = nullptr;
  if (ldns_rr_new_frm_str(&rr, text.c_str(), zone.ttl(), nullptr, nullptr) != LDNS_STATUS_OK) return nullptr;
  return rr;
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

// What a name in the zone holds, as the answer says it.
struct Found {
  std::uint8_t rcode = LDNS_RCODE_NOERROR;
  bool authoritative = true;
  ldns_rr* answer = nullptr;  // owned by the caller once returned
};

Found look_up(const ldns_rr* question, const DnsZone& zone, const RecordSource& records) {
  auto cls = ldns_rr_get_class(question);
  if (cls != LDNS_RR_CLASS_IN && cls != LDNS_RR_CLASS_ANY) return {LDNS_RCODE_REFUSED, false, nullptr};
  ldns_rdf* owner = ldns_rr_owner(question);
  ldns_rdf* lower = ldns_rdf_clone(owner);
  ldns_dname2canonical(lower);
  std::unique_ptr<char, CFree> text(ldns_rdf2str(lower));
  ldns_rdf_deep_free(lower);
  if (!text) return {LDNS_RCODE_SERVFAIL, false, nullptr};
  std::string_view name(text.get());
  const auto& apex = zone.name();
  if (name != apex &&
      !(name.size() > apex.size() && name.ends_with(apex) && name[name.size() - apex.size() - 1] == '.'))
    return {LDNS_RCODE_REFUSED, false, nullptr};
  auto type = ldns_rr_get_type(question);
  bool any = type == LDNS_RR_TYPE_ANY;
  if (name == apex) {
    if (type == LDNS_RR_TYPE_SOA || any) return {LDNS_RCODE_NOERROR, true, soa_of(zone)};
    return {};
  }
  // The labels in front of the zone: "<id>" (a name that exists only
  // because the record below it does) or "_hoplark.<id>".
  auto front = name.substr(0, name.size() - apex.size() - 1);
  std::vector<std::string_view> labels;
  for (std::size_t at = 0;;) {
    auto dot = front.find('.', at);
    labels.push_back(front.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  auto id = link::id_from_label(labels.back());
  const std::vector<std::uint8_t>* held = id ? records(*id) : nullptr;
  if (!held) return {LDNS_RCODE_NXDOMAIN, true, nullptr};
  if (labels.size() == 1) return {};
  if (labels.size() != 2 || labels.front() != link::kDnsRecordLabel) return {LDNS_RCODE_NXDOMAIN, true, nullptr};
  if (type == LDNS_RR_TYPE_TXT || any) return {LDNS_RCODE_NOERROR, true, txt_of(owner, *held, zone.ttl())};
  return {};
}

}  // namespace

Result<DnsZone> DnsZone::make(DnsZoneOptions options) {
  auto name = options.zone;
  if (!name.ends_with('.')) name.push_back('.');
  ldns_rdf* rdf = ldns_dname_new_frm_str(name.c_str());
  if (!rdf || name == ".") {
    if (rdf) ldns_rdf_deep_free(rdf);
    return fail(fmt::format("{} is not a zone name", options.zone));
  }
  ldns_dname2canonical(rdf);
  std::unique_ptr<char, CFree> text(ldns_rdf2str(rdf));
  ldns_rdf_deep_free(rdf);
  if (!text) return fail(fmt::format("{} is not a zone name", options.zone));
  return DnsZone(text.get(), options.ttl);
}

std::optional<std::vector<std::uint8_t>> answer_dns_query(std::span<const std::uint8_t> query, const DnsZone& zone,
                                                          const RecordSource& records, DnsTransport transport) {
  if (query.size() < 12 || (query[2] & 0x80) != 0) return std::nullopt;
  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, query.data(), query.size()) != LDNS_STATUS_OK) {
    if (parsed) ldns_pkt_free(parsed);
    return header_answer(query, LDNS_RCODE_FORMERR);
  }
  Pkt q(parsed);
  Pkt resp(ldns_pkt_new());
  ldns_pkt_set_id(resp.get(), ldns_pkt_id(q.get()));
  ldns_pkt_set_qr(resp.get(), true);
  ldns_pkt_set_opcode(resp.get(), ldns_pkt_get_opcode(q.get()));
  ldns_pkt_set_rd(resp.get(), ldns_pkt_rd(q.get()));
  std::size_t limit = transport == DnsTransport::Tcp ? 65535 : 512;
  if (ldns_pkt_edns(q.get())) {
    ldns_pkt_set_edns_udp_size(resp.get(), static_cast<std::uint16_t>(kDnsUdpMax));
    if (transport == DnsTransport::Udp)
      limit = std::clamp<std::size_t>(ldns_pkt_edns_udp_size(q.get()), 512, kDnsUdpMax);
  }
  ldns_rr_list* questions = ldns_pkt_question(q.get());
  if (ldns_pkt_get_opcode(q.get()) != LDNS_PACKET_QUERY) {
    ldns_pkt_set_rcode(resp.get(), LDNS_RCODE_NOTIMPL);
    return wire_of(resp.get());
  }
  if (!questions || ldns_rr_list_rr_count(questions) != 1) {
    ldns_pkt_set_rcode(resp.get(), LDNS_RCODE_FORMERR);
    return wire_of(resp.get());
  }
  const ldns_rr* question = ldns_rr_list_rr(questions, 0);
  ldns_pkt_push_rr(resp.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(question));
  auto found = look_up(question, zone, records);
  ldns_pkt_set_rcode(resp.get(), found.rcode);
  ldns_pkt_set_aa(resp.get(), found.authoritative);
  if (found.answer) {
    ldns_pkt_push_rr(resp.get(), LDNS_SECTION_ANSWER, found.answer);
  } else if (found.authoritative) {
    // A name or type with nothing to give: the zone's SOA says for how long
    // that may be remembered.
    if (auto* soa = soa_of(zone)) ldns_pkt_push_rr(resp.get(), LDNS_SECTION_AUTHORITY, soa);
  }
  auto wire = wire_of(resp.get());
  if (!wire || wire->size() <= limit) return wire;
  // Too large for this datagram: the question alone, marked truncated, sends
  // the asker to TCP.
  Pkt cut(ldns_pkt_new());
  ldns_pkt_set_id(cut.get(), ldns_pkt_id(q.get()));
  ldns_pkt_set_qr(cut.get(), true);
  ldns_pkt_set_aa(cut.get(), true);
  ldns_pkt_set_tc(cut.get(), true);
  ldns_pkt_set_rd(cut.get(), ldns_pkt_rd(q.get()));
  if (ldns_pkt_edns(q.get())) ldns_pkt_set_edns_udp_size(cut.get(), static_cast<std::uint16_t>(kDnsUdpMax));
  ldns_pkt_push_rr(cut.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(question));
  return wire_of(cut.get());
}

// ---- the server

struct DnsServer::State {
  State(asio::any_io_executor ex, DnsZone z, RecordSource r)
      : udp_socket(ex), zone(std::move(z)), records(std::move(r)) {}
  udp::socket udp_socket;
  std::shared_ptr<DnsTcpService> tcp_side;
  DnsZone zone;
  RecordSource records;
  bool stopped = false;
};

namespace {

asio::awaitable<void> udp_loop(std::shared_ptr<DnsServer::State> st) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await st->udp_socket.async_receive_from(asio::buffer(buf), from, kTuple);
    if (st->stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto answer = answer_dns_query(std::span(buf.data(), n), st->zone, st->records, DnsTransport::Udp);
    if (answer) (void)co_await st->udp_socket.async_send_to(asio::buffer(*answer), from, kTuple);
  }
}

}  // namespace

Result<std::shared_ptr<DnsServer>> DnsServer::start(asio::any_io_executor ex, DnsServerOptions options,
                                                    RecordSource records) {
  auto zone = DnsZone::make(options.zone);
  if (!zone) return std::unexpected(zone.error());
  auto st = std::make_shared<State>(ex, std::move(*zone), std::move(records));
  std::error_code ec;
  tcp::acceptor acceptor(ex);
  // With port 0 the two sockets must still share one port: a port that UDP
  // took but TCP cannot have is tried again.
  for (int attempt = 0;; ++attempt) {
    ec.clear();
    udp::socket u(ex);
    udp::endpoint at(options.address, options.port);
    u.open(at.protocol(), ec);
    if (!ec) u.bind(at, ec);
    if (ec) return fail(fmt::format("dns: cannot listen on udp port {}: {}", options.port, ec.message()));
    auto port = u.local_endpoint(ec).port();
    tcp::acceptor a(ex);
    tcp::endpoint tat(options.address, port);
    a.open(tat.protocol(), ec);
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
  st->tcp_side = DnsTcpService::start(std::move(acceptor), options.tcp, [weak](std::span<const std::uint8_t> msg) {
    auto held = weak.lock();
    return held ? answer_dns_query(msg, held->zone, held->records, DnsTransport::Tcp) : std::nullopt;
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
