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

// Descriptors kept free of connections: the listening and discovery
// sockets, the event queue, and files opened while running.
constexpr std::uint64_t kSpareDescriptors = 64;

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, listen = "0.0.0.0:443", discovery_port = std::to_string(relay::kDiscoveryPort);
  std::string dns_zone, dns_name, dns_port = "53";
  relay::RelayServerOptions options;
  relay::DiscoveryOptions discovery_options;
  std::vector<Limit> limits = {
      count("--max-connections", "connections held at once (kept below the descriptor limit)", options.max_connections),
      count("--max-connections-per-source", "connections held at once from one address (IPv6: one /64)",
            options.max_connections_per_source),
      millis("--handshake-limit-ms", "time for a TLS handshake", options.handshake_limit),
      millis("--request-limit-ms", "time for one whole request, and for the key proof after an upgrade",
             options.request_limit),
      millis("--ping-interval-ms", "how often a proven relay client is pinged", options.ping_interval),
      millis("--silent-limit-ms", "a relay client silent this long is dropped", options.silent_limit),
      count("--max-records", "address records held", options.records.max_records),
      count("--max-records-per-source", "records held for ids first published from one address",
            options.records.max_ids_per_source),
      millis("--record-lifetime-ms", "a record not republished for this long is dropped; older stamps are refused",
             options.records.lifetime),
      count("--max-discovery-clients", "address-discovery clients held at once", discovery_options.max_clients),
      count("--max-discovery-clients-per-source", "address-discovery clients held at once from one address",
            discovery_options.max_clients_per_source),
      millis("--discovery-idle-ms", "an address-discovery client idle this long is closed",
             discovery_options.idle_timeout),
  };
  // The DNS answers over UDP.
  relay::DnsServerOptions dns_options;
  limits.insert(
      limits.end(),
      {count("--dns-rate", "DNS answers a second over UDP to one source network (IPv4 /24, IPv6 /56)",
             dns_options.rate.per_second),
       count("--dns-slip", "past that rate, one DNS answer in this many goes out truncated, the rest are dropped",
             dns_options.rate.slip),
       count("--dns-unproven-factor",
             "a UDP answer to a source without a valid DNS cookie is at most this many times its question",
             dns_options.unproven_factor)});
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      fmt::print("{}\nlimits, with their defaults:\n", kUsage);
      for (const auto& l : limits) fmt::print("  {} N  {} ({})\n", l.flag, l.what, l.get());
      return 0;
    }
    if (i + 1 >= argc) return usage(fmt::format("{} needs a value", a));
    if (a == "--cert") {
      cert = argv[++i];
    } else if (a == "--key") {
      key = argv[++i];
    } else if (a == "--listen") {
      listen = argv[++i];
    } else if (a == "--discovery-port") {
      discovery_port = argv[++i];
    } else if (a == "--dns-zone") {
      dns_zone = argv[++i];
    } else if (a == "--dns-name") {
      dns_name = argv[++i];
    } else if (a == "--dns-port") {
      dns_port = argv[++i];
    } else {
      auto l = std::find_if(limits.begin(), limits.end(), [&](const Limit& x) { return a == x.flag; });
      if (l == limits.end()) return usage(fmt::format("unknown option {}", a));
      std::string_view v = argv[++i];
      std::uint64_t n = 0;
      bool ok = !v.empty() && v.size() <= 15;
      for (char c : v) {
        if (c < '0' || c > '9') ok = false;
        if (ok) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (!ok || n == 0) return usage(fmt::format("{} {} is not a positive whole number", a, v));
      l->set(n);
    }
  }
  if (cert.empty() || key.empty()) return usage("--cert and --key are needed");
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage("--listen takes ADDRESS:PORT");
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  auto port = port_of(listen.substr(colon + 1));
  if (ec || !port) return usage(fmt::format("--listen {} is not ADDRESS:PORT", listen));
  auto discovery = port_of(discovery_port);
  if (!discovery) return usage(fmt::format("--discovery-port {} is not a port", discovery_port));
  if (!dns_zone.empty() && dns_name.empty()) return usage("--dns-zone needs --dns-name");
  auto dns_port_number = port_of(dns_port);
  if (!dns_port_number) return usage(fmt::format("--dns-port {} is not a port", dns_port));

  // A relay that runs out of descriptors cannot accept, and every part of the
  // process that needs one fails with it (the sanitized build's type checks
  // among them: they probe memory through a pipe, and without one they call
  // sound objects corrupt). Connections stop short of that.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    auto room = files.rlim_cur > 2 * kSpareDescriptors ? files.rlim_cur - kSpareDescriptors : files.rlim_cur / 2;
    if (options.max_connections > room) {
      options.max_connections = std::max<std::uint64_t>(room, 1);
      fmt::print("relay holds at most {} connections: {} descriptors are allowed\n", options.max_connections,
                 files.rlim_cur);
    }
  }

  auto creds = link::TlsCredentials::server_from_files(cert, key);
  if (!creds) {
    fmt::print(stderr, "hoplark-relay: {}\n", creds.error().to_string());
    return 1;
  }
  asio::io_context io;
  options.listen = {address, *port};
  options.credentials = *creds;
  auto server = relay::RelayServer::start(io, std::move(options));
  if (!server) {
    fmt::print(stderr, "hoplark-relay: {}\n", server.error().to_string());
    return 1;
  }
  std::shared_ptr<relay::DiscoveryService> discovery_service;
  if (*discovery != 0) {
    relay::DiscoveryOptions d = discovery_options;
    if (address.is_unspecified()) {
      d.listen = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), *discovery),
                  asio::ip::udp::endpoint(asio::ip::address_v6::any(), *discovery)};
    } else {
      d.listen.emplace_back(address, *discovery);
    }
    auto started = relay::DiscoveryService::start(io.get_executor(), d);
    if (!started && d.listen.size() == 2) {
      // A machine without IPv6 answers on IPv4 alone.
      d.listen.pop_back();
      started = relay::DiscoveryService::start(io.get_executor(), d);
    }
    if (!started) {
      fmt::print(stderr, "hoplark-relay: {}\n", started.error().to_string());
      return 1;
    }
    discovery_service = std::move(*started);
  }
  std::shared_ptr<relay::DnsServer> dns;
  if (!dns_zone.empty()) {
    relay::DnsServerOptions d = dns_options;
    d.address = address;
    d.port = *dns_port_number;
    d.zone.zone = dns_zone;
    d.zone.server_name = dns_name;
    // The DNS answers run on the relay's one thread, beside the store.
    auto records = [srv = *server](const link::EndpointId& id) { return srv->record(id); };
    auto started = relay::DnsServer::start(io.get_executor(), d, records);
    if (!started) {
      fmt::print(stderr, "hoplark-relay: {}\n", started.error().to_string());
      return 1;
    }
    dns = std::move(*started);
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code&, int) {
    (*server)->stop();
    if (discovery_service) discovery_service->stop();
    if (dns) dns->stop();
  });
  fmt::print("relay listening on {}\n", (*server)->port());
  if (dns) fmt::print("dns answering for {} on {}\n", dns_zone, dns->port());
  std::fflush(stdout);
  io.run();
  return 0;
}
