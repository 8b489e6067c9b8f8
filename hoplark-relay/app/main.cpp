// hoplark-relay: the relay server as a program.
//   hoplark-relay --cert FILE --key FILE [--listen ADDRESS:PORT] [--discovery-port PORT]
//                 [--dns-zone ZONE --dns-name NAME [--dns-port PORT]] [limits]
// (--help lists every option, the limits with their defaults.)
// It prints "relay listening on PORT" once it takes connections, and runs
// until it is stopped by SIGINT or SIGTERM. The address-discovery service
// answers on UDP at the listening address and the discovery port (7842
// unless given; 0 switches it off), on both families for a wildcard address.
// With a zone, the relay is that zone's DNS authority on UDP and TCP at the
// listening address and the DNS port (53 unless given; 0 takes a free one),
// answering the records it holds, and prints "dns answering for ZONE on PORT";
// NAME is the relay's own host name, the zone's name server.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "relay/discovery.h"
#include "relay/dns.h"
#include "relay/server.h"

namespace {

using namespace hoplark;

constexpr std::string_view kUsage =
    "usage: hoplark-relay --cert FILE --key FILE [options]\n"
    "  --cert FILE             the relay's certificate chain (PEM)\n"
    "  --key FILE              its private key (PEM)\n"
    "  --listen ADDRESS:PORT   where HTTPS is served (0.0.0.0:443 unless given)\n"
    "  --discovery-port PORT   UDP port of the address-discovery service (7842 unless\n"
    "                          given; 0 switches it off)\n"
    "  --dns-zone ZONE         answer DNS as the authority for ZONE: the records the\n"
    "                          relay holds, as TXT under _hoplark.<id in base32>.ZONE\n"
    "  --dns-name NAME         the relay's own host name, given as the zone's name\n"
    "                          server (NS); needed with --dns-zone\n"
    "  --dns-port PORT         UDP and TCP port of the DNS answers (53 unless given;\n"
    "                          0 takes a free one)\n";

int usage(std::string_view why) {
  fmt::print(stderr, "hoplark-relay: {}\n{}(--help also lists the limits)\n", why, kUsage);
  return 2;
}

// A port number, or nothing.
std::optional<std::uint16_t> port_of(const std::string& text) {
  try {
    std::size_t used = 0;
    auto n = std::stoul(text, &used);
    if (used != text.size() || n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
  } catch (...) {
    return std::nullopt;
  }
}

// A limit the operator may set: its flag, what it bounds, and where its
// value goes.
struct Limit {
  const char* flag;
  const char* what;
  std::function<std::uint64_t()> get;
  std::function<void(std::uint64_t)> set;
};

template <class T>
Limit count(const char* flag, const char* what, T& field) {
  return {flag, what, [&field] { return static_cast<std::uint64_t>(field); },
          [&field](std::uint64_t v) { field = static_cast<T>(v); }};
}
Limit millis(const char* flag, const char* what, std::chrono::milliseconds& field) {
  return {flag, what, [&field] { return static_cast<std::uint64_t>(field.count()); },
          [&field](std::uint64_t v) { field = std::chrono::milliseconds(v); }};
}

// What the command line asks for.
struct Options {
  std::string cert, key;
  asio::ip::address address;
  std::uint16_t port = 443;
  std::uint16_t discovery_port = relay::kDiscoveryPort;
  std::string dns_zone, dns_name;
  std::uint16_t dns_port = 53;
  relay::RelayServerOptions server;
  relay::DiscoveryOptions discovery;
  relay::DnsTcpLimits dns_tcp;
  // The DNS answers over UDP.
  relay::DnsRateOptions dns_rate;
  std::size_t dns_unproven_factor = 3;
};

// The limits of `o`, in the order --help lists them.
std::vector<Limit> limits_of(Options& o) {
  return {
      count("--max-connections", "connections held at once (kept below the descriptor limit)",
            o.server.max_connections),
      count("--max-connections-per-source", "connections held at once from one address (IPv6: one /64)",
            o.server.max_connections_per_source),
      count("--max-connections-per-network", "connections held at once from one network (IPv4 /24, IPv6 /56)",
            o.server.max_connections_per_network),
      count("--max-connections-per-site", "connections held at once from one IPv6 /48",
            o.server.max_connections_per_site),
      count("--new-connections-per-second", "new connections a second from one site (IPv4 /24, IPv6 /48)",
            o.server.new_connections_per_site.per_second),
      count("--new-connections-burst", "new connections at once from one site",
            o.server.new_connections_per_site.burst),
      millis("--handshake-limit-ms", "time for a TLS handshake", o.server.handshake_limit),
      millis("--request-limit-ms", "time for one whole request, and for the key proof after an upgrade",
             o.server.request_limit),
      millis("--ping-interval-ms", "how often a proven relay client is pinged", o.server.ping_interval),
      millis("--silent-limit-ms",
             "a proven relay client from which nothing has come for this long is dropped, at the relay's next look "
             "at its connections (every eighth of --stall-limit-ms)",
             o.server.silent_limit),
      millis("--stall-limit-ms",
             "a connection for which something waits and whose client takes none of it for this long is reset",
             o.server.stall_limit),
      count("--relay-queue-budget",
            "bytes queued for all relay clients together; as it runs short, the fullest queues are cut first",
            o.server.limits.total_queue_bytes),
      count("--relay-queue-floor", "bytes each relay client's queue may hold whatever the others hold",
            o.server.limits.queue_floor_bytes),
      count("--relay-queue-per-source", "bytes the queues of one address (IPv6: one /64) may hold above their floors",
            o.server.limits.source_queue_bytes),
      count("--relay-queue-per-site", "bytes the queues of one site (IPv4 /24, IPv6 /48) may hold above their floors",
            o.server.limits.site_queue_bytes),
      count("--max-records", "address records held", o.server.records.max_records),
      count("--max-records-per-source", "records held for ids first published from one address (IPv6: one /64)",
            o.server.records.max_ids_per_source),
      count("--max-records-per-ipv6-56", "records held for ids first published from one IPv6 /56",
            o.server.records.max_ids_per_ipv6_56),
      count("--max-records-per-ipv6-48", "records held for ids first published from one IPv6 /48",
            o.server.records.max_ids_per_ipv6_48),
      count("--max-records-per-ipv4-24", "records held for ids first published from one IPv4 /24",
            o.server.records.max_ids_per_ipv4_24),
      count("--new-records-per-minute", "records for new ids a minute from one site (IPv4 /24, IPv6 /48)",
            o.server.records.new_ids_per_minute),
      count("--new-records-burst", "records for new ids at once from one site", o.server.records.new_ids_burst),
      millis("--record-lifetime-ms", "a record not republished for this long is dropped; older stamps are refused",
             o.server.records.lifetime),
      count("--max-discovery-clients", "address-discovery clients held at once", o.discovery.max_clients),
      count("--max-discovery-clients-per-source", "address-discovery clients held at once from one address",
            o.discovery.max_clients_per_source),
      millis("--discovery-idle-ms", "an address-discovery client idle this long is closed", o.discovery.idle_timeout),
      count("--max-dns-tcp-clients", "DNS clients held at once over TCP (kept below the descriptor limit)",
            o.dns_tcp.max_clients),
      count("--max-dns-tcp-clients-per-source", "DNS clients held at once over TCP from one address (IPv6: one /64)",
            o.dns_tcp.max_clients_per_source),
      count("--max-dns-tcp-clients-per-network",
            "DNS clients held at once over TCP from one network (IPv4 /24, IPv6 /56)",
            o.dns_tcp.max_clients_per_network),
      count("--max-dns-tcp-clients-per-site", "DNS clients held at once over TCP from one IPv6 /48",
            o.dns_tcp.max_clients_per_site),
      count("--new-dns-tcp-clients-per-second", "new DNS clients over TCP a second from one site (IPv4 /24, IPv6 /48)",
            o.dns_tcp.new_clients_per_site.per_second),
      count("--new-dns-tcp-clients-burst", "new DNS clients over TCP at once from one site",
            o.dns_tcp.new_clients_per_site.burst),
      millis("--dns-tcp-limit-ms", "time a DNS client may keep a TCP connection, its reads and writes included",
             o.dns_tcp.deadline),
      millis("--dns-tcp-idle-ms",
             "a DNS client over TCP is closed when its next question is not whole this long "
             "after the last answer",
             o.dns_tcp.idle),
      count("--dns-rate",
            "DNS answers of one kind a second over UDP to one source network (IPv4 /24, IPv6 /56) without a "
            "valid DNS cookie",
            o.dns_rate.per_second),
      count("--dns-network-factor",
            "all DNS answers over UDP to one source network without a valid DNS cookie, whatever their kind, a "
            "second: this many times --dns-rate",
            o.dns_rate.network_factor),
      count("--dns-slip", "past that rate, one DNS answer in this many goes out truncated, the rest are dropped",
            o.dns_rate.slip),
      count("--dns-unproven-factor",
            "a UDP answer to a source without a valid DNS cookie is at most this many times its question",
            o.dns_unproven_factor),
  };
}

// A limit's value: a positive whole number of at most 15 digits.
std::optional<std::uint64_t> limit_value(std::string_view v) {
  if (v.empty() || v.size() > 15) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

// The options, or the exit code when the command line ends the program
// here (--help, or a usage error already printed).
std::expected<Options, int> parse(int argc, char** argv) {
  Options o;
  std::string listen = "0.0.0.0:443", discovery_port = std::to_string(relay::kDiscoveryPort), dns_port = "53";
  auto limits = limits_of(o);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      fmt::print("{}\nlimits, with their defaults:\n", kUsage);
      for (const auto& l : limits) fmt::print("  {} N  {} ({})\n", l.flag, l.what, l.get());
      return std::unexpected(0);
    }
    if (i + 1 >= argc) return std::unexpected(usage(fmt::format("{} needs a value", a)));
    if (a == "--cert") {
      o.cert = argv[++i];
    } else if (a == "--key") {
      o.key = argv[++i];
    } else if (a == "--listen") {
      listen = argv[++i];
    } else if (a == "--discovery-port") {
      discovery_port = argv[++i];
    } else if (a == "--dns-zone") {
      o.dns_zone = argv[++i];
    } else if (a == "--dns-name") {
      o.dns_name = argv[++i];
    } else if (a == "--dns-port") {
      dns_port = argv[++i];
    } else {
      auto l = std::find_if(limits.begin(), limits.end(), [&](const Limit& x) { return a == x.flag; });
      if (l == limits.end()) return std::unexpected(usage(fmt::format("unknown option {}", a)));
      std::string_view v = argv[++i];
      auto n = limit_value(v);
      if (!n) return std::unexpected(usage(fmt::format("{} {} is not a positive whole number", a, v)));
      l->set(*n);
    }
  }
  if (o.cert.empty() || o.key.empty()) return std::unexpected(usage("--cert and --key are needed"));
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return std::unexpected(usage("--listen takes ADDRESS:PORT"));
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  o.address = asio::ip::make_address(host, ec);
  auto port = port_of(listen.substr(colon + 1));
  if (ec || !port) return std::unexpected(usage(fmt::format("--listen {} is not ADDRESS:PORT", listen)));
  o.port = *port;
  auto discovery = port_of(discovery_port);
  if (!discovery) return std::unexpected(usage(fmt::format("--discovery-port {} is not a port", discovery_port)));
  o.discovery_port = *discovery;
  if (!o.dns_zone.empty() && o.dns_name.empty()) return std::unexpected(usage("--dns-zone needs --dns-name"));
  auto dns = port_of(dns_port);
  if (!dns) return std::unexpected(usage(fmt::format("--dns-port {} is not a port", dns_port)));
  o.dns_port = *dns;
  return o;
}

// Descriptors kept free of connections: the listening and discovery
// sockets, the event queue, and files opened while running.
constexpr std::uint64_t kSpareDescriptors = 64;

// A relay that runs out of descriptors cannot accept, and every part of the
// process that needs one fails with it (the sanitized build's type checks
// among them: they probe memory through a pipe, and without one they call
// sound objects corrupt). Connections, over HTTPS and DNS together, stop
// short of that.
void keep_below_descriptor_limit(Options& o) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return;
  auto room = files.rlim_cur > 2 * kSpareDescriptors ? files.rlim_cur - kSpareDescriptors : files.rlim_cur / 2;
  auto budget = std::make_shared<relay::DescriptorBudget>(std::max<std::uint64_t>(room, 1));
  o.server.budget = budget;
  o.dns_tcp.budget = budget;
  if (o.server.max_connections <= room) return;
  o.server.max_connections = std::max<std::uint64_t>(room, 1);
  fmt::print("relay holds at most {} connections: {} descriptors are allowed\n", o.server.max_connections,
             files.rlim_cur);
}

// The address-discovery service at the listening address, on both families
// for a wildcard one; none when its port is 0.
Result<std::shared_ptr<relay::DiscoveryService>> start_discovery(asio::io_context& io, const Options& o) {
  if (o.discovery_port == 0) return nullptr;
  relay::DiscoveryOptions d = o.discovery;
  if (o.address.is_unspecified()) {
    d.listen = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), o.discovery_port),
                asio::ip::udp::endpoint(asio::ip::address_v6::any(), o.discovery_port)};
  } else {
    d.listen.emplace_back(o.address, o.discovery_port);
  }
  auto started = relay::DiscoveryService::start(io.get_executor(), d);
  if (!started && d.listen.size() == 2) {
    // A machine without IPv6 answers on IPv4 alone.
    d.listen.pop_back();
    started = relay::DiscoveryService::start(io.get_executor(), d);
  }
  return started;
}

// The zone's DNS service answering from the server's records; none without
// a zone.
Result<std::shared_ptr<relay::DnsServer>> start_dns(asio::io_context& io, const Options& o,
                                                    std::shared_ptr<relay::RelayServer> server,
                                                    std::shared_ptr<const Clock> clock) {
  if (o.dns_zone.empty()) return nullptr;
  relay::DnsServerOptions d;
  d.address = o.address;
  d.port = o.dns_port;
  d.zone.zone = o.dns_zone;
  d.zone.server_name = o.dns_name;
  d.rate = o.dns_rate;
  d.unproven_factor = o.dns_unproven_factor;
  d.tcp = o.dns_tcp;
  d.clock = std::move(clock);
  // The DNS answers run on the relay's one thread, beside the store.
  auto records = [srv = std::move(server)](const link::EndpointId& id) { return srv->record(id); };
  return relay::DnsServer::start(io.get_executor(), d, records);
}

int failed(const Error& e) {
  fmt::print(stderr, "hoplark-relay: {}\n", e.to_string());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse(argc, argv);
  if (!parsed) return parsed.error();
  Options& o = *parsed;
  keep_below_descriptor_limit(o);

  auto creds = link::TlsCredentials::server_from_files(o.cert, o.key);
  if (!creds) return failed(creds.error());
  asio::io_context io;
  // One clock for the services that read the time; the discovery service
  // reads none of its own.
  const auto clock = system_clock();
  o.server.listen = {o.address, o.port};
  o.server.credentials = *creds;
  o.server.clock = clock;
  auto server = relay::RelayServer::start(io, std::move(o.server));
  if (!server) return failed(server.error());
  auto discovery = start_discovery(io, o);
  if (!discovery) return failed(discovery.error());
  auto dns = start_dns(io, o, *server, clock);
  if (!dns) return failed(dns.error());

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code&, int) {
    (*server)->stop();
    if (*discovery) (*discovery)->stop();
    if (*dns) (*dns)->stop();
  });
  fmt::print("relay listening on {}\n", (*server)->port());
  if (*dns) fmt::print("dns answering for {} on {}\n", o.dns_zone, (*dns)->port());
  std::fflush(stdout);
  io.run();
  return 0;
}
