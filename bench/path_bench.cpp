// The search for a direct path on the simulated network (virtual time, so
// the figures are the protocol's, not this machine's): how long after the
// relayed connection's candidates leave both ends use a direct path, and the
// age of the pictures the host streams before and after the switch, the
// direct path's against the relayed one measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "testing/sim_path_peer.h"

namespace {

using namespace std::chrono_literals;
using hoplark::host::PathRoute;
using hoplark::host::testing::name_of;
using hoplark::host::testing::SimPathScene;
using hoplark::host::testing::SimRouter;
using Ms = std::chrono::duration<double, std::milli>;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[v.size() / 2];
}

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
  double relayed = median(before), direct = median(after);
  std::printf("%-10s phone, %-10s host: direct after %-13s picture age p50 relayed %.0f ms, direct %s (ratio %s)\n",
              name_of(phone), name_of(host), to_direct.c_str(), relayed,
              after.empty() ? "-" : fmt::format("{:.0f} ms", direct).c_str(),
              after.empty() ? "-" : fmt::format("{:.2f}", direct / relayed).c_str());
}

}  // namespace

int main() {
  run(SimRouter::Home, SimRouter::Home);
  run(SimRouter::Symmetric, SimRouter::FullCone);
  run(SimRouter::Symmetric, SimRouter::Home);
}
