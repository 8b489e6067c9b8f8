// hoplark-relay: the relay server as a program.
//   hoplark-relay --cert FILE --key FILE [--listen ADDRESS:PORT] [--discovery-port PORT]
//                 [--dns-zone ZONE [--dns-port PORT]]
// It prints "relay listening on PORT" once it takes connections, and runs
// until it is stopped by SIGINT or SIGTERM. The address-discovery service
// answers on UDP at the listening address and the discovery port (7842
// unless given; 0 switches it off), on both families for a wildcard address.
// With a zone, the relay is that zone's DNS authority on UDP and TCP at the
// listening address and the DNS port (53 unless given; 0 takes a free one),
// answering the records it holds, and prints "dns answering for ZONE on PORT".
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "relay/discovery.h"
#include "relay/dns.h"
#include "relay/server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: hoplark-relay --cert FILE --key FILE [options]\n"
    "  --cert FILE             the relay's certificate chain (PEM)\n"
    "  --key FILE              its private key (PEM)\n"
    "  --listen ADDRESS:PORT   where HTTPS is served (0.0.0.0:443 unless given)\n"
    "  --discovery-port PORT   UDP port of the address-discovery service (7842 unless\n"
    "                          given; 0 switches it off)\n"
    "  --dns-zone ZONE         answer DNS as the authority for ZONE: the records the\n"
    "                          relay holds, as TXT under _hoplark.<id in base32>.ZONE\n"
    "  --dns-port PORT         UDP and TCP port of the DNS answers (53 unless given;\n"
    "                          0 takes a free one)\n";

int usage(std::string_view why) {
  fmt::print(stderr, "hoplark-relay: {}\n{}", why, kUsage);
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

}  // namespace

int main(int argc, char** argv) {
  using namespace hoplark;
  std::string cert, key, listen = "0.0.0.0:443", discovery_port = std::to_string(relay::kDiscoveryPort);
  std::string dns_zone, dns_port = "53";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      fmt::print("{}", kUsage);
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
    } else if (a == "--dns-port") {
      dns_port = argv[++i];
    } else {
      return usage(fmt::format("unknown option {}", a));
    }
  }
  if (cert.empty() || key.empty()) return usage("--cert and --key are needed");
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage("--listen takes ADDRESS:PORT");
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(listen.substr(colon + 1), &used);
    if (used != listen.size() - colon - 1 || port > 65535) ec = std::make_error_code(std::errc::invalid_argument);
  } catch (...) {
    ec = std::make_error_code(std::errc::invalid_argument);
  }
  if (ec) return usage(fmt::format("--listen {} is not ADDRESS:PORT", listen));
  unsigned long discovery = 0;
  try {
    std::size_t used = 0;
    discovery = std::stoul(discovery_port, &used);
    if (used != discovery_port.size() || discovery > 65535) ec = std::make_error_code(std::errc::invalid_argument);
  } catch (...) {
    ec = std::make_error_code(std::errc::invalid_argument);
  }
  if (ec) return usage(fmt::format("--discovery-port {} is not a port", discovery_port));
  auto dns_port_number = port_of(dns_port);
  if (!dns_port_number) return usage(fmt::format("--dns-port {} is not a port", dns_port));

  auto creds = link::TlsCredentials::server_from_files(cert, key);
  if (!creds) {
    fmt::print(stderr, "hoplark-relay: {}\n", creds.error().to_string());
    return 1;
  }
  asio::io_context io;
  relay::RelayServerOptions options;
  options.listen = {address, static_cast<std::uint16_t>(port)};
  options.credentials = *creds;
  auto server = relay::RelayServer::start(io, std::move(options));
  if (!server) {
    fmt::print(stderr, "hoplark-relay: {}\n", server.error().to_string());
    return 1;
  }
  std::shared_ptr<relay::DiscoveryService> discovery_service;
  if (discovery != 0) {
    relay::DiscoveryOptions d;
    auto port = static_cast<std::uint16_t>(discovery);
    if (address.is_unspecified()) {
      d.listen = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), port),
                  asio::ip::udp::endpoint(asio::ip::address_v6::any(), port)};
    } else {
      d.listen.emplace_back(address, port);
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
    relay::DnsServerOptions d;
    d.address = address;
    d.port = *dns_port_number;
    d.zone.zone = dns_zone;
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
