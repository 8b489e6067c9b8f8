// The hoplark-relay program run by the load tests, with what they read of
// it: its port, its memory and CPU time, and whether its sanitizers spoke.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base_testing/build_paths.h"
#include "base_testing/files.h"
#include "base_testing/posix/child_process.h"
#include "link/address/address.h"
#include "link/relay/relay_client.h"
#include "link_testing/tls_certificate.h"

namespace hoplark::relay {

// The hoplark-relay program on a free loopback port, its discovery off,
// under `ulimit -n` when one is given. Every client of a load test, the
// well-behaved host and phone among the hostile ones, comes from
// 127.0.0.0/24, which is one site to the relay: its rate of new HTTPS
// connections per site is lifted, so that hostile clients of the host's own
// /24 leave it room as long as the caps do (`limits` may set it again).
struct RelayProgram {
  RelayProgram(const hoplark::link::link_testing::TestCertificate& cert, std::vector<std::string> limits,
               std::optional<int> descriptors = std::nullopt)
      : process(command(cert, std::move(limits), descriptors)) {
    if (auto p = process.wait_for(R"(relay listening on (\d+))", std::chrono::seconds(60)))
      port = static_cast<std::uint16_t>(std::stoi(*p));
  }
  static std::vector<std::string> command(const hoplark::link::link_testing::TestCertificate& cert,
                                          std::vector<std::string> limits, std::optional<int> descriptors) {
    std::string line = fmt::format(
        "exec '{}' --cert '{}' --key '{}' --listen 127.0.0.1:0 --discovery-port 0 "
        "--new-connections-per-second 1000000",
        hoplark::base_testing::from_own_folder(HOPLARK_RELAY_PROGRAM), cert.cert_file(), cert.key_file());
    for (const auto& l : limits) line += " " + l;
    if (descriptors) line = fmt::format("ulimit -n {} && {}", *descriptors, line);
    return {"/bin/sh", "-c", line};
  }
  std::string proc(const char* what) const {
    return hoplark::base_testing::read_file(fmt::format("/proc/{}/{}", process.pid(), what));
  }
  std::size_t rss_kb() const {
    auto status = proc("status");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
  }
  // User and system CPU time in clock ticks.
  std::uint64_t cpu_ticks() const {
    auto stat = proc("stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    std::uint64_t user = 0, sys = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) user = std::stoull(field);
      if (i == 15) sys = std::stoull(field);
    }
    return user + sys;
  }
  bool sanitizer_silent() const {
    auto out = process.output();
    return out.find("runtime error") == std::string::npos && out.find("Sanitizer") == std::string::npos;
  }
  hoplark::base_testing::ChildProcess process;
  std::uint16_t port = 0;
};

// A relay client's way to the program, or to a forwarder in front of it, on
// loopback `port`, trusting the test's certificate.
inline link::RelayTarget loopback_target(const hoplark::link::link_testing::TestCertificate& cert, std::uint16_t port,
                                         std::chrono::milliseconds limit) {
  link::RelayTarget t;
  t.url = link::parse_url(fmt::format("https://localhost:{}/", port)).value();
  t.trust = link::TlsCredentials::client_trusting_file(cert.cert_file()).value();
  t.limit = limit;
  return t;
}

}  // namespace hoplark::relay
