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

#include "base/error.h"
#include "link/address/address.h"
#include "relay/dns_tcp.h"

namespace hoplark::relay {

// What a relay's zone answers from: the record held for an id, or none.
using RecordSource = std::function<const std::vector<std::uint8_t>*(const link::EndpointId&)>;

// The largest answer sent over UDP: what the asker offered with EDNS (at
// most this), else the classic 512 bytes; a larger answer goes truncated,
// and the asker comes back over TCP.
inline constexpr std::size_t kDnsUdpMax = 1232;

struct DnsZoneOptions {
  // The zone's absolute name ("ids.relay.example."); a missing final full
  // stop is added.
  std::string zone;
  // How long resolvers may keep an answer: records change when hosts move.
  std::uint32_t ttl = 30;
};

class DnsZone {
 public:
  // Refuses a name that is not a DNS name, and the root.
  static Result<DnsZone> make(DnsZoneOptions options);
  const std::string& name() const { return name_; }
  std::uint32_t ttl() const { return ttl_; }

 private:
  DnsZone(std::string name, std::uint32_t ttl) : name_(std::move(name)), ttl_(ttl) {}
  std::string name_;  // lower case, with its final full stop
  std::uint32_t ttl_;
};

enum class DnsTransport { Udp, Tcp };

// The answer to one DNS message, or nothing when it deserves none (an
// answer itself, or shorter than a header).
std::optional<std::vector<std::uint8_t>> answer_dns_query(std::span<const std::uint8_t> query, const DnsZone& zone,
                                                          const RecordSource& records, DnsTransport transport);

struct DnsServerOptions {
  // UDP and TCP at the same address and port; port 0 takes a free one for
  // both.
  asio::ip::address address;
  std::uint16_t port = 53;
  DnsZoneOptions zone;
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
