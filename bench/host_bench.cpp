// The Linux host process during a 1920x1080 session with the test phone on
// loopback: its resident memory before any phone (the reference) and while
// the phone streams, decodes and moves the pointer, against the goal of
// 60 MB; and the pictures the phone decoded meanwhile.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base_testing/build_paths.h"
#include "base_testing/posix/child_process.h"
#include "host_testing/store_fakes.h"
#include "timing.h"

namespace {

using namespace std::chrono_literals;
using bench::percentile;
using hoplark::base_testing::ChildProcess;

// The process's resident set in MiB, from /proc; 0 once it is gone.
double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace

int main() {
  hoplark::base_testing::TempDir dir;
  ChildProcess host({hoplark::base_testing::from_own_folder(HOPLARK_BIN)},
                    {{"LOCALAPPDATA", (dir.path() / "data").string()},
                     {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                     {"HOPLARK_RELAYS", "off"}});
  auto port = host.wait_for(R"(listening on 127\.0\.0\.1:(\d+))", 60s);
  auto link = host.wait_for(R"(pairing link (hoplark://\S+))", 60s);
  if (!port || !link) {
    std::printf("the host did not start:\n%s", host.output().c_str());
    return 1;
  }
  double idle = rss_mib(host.pid());
  ChildProcess phone({hoplark::base_testing::from_own_folder(HOPLARK_PHONE_BIN), "--pair", *link, "--addr",
                      "127.0.0.1:" + *port, "--width", "1920", "--decode", "--move", "900,500", "--seconds", "8"});
  std::vector<double> samples;
  // Sampled every 100 ms while the phone runs (its end closes its output).
  while (!phone.wait_exit(100ms)) samples.push_back(rss_mib(host.pid()));
  host.signal(SIGINT);
  auto host_exit = host.wait_exit(30s);
  auto decoded = phone.wait_for(R"((decoded \d+ pictures of \d+x\d+ at [\d.]+ pictures/s))", 1s);
  std::printf("host RSS before any phone (reference): %.1f MiB\n", idle);
  std::printf("host RSS during a 1920x1080 session: p50 %.1f MiB, max %.1f MiB (%zu samples); max/reference %.2f\n",
              percentile(samples, 50), percentile(samples, 100), samples.size(),
              idle > 0 ? percentile(samples, 100) / idle : 0.0);
  std::printf("goal: under 60 MB (%.1f MiB): %s\n", 60e6 / (1 << 20),
              percentile(samples, 100) * (1 << 20) < 60e6 ? "met" : "NOT met");
  std::printf("phone: %s\n", decoded ? decoded->c_str() : "decoded nothing");
  if (!decoded || host_exit != 0) {
    std::printf("%s\n%s", phone.output().c_str(), host.output().c_str());
    return 1;
  }
  return 0;
}
