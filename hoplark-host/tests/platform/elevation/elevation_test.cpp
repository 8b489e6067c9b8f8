/*
 * These tests check ElevationProbe against a FakeFacts whose answers each test sets. When the host
 * process itself is elevated, the probe is expected to report the foreground as not elevated
 * without asking about it. A failure to read is taken as not elevated and logged, but not again
 * while the same pid keeps failing. In the pid list 10, 10, 12, 10, 11, 10, 10, pid 10 is logged
 * first, not again after the success for 12, then 11, then 10 again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

#include "elevation/elevation.h"
#include "host_testing/store_fakes.h"

namespace hoplark::host {
namespace {

using namespace host_testing;

class FakeFacts final : public ProcessFacts {
 public:
  // This is what self_elevated returns; it defaults to false, so the probe asks about the
  // foreground.
  Result<bool> self = false;
  std::optional<std::uint32_t> foreground;
  std::map<std::uint32_t, Result<bool>> elevation;
  // The counter lets the first test show that no process was queried. It is atomic because the
  // last two threads call it at once.
  mutable std::atomic<int> queries = 0;  // the probe may ask from several threads

  Result<bool> self_elevated() const override { return self; }
  std::optional<std::uint32_t> foreground_process() const override { return foreground; }
  Result<bool> process_elevated(std::uint32_t pid) const override {
    ++queries;
    // at() throws for a pid with no answer set, so a test must give an answer for every pid it
    // puts in front.
    return elevation.at(pid);
  }
};

TEST(ElevationProbeTest, AnElevatedProcessIsNeverBlocked) {
  auto facts = std::make_shared<FakeFacts>();
  facts->self = true;
  facts->foreground = 7;
  facts->elevation[7] = true;
  LogLines log;
  ElevationProbe probe(log.sink(), facts);
  EXPECT_FALSE(probe.foreground_is_elevated());
  // Pid 7 is elevated, yet because the host itself is elevated the answer is false and the counter
  // stays at 0.
  EXPECT_EQ(facts->queries, 0);
}

TEST(ElevationProbeTest, EachFailureIsLoggedOncePerProcessInFront) {
  auto facts = std::make_shared<FakeFacts>();
  facts->self = fail("OpenProcessToken failed (0x80070005)");
  facts->elevation[10] = fail("OpenProcess failed (0x80070005)");
  facts->elevation[11] = fail("OpenProcess failed (0x80070005)");
  facts->elevation[12] = true;
  LogLines log;
  ElevationProbe probe(log.sink(), facts);
  EXPECT_FALSE(probe.self_elevated());

  EXPECT_FALSE(probe.foreground_is_elevated());  // no window in front
  for (std::uint32_t pid : {10, 10, 12, 10, 11, 10, 10}) {
    facts->foreground = pid;
    EXPECT_EQ(probe.foreground_is_elevated(), pid == 12) << pid;
  }
  // Two threads failing for a new process at once log it once.
  facts->foreground = 11;
  facts->elevation[13] = fail("OpenProcess failed (0x80070005)");
  facts->foreground = 13;
  // Both threads see pid 13, which fails, and the expected log holds it once.
  std::thread a([&] { probe.foreground_is_elevated(); });
  std::thread b([&] { probe.foreground_is_elevated(); });
  a.join();
  b.join();
  const std::string tail = " could not be read (OpenProcess failed (0x80070005)): taken as not elevated";
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "elevation: this process's token could not be read (OpenProcessToken failed (0x80070005)): "
                            "taken as not elevated",
                            "elevation: the process of the window in front (pid 10)" + tail,
                            "elevation: the process of the window in front (pid 11)" + tail,
                            "elevation: the process of the window in front (pid 10)" + tail,
                            "elevation: the process of the window in front (pid 13)" + tail,
                        }));
}

}  // namespace
}  // namespace hoplark::host
