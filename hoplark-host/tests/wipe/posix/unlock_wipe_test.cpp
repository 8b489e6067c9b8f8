// Checks that an unlock leaves no copy of the password in the heap: not the
// text the phone sent, not the typed batch, not what the sink was handed,
// whether the password was typed or given up.
#include <gtest/gtest.h>

#include "base_testing/heap_check.h"
#include "host_testing/scripted_sink.h"
#include "input/input_loop.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

// U+A5C3 as UTF-8 (the password as the phone sent it) and as its UTF-16
// unit in memory (the typed steps and records).
constexpr unsigned char kTextBytes[] = {0xEA, 0x97, 0x83};
constexpr unsigned char kUnitBytes[] = {0xC3, 0xA5};

std::string password() {
  std::string out;
  out.reserve(72);  // grown once only, so the test itself frees no copy
  for (int i = 0; i < 24; ++i) out += "\xEA\x97\x83";
  return out;
}

// Runs one unlock on the sign-in box to its end; `typed` lets the password
// field have the keys.
void run_unlock(bool typed) {
  auto script = std::make_shared<host_testing::SinkScript>();
  script->follows = true;
  script->lock_state = LockState::Locked;
  script->desktop = "Winlogon";
  script->sign_in_box = typed;
  auto [queue, rx] = OutQueue::make();
  {
    InputLoop loop(std::make_unique<host_testing::ScriptedSink>(script), ScreenGeometry{0, 0, 1920, 1080, 96, 960, 540},
                   queue, LogSink::dropping());
    const MonoTime t0(100s);
    auto text = password();
    loop.handle(wire::PhoneMsg{wire::PhoneMsg::Unlock{wire::SecretText(std::move(text))}}, t0);
    loop.tick(t0 + 500ms);
    loop.tick(t0 + 1250ms);
    EXPECT_FALSE(loop.unlock());
  }
  EXPECT_EQ(script->batches.empty(), !typed);
  script.reset();
}

TEST(UnlockWipeTest, ThePasswordLeavesNoCopyBehind) {
  for (bool typed : {true, false}) {
    EXPECT_EQ(hoplark::base_testing::released_blocks_holding(kTextBytes, [&] { run_unlock(typed); }), 0) << typed;
    EXPECT_EQ(hoplark::base_testing::released_blocks_holding(kUnitBytes, [&] { run_unlock(typed); }), 0) << typed;
  }
}

}  // namespace
}  // namespace hoplark::host
