/*
 * Tests KeepAwake against a scripted fake of PowerRequests, checking both which request calls it
 * makes and the exact log lines it writes. KeepAwake takes the FakePower by unique_ptr, so the
 * test keeps a shared PowerScript to flip failures and power readings and to read back what the
 * fake saw, even after KeepAwake is gone. Lines collects what the LogSink forwards. Each test
 * builds one KeepAwake, changes the script or the public setting field, then calls apply() and
 * compares the lines since the last take().
 */
#include "service/keep_awake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace hoplark::host {
namespace {

// State shared by the test and its fake. The default status reads as mains power, so a KeepAwake
// with its setting on holds from construction. set mirrors whether the request is currently held.
struct PowerScript {
  bool create_fails = false;
  std::optional<PowerStatus> status = PowerStatus{1, 0, 80};
  bool set_fails = false;
  bool clear_fails = false;
  bool set = false;
  bool closed = false;
  std::string reason;
};

class FakePower final : public PowerRequests {
 public:
  explicit FakePower(std::shared_ptr<PowerScript> s) : s_(std::move(s)) {}
  // Across the fake, an empty optional means success and a value is the error code that KeepAwake
  // prints in hex. The reason is recorded before any scripted failure.
  std::optional<std::uint32_t> create(const std::string& reason) override {
    s_->reason = reason;
    if (s_->create_fails) return 0x80070005;
    return std::nullopt;
  }
  std::optional<PowerStatus> read_status() override { return s_->status; }
  // The held state changes only when the call succeeds, so a scripted failure leaves s_->set as it
  // was, as the failure test relies on.
  std::optional<std::uint32_t> set() override {
    if (s_->set_fails) return 0x8007001f;
    s_->set = true;
    return std::nullopt;
  }
  std::optional<std::uint32_t> clear() override {
    if (s_->clear_fails) return 0x8007001f;
    s_->set = false;
    return std::nullopt;
  }
  void close() override { s_->closed = true; }

 private:
  std::shared_ptr<PowerScript> s_;
};

// The sink's lambda holds its own shared_ptr to the vector, so lines keep arriving wherever the
// sink is copied. take() empties the vector, so each check sees only the lines written since the
// previous take().
struct Lines {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogSink sink() {
    return LogSink::forwarding([l = lines](std::string_view t) { l->emplace_back(t); });
  }
  std::vector<std::string> take() { return std::exchange(*lines, {}); }
};

// Battery flag 128 counts as mains even with AC line status 0, while flag 255 with status 0 counts
// as battery. A percent of 255 prints as "battery unknown". A missing status counts as mains.
// on_battery is false for flag 254 and for AC line status 255.
TEST(KeepAwakeTest, PowerSourceTexts) {
  EXPECT_EQ(power_source(std::nullopt),
            "the power status unknown (GetSystemPowerStatus failed), counted as on mains power");
  EXPECT_EQ(power_source(PowerStatus{1, 8, 100}),
            "on mains power (AC line status 1, battery flag 8, battery 100 percent)");
  EXPECT_EQ(power_source(PowerStatus{0, 2, 40}), "on battery (AC line status 0, battery flag 2, battery 40 percent)");
  EXPECT_EQ(power_source(PowerStatus{0, 128, 255}),
            "on mains power (AC line status 0, battery flag 128, battery unknown)");
  EXPECT_EQ(power_source(PowerStatus{0, 255, 255}), "on battery (AC line status 0, battery flag 255, battery unknown)");
  EXPECT_FALSE(on_battery(PowerStatus{0, 254, 10}));
  EXPECT_FALSE(on_battery(PowerStatus{255, 1, 10}));
}

TEST(KeepAwakeTest, HoldsAndReleasesBySettingAndPower) {
  auto s = std::make_shared<PowerScript>();
  Lines log;
  {
    // Building it with the setting on creates the request and applies at once, so the first line
    // is already logged here.
    KeepAwake awake(true, log.sink(), std::make_unique<FakePower>(s));
    EXPECT_EQ(s->reason, "Hoplark keeps this PC reachable");
    EXPECT_TRUE(s->set);
    EXPECT_EQ(log.take(), std::vector<std::string>{"keep awake: holding, the setting on and on mains power "
                                                   "(AC line status 1, battery flag 0, battery 80 percent)"});
    awake.apply();  // nothing changed: no line
    EXPECT_TRUE(log.take().empty());

    s->status = PowerStatus{0, 0, 80};  // unplugged
    awake.apply();
    EXPECT_FALSE(s->set);
    EXPECT_EQ(log.take(), std::vector<std::string>{"keep awake: released, on battery "
                                                   "(AC line status 0, battery flag 0, battery 80 percent)"});

    s->status = PowerStatus{0, 128, 255};  // no system battery counts as mains
    awake.apply();
    EXPECT_TRUE(s->set);
    // Only the held state matters here, so the holding line is discarded.
    log.take();

    // The setting is a plain field that apply() reads, so changing it has no effect until the next
    // apply().
    awake.setting = false;
    awake.apply();
    EXPECT_EQ(log.take(), std::vector<std::string>{"keep awake: released, the setting off"});
  }
  // Dropped while not holding: no line, the request closed.
  EXPECT_TRUE(log.take().empty());
  // Destruction closes the request even though it logs nothing.
  EXPECT_TRUE(s->closed);
}

TEST(KeepAwakeTest, FailuresKeepTheStateAndRetryAtTheNextChange) {
  auto s = std::make_shared<PowerScript>();
  s->set_fails = true;
  Lines log;
  {
    KeepAwake awake(true, log.sink(), std::make_unique<FakePower>(s));
    // A set that fails at construction leaves it not holding and logs the code; there is no retry
    // until the next apply().
    EXPECT_FALSE(awake.holding());
    EXPECT_EQ(log.take(),
              std::vector<std::string>{"keep awake: could not hold (0x8007001f), tried again at the next change"});
    s->set_fails = false;
    awake.apply();
    EXPECT_TRUE(awake.holding());
    log.take();
    s->clear_fails = true;
    awake.setting = false;
    awake.apply();
    // A failed clear keeps it holding, so the next change retries the release.
    EXPECT_TRUE(awake.holding());
    EXPECT_EQ(log.take(), std::vector<std::string>{"keep awake: could not release (0x8007001f), the setting off: "
                                                   "still held, tried again at the next change"});
    s->clear_fails = false;
    // The setting is back on while the request is held, yet destruction still releases it with its
    // own "keep awake ended" reason.
    awake.setting = true;
  }
  EXPECT_EQ(log.take(), std::vector<std::string>{"keep awake: released, keep awake ended"});
  EXPECT_FALSE(s->set);
}

TEST(KeepAwakeTest, WithoutARequestItStaysInert) {
  auto s = std::make_shared<PowerScript>();
  s->create_fails = true;
  Lines log;
  {
    KeepAwake awake(true, log.sink(), std::make_unique<FakePower>(s));
    awake.apply();
  }
  // When create fails, neither construction nor apply() ever calls set; only the single no-request
  // line is logged.
  EXPECT_FALSE(s->set);
  EXPECT_EQ(log.take(), std::vector<std::string>{"keep awake: no power request (0x80070005): this PC may sleep"});
}

}  // namespace
}  // namespace hoplark::host
