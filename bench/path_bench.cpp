// The search for a direct path on the simulated network (virtual time, so
// the figures are the protocol's, not this machine's): how long after the
// relayed connection's candidates leave both ends use a direct path, and the
// age of the pictures the host streams before and after the switch, the
// direct path's against the relayed one measured in the same run. Once for
// the path layer alone, once for whole endpoints (QUIC handshake, discovery
// and congestion control included).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "link_testing/sim_endpoints.h"
#include "link_testing/sim_path_peer.h"

namespace {

using namespace std::chrono_literals;
using hoplark::link::PathRoute;
using hoplark::link::link_testing::name_of;
using hoplark::link::link_testing::SimEndpointScene;
using hoplark::link::link_testing::SimPathScene;
using hoplark::link::link_testing::SimRouter;
using Ms = std::chrono::duration<double, std::milli>;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[v.size() / 2];
}

void report(const char* what, SimRouter phone, SimRouter host, const std::string& to_direct,
            const std::vector<double>& before, const std::vector<double>& after);

void run(SimRouter phone, SimRouter host) {
  SimPathScene s(phone, host);
  s.start();
  auto candidates_at = s.net.now();
  // Pictures at 60 a second from the start, relayed until the path switches.
  std::optional<std::uint32_t> switched_at;
  auto end = candidates_at + 10s;
  while (s.net.now() < end) {
    s.sent_at.push_back(s.net.now());
    s.host.send_stream(s.next_seq++);
    s.net.run_until(s.net.now() + 16ms);
    if (!switched_at && s.both_direct()) switched_at = s.next_seq;
  }
  s.settle();
  std::vector<double> before, after;
  for (const auto& [seq, arrived] : s.phone.stream_seen) {
    double age = Ms(arrived - s.sent_at[seq]).count();
    (switched_at && seq >= *switched_at ? after : before).push_back(age);
  }
  std::string to_direct = switched_at
                              ? fmt::format("{:.0f} ms", Ms(s.sent_at[*switched_at - 1] - candidates_at).count())
                              : std::string("stays relayed");
  report("path layer", phone, host, to_direct, before, after);
}

void report(const char* what, SimRouter phone, SimRouter host, const std::string& to_direct,
            const std::vector<double>& before, const std::vector<double>& after) {
  double relayed = median(before), direct = median(after);
  std::printf(
      "%-15s %-10s phone, %-10s host: direct after %-13s picture age p50 relayed %.0f ms, direct %s (ratio %s)\n", what,
      name_of(phone), name_of(host), to_direct.c_str(), relayed,
      after.empty() ? "-" : fmt::format("{:.0f} ms", direct).c_str(),
      after.empty() ? "-" : fmt::format("{:.2f}", direct / relayed).c_str());
}

// The same with whole endpoints: from the relayed connection's completion.
void run_endpoints(SimRouter phone, SimRouter host) {
  SimEndpointScene s(phone, host);
  if (!s.connect()) {
    std::printf("whole endpoints: %s phone, %s host: no connection\n", name_of(phone), name_of(host));
    return;
  }
  auto connected_at = s.net.now();
  std::optional<std::uint32_t> switched_at;
  auto end = connected_at + 10s;
  while (s.net.now() < end) {
    s.send_block();
    s.run_for(16ms);
    if (!switched_at && s.both_direct()) switched_at = s.next_block;
  }
  s.all_arrived(5s);
  std::vector<double> before, after;
  for (std::uint32_t i = 0; i < s.arrived_at.size(); ++i)
    (switched_at && i >= *switched_at ? after : before).push_back(Ms(s.arrived_at[i] - s.sent_at[i]).count());
  std::string to_direct = switched_at ? fmt::format("{:.0f} ms", Ms(s.sent_at[*switched_at - 1] - connected_at).count())
                                      : std::string("stays relayed");
  report("whole endpoints", phone, host, to_direct, before, after);
}

}  // namespace

int main() {
  run(SimRouter::Home, SimRouter::Home);
  run(SimRouter::Symmetric, SimRouter::FullCone);
  run(SimRouter::Symmetric, SimRouter::Home);
  run_endpoints(SimRouter::Home, SimRouter::Home);
  run_endpoints(SimRouter::Symmetric, SimRouter::FullCone);
  run_endpoints(SimRouter::Symmetric, SimRouter::Home);
}
