// The relay's memory per held client: the resident size of a relay process
// (relay server and discovery service, as the program runs them) idle, then
// holding idle TLS connections, then address-discovery clients, each against
// the idle relay measured in the same run. The relay runs in a child process
// forked before any thread starts, so the clients' memory is not counted.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "base/runtime.h"
#include "link/relay/tls_stream.h"
#include "relay/discovery.h"
#include "relay/server.h"
#include "testing/tls_certificate.h"

namespace {

using namespace hoplark;
using namespace std::chrono_literals;

constexpr int kConnections = 2000;
constexpr int kDiscoveryClients = 500;

std::size_t rss_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::stringstream s;
  s << in.rdbuf();
  auto text = s.str();
  auto at = text.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(text.substr(at + 6));
}

// The child: serves until killed, after writing its two ports to `out`.
[[noreturn]] void run_relay(const hoplark::link::testing::TestCertificate& cert, int out) {
  asio::io_context io;
  relay::RelayServerOptions o;
  o.listen = {asio::ip::make_address("127.0.0.1"), 0};
  o.credentials = link::TlsCredentials::server_from_files(cert.cert_file(), cert.key_file()).value();
  // Every client here comes from one address.
  o.max_connections = 100'000;
  o.max_connections_per_source = 100'000;
  o.max_connections_per_network = 100'000;
  o.max_connections_per_site = 100'000;
  o.new_connections_per_site = {.per_second = 1e6, .burst = 100'000};
  o.request_limit = 600s;
  auto server = relay::RelayServer::start(io, std::move(o)).value();
  relay::DiscoveryOptions d;
  d.listen = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  d.max_clients_per_source = 100'000;
  d.idle_timeout = 600s;
  auto discovery = relay::DiscoveryService::start(io.get_executor(), d).value();
  std::uint16_t ports[2] = {server->port(), discovery->local().port()};
  if (write(out, ports, sizeof ports) != sizeof ports) _exit(1);
  io.run();
  _exit(0);
}

void settle() {
  std::this_thread::sleep_for(1s);
}

}  // namespace

struct Child {
  pid_t pid = -1;
  std::uint16_t ports[2] = {};
};

// Forks a relay process; called before any thread starts.
Child fork_relay(const hoplark::link::testing::TestCertificate& cert) {
  Child c;
  int fds[2];
  if (pipe(fds) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) run_relay(cert, fds[1]);
  if (read(fds[0], c.ports, sizeof c.ports) != sizeof c.ports) c.pid = -1;
  close(fds[0]);
  close(fds[1]);
  return c;
}

int main() {
  hoplark::link::testing::TestCertificate cert;
  // One relay process for each measure, so that neither reuses what the
  // other freed.
  auto tls_relay = fork_relay(cert);
  auto discovery_relay = fork_relay(cert);
  if (tls_relay.pid < 0 || discovery_relay.pid < 0) return 1;
  settle();

  Runtime rt{2, 1};
  auto trust = link::TlsCredentials::client_trusting_file(cert.cert_file()).value();
  auto idle = rss_kb(tls_relay.pid);
  std::vector<std::shared_ptr<link::TlsStream>> held;
  auto strand = rt.new_strand();
  for (int i = 0; i < kConnections; ++i) {
    auto c = asio::co_spawn(strand, link::TlsStream::connect("127.0.0.1", tls_relay.ports[0], trust, 10'000ms),
                            asio::use_future)
                 .get();
    if (!c) {
      fmt::print("connection {} failed: {}\n", i, c.error().to_string());
      break;
    }
    held.push_back(*c);
  }
  settle();
  auto with_connections = rss_kb(tls_relay.pid);
  auto per_connection = static_cast<double>(with_connections - idle) / static_cast<double>(held.size());
  fmt::print("relay idle: {} KB resident; {} idle TLS connections: {} KB, {:.1f} KB each ({:.4f} of the idle relay)\n",
             idle, held.size(), with_connections, per_connection, per_connection / static_cast<double>(idle));
  asio::post(strand, [&held] {
    for (auto& c : held) c->close();
  });
  settle();
  held.clear();

  idle = rss_kb(discovery_relay.pid);
  std::vector<link::QuicEndpoint> endpoints;
  std::vector<link::QuicConnection> clients;
  asio::ip::udp::endpoint service(asio::ip::make_address("127.0.0.1"), discovery_relay.ports[1]);
  for (int i = 0; i < kDiscoveryClients; ++i) {
    if (i % 50 == 0) {
      auto settings = link::QuicSettings::minimal();
      settings.disable_relays();
      (void)settings.set_bind_address(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      endpoints.push_back(link::QuicEndpoint::bind(rt.new_strand(), std::move(settings)).value());
    }
    auto c = block_on(rt, endpoints.back().discover(service));
    if (!c) {
      fmt::print("discovery client {} failed: {}\n", i, c.error().to_string());
      break;
    }
    clients.push_back(*c);
  }
  settle();
  auto with_clients = rss_kb(discovery_relay.pid);
  auto per_client = static_cast<double>(with_clients - idle) / static_cast<double>(clients.size());
  fmt::print("relay idle: {} KB resident; {} discovery clients: {} KB, {:.1f} KB each ({:.4f} of the idle relay)\n",
             idle, clients.size(), with_clients, per_client, per_client / static_cast<double>(idle));
  clients.clear();
  for (auto& e : endpoints) e.close_now();
  for (auto pid : {tls_relay.pid, discovery_relay.pid}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return 0;
}
