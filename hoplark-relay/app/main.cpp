// hoplark-relay: the relay server as a program.
//   hoplark-relay --cert FILE --key FILE [--listen ADDRESS:PORT] [--discovery-port PORT]
// It prints "relay listening on PORT" once it takes connections, and runs
// until it is stopped by SIGINT or SIGTERM. The address-discovery service
// answers on UDP at the listening address and the discovery port (7842
// unless given; 0 switches it off), on both families for a wildcard address.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "relay/discovery.h"
#include "relay/server.h"

namespace {

int usage(std::string_view why) {
  fmt::print(stderr,
             "hoplark-relay: {}\nusage: hoplark-relay --cert FILE --key FILE [--listen ADDRESS:PORT] [--discovery-port "
             "PORT]\n",
             why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hoplark;
  std::string cert, key, listen = "0.0.0.0:443", discovery_port = std::to_string(relay::kDiscoveryPort);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage(fmt::format("{} needs a value", a));
    if (a == "--cert") {
      cert = argv[++i];
    } else if (a == "--key") {
      key = argv[++i];
    } else if (a == "--listen") {
      listen = argv[++i];
    } else if (a == "--discovery-port") {
      discovery_port = argv[++i];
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
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code&, int) {
    (*server)->stop();
    if (discovery_service) discovery_service->stop();
  });
  fmt::print("relay listening on {}\n", (*server)->port());
  std::fflush(stdout);
  io.run();
  return 0;
}
