// Checks that typing leaves no copy of the text in the heap, from the phone's
// message to the records handed to SendInput: the heap check looks into
// every block released while a check runs.
#include <gtest/gtest.h>

#include <string>

#include "base_testing/heap_check.h"
#include "input/message_steps.h"
#include "input/posix/synthetic_input_sink.h"
#include "send/native_input.h"
#include "send/plan.h"

namespace hoplark::host {
namespace {

// U+A5C3 as its UTF-16 unit in memory (C3 A5) and as UTF-8 (EA 97 83).
constexpr unsigned char kUnitBytes[] = {0xC3, 0xA5};

std::string secret_text(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\xEA\x97\x83";
  return out;
}

TEST(TypingWipeTest, ThisCheckSeesAPlainCopyLeftBehind) {
  EXPECT_EQ(hoplark::base_testing::released_blocks_holding(kUnitBytes, [] { std::u16string plain(40, u'\uA5C3'); }), 1);
}

TEST(TypingWipeTest, TypedTextLeavesNoCopyOnItsWayToTheRecords) {
  const wire::PhoneMsg msg{wire::PhoneMsg::Type{wire::SecretText(secret_text(100))}};
  MappingState state;
  state.geometry = {0, 0, 1920, 1080, 96, 960, 540};
  EXPECT_EQ(hoplark::base_testing::released_blocks_holding(kUnitBytes,
                                                           [&] {
                                                             auto got = steps_for_message(state, msg, std::nullopt);
                                                             ASSERT_TRUE(got.steps());
                                                             const auto& steps = *got.steps();
                                                             ASSERT_EQ(steps.size(), 200u);
                                                             auto plan = input::plan_steps(steps);
                                                             ASSERT_EQ(plan.size(), 7u);
                                                             for (const auto& chunk : plan) {
                                                               auto records = input::to_native_inputs(
                                                                   std::span<const input::InputStep>(steps).subspan(
                                                                       chunk.from, chunk.to - chunk.from),
                                                                   {1920, 1080, false});
                                                               ASSERT_FALSE(records.empty());
                                                               EXPECT_EQ(records[0].keyboard.scan, 0xA5C3);
                                                             }
                                                           }),
            0);
}

TEST(TypingWipeTest, TypedTextPlayedOnTheStandInLeavesNoCopy) {
  // The screen's pictures are made outside the check: only the sink's own
  // blocks are looked into.
  auto screen = SyntheticScreen::make(64, 32);
  EXPECT_EQ(base_testing::released_blocks_holding(kUnitBytes,
                                                  [&] {
                                                    auto record = std::make_shared<InputRecord>();
                                                    SyntheticInputSink sink(screen, record);
                                                    auto steps = text_to_steps(secret_text(100), TypingMode::Unicode);
                                                    auto sent = sink.send(steps);
                                                    ASSERT_TRUE(sent);
                                                    EXPECT_EQ(*sent, 200u);
                                                    auto kept = record->records();
                                                    ASSERT_EQ(kept.size(), 200u);
                                                    EXPECT_EQ(kept[0].keyboard.scan, 0xA5C3);
                                                  }),
            0);
}

TEST(TypingWipeTest, TextUnitsBuiltInEveryModeAreWiped) {
  for (auto mode : {TypingMode::Unicode, TypingMode::UsKeys, TypingMode::UsKeysCapsLock}) {
    // With US keys, shifted letters make the batch grow past what was
    // reserved for it, so a block holding text is released midway.
    std::string text;
    for (int i = 0; i < 30; ++i) text += "AAA\xEA\x97\x83";
    EXPECT_EQ(hoplark::base_testing::released_blocks_holding(kUnitBytes,
                                                             [&] {
                                                               auto steps = text_to_steps(text, mode);
                                                               EXPECT_GT(steps.size(), 60u);
                                                             }),
              0);
  }
}

}  // namespace
}  // namespace hoplark::host
