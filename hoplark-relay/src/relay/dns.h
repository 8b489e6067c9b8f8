// The relay's DNS service: the authority for a zone of its own, answering
// "_hoplark.<id label>.<zone>" TXT with the address record the relay holds
// for that id (the same bytes it serves over HTTPS), over UDP and TCP.
// Everything runs on the relay's one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/address/address.h"
#include "relay/dns_cookie.h"
#include "relay/dns_rate_limit.h"
#include "relay/dns_tcp.h"

struct ldns_struct_rr;

namespace hoplark::relay {

// What a relay's zone answers from: the record held for an id, or none.
using RecordSource = std::function<const std::vector<std::uint8_t>*(const link::EndpointId&)>;

struct DnsZoneOptions {
  // The zone's absolute name ("ids.relay.example."); a missing final full
  // stop is added.
  std::string zone;
  // How long resolvers may keep an answer: records change when hosts move.
  std::uint32_t ttl = 30;
  // The relay's own host name: the zone's name server (its NS record) and
  // the primary in its SOA. A missing final full stop is added.
  std::string server_name;
};

class DnsZone {
 public:
  // Refuses a zone or server name that is not a DNS name, and the root.
  static Result<DnsZone> make(DnsZoneOptions options);
  const std::string& name() const { return name_; }
  std::uint32_t ttl() const { return ttl_; }
  // The zone's labels, lower case, in order.
  const std::vector<std::string>& labels() const { return labels_; }
  // The name in wire form, lower case.
  const std::vector<std::uint8_t>& wire_name() const { return wire_name_; }
  // Built once; an answer takes a copy.
  const ldns_struct_rr* soa() const { return soa_.get(); }
  const ldns_struct_rr* ns() const { return ns_.get(); }

 private:
  DnsZone() = default;
  std::string name_;  // lower case, with its final full stop
  std::uint32_t ttl_ = 0;
  std::vector<std::string> labels_;
  std::vector<std::uint8_t> wire_name_;
  std::shared_ptr<ldns_struct_rr> soa_, ns_;
};

enum class DnsTransport { Udp, Tcp };

// Who asked, beyond the message itself.
struct DnsAsker {
  DnsTransport transport = DnsTransport::Udp;
  // The relay's server cookies and the source: a question with a client
  // cookie gets a fresh server cookie back, over UDP and TCP alike, and a UDP
  // source that returns a valid server cookie has shown it receives what is
  // sent to it.
  DnsCookies* cookies = nullptr;
  asio::ip::address source;
  // Over UDP, an answer to a source not shown to receive is at most this
  // many times the size of its question; a larger one goes truncated, and
  // the asker comes back over TCP or with its cookie. It keeps the relay
  // from being a reflector that multiplies what a forger sends.
  std::size_t unproven_factor = 3;
  // The answer goes truncated whatever its size: what the rate limit lets
  // slip.
  bool truncate = false;
};

// An answer, and what the rate limit counts it by.
struct DnsAnswer {
  std::vector<std::uint8_t> wire;
  DnsAnswerKind kind = DnsAnswerKind::Error;
  // The name asked, in lower-case wire form, for a positive answer; the
  // zone's for NXDOMAIN and NODATA; empty for errors.
  std::vector<std::uint8_t> name;
  // The UDP source returned a valid server cookie (always so over TCP).
  bool proven = false;
};

// The answer to one DNS message, or nothing when it deserves none (an
// answer itself, or shorter than a header).
std::optional<DnsAnswer> answer_dns(std::span<const std::uint8_t> query, const DnsZone& zone,
                                    const RecordSource& records, const DnsAsker& asker);
// The same, its wire form alone.
std::optional<std::vector<std::uint8_t>> answer_dns_query(std::span<const std::uint8_t> query, const DnsZone& zone,
                                                          const RecordSource& records, const DnsAsker& asker);
// The same for an asker known only by its transport (no cookies: no UDP
// source is shown to receive).
std::optional<std::vector<std::uint8_t>> answer_dns_query(std::span<const std::uint8_t> query, const DnsZone& zone,
                                                          const RecordSource& records, DnsTransport transport);

// Whether a datagram from this source port may be answered. Port 0 is no
// one's, and a service on a well-known port may answer whatever it is sent:
// a forged question from one would set the relay and that service talking
// to each other, or make the relay a reflector at it.
bool dns_source_port_answered(std::uint16_t port);

// The UDP side's whole path for one datagram, as cheap as can be for what
// is not answered: the source port is checked first, then the question's
// name and kind are read from the wire, a server cookie is checked where it
// can spare the source the rate limit, and the rate limit is asked before
// anything is built. Only what goes out is made: the answer, or one cut
// from the question when the rate lets it slip.
class DnsUdpAnswerer {
 public:
  // All of these outlive the answerer.
  DnsUdpAnswerer(const DnsZone& zone, const RecordSource& records, DnsCookies* cookies, DnsRateLimit& rate,
                 std::size_t unproven_factor)
      : zone_(zone), records_(records), cookies_(cookies), rate_(rate), unproven_factor_(unproven_factor) {}
  std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> datagram,
                                                  const asio::ip::address& source, std::uint16_t port);

 private:
  const DnsZone& zone_;
  const RecordSource& records_;
  DnsCookies* cookies_;
  DnsRateLimit& rate_;
  std::size_t unproven_factor_;
};

struct DnsServerOptions {
  // UDP and TCP at the same address and port; port 0 takes a free one for
  // both.
  asio::ip::address address;
  std::uint16_t port = 53;
  DnsZoneOptions zone;
  // Answers over UDP to one source network, by kind.
  DnsRateOptions rate;
  // What the service times its decisions on: the rate limit and the TCP
  // side's arrivals on its monotonic time, the server cookies on its wall
  // time (tests drive one of their own).
  std::shared_ptr<const hoplark::Clock> clock = system_clock();
  std::size_t unproven_factor = 3;
  DnsTcpLimits tcp;
};

class DnsServer {
 public:
  static Result<std::shared_ptr<DnsServer>> start(asio::any_io_executor ex, DnsServerOptions options,
                                                  RecordSource records);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // TCP clients held now; on the relay's thread.
  std::size_t tcp_clients() const;
  // Stops answering; call on the relay's thread (or before it runs).
  void stop();

  struct State;

 private:
  DnsServer(std::shared_ptr<State> state, std::uint16_t port) : state_(std::move(state)), port_(port) {}
  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

}  // namespace hoplark::relay
