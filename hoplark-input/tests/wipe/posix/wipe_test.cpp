// Checks that typed text leaves no copy in the heap: the heap check looks
// into every block released while a check runs for the UTF-16 unit typed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base_testing/heap_check.h"
#include "send/native_input.h"
#include "send/plan.h"
#include "send/release.h"
#include "typed_units.h"

namespace hoplark::input {
namespace {

// A unit that nothing else in these tests holds: U+A5C3 (bytes C3 A5).
constexpr std::uint16_t kSecretUnit = 0xA5C3;
constexpr unsigned char kSecretBytes[] = {0xC3, 0xA5};

template <class F>
int blocks_left_with_secret(F&& body) {
  return base_testing::released_blocks_holding(kSecretBytes, std::forward<F>(body));
}

// The typed steps of n secret units. The plain string they are made from is
// zeroed before it goes: a later block that reuses its memory must not carry
// its bytes into a check (some allocators hand out more than was asked).
Steps secret_steps(std::size_t n) {
  std::u16string text(n, static_cast<char16_t>(kSecretUnit));
  Steps steps = typed_units(text);
  std::fill(text.begin(), text.end(), u'\0');
  return steps;
}

TEST(WipeTest, ThisCheckSeesAPlainVectorLeftBehind) {
  EXPECT_EQ(blocks_left_with_secret([] { std::vector<InputStep> plain = {TextUnit{true, kSecretUnit}}; }), 1);
}

TEST(WipeTest, StepsAreZeroedWhenTheyGrowAndWhenDropped) {
  EXPECT_EQ(blocks_left_with_secret([] {
              Steps steps;
              for (int i = 0; i < 100; ++i) steps.push_back(TextUnit{i % 2 == 0, kSecretUnit});
              Steps copy = steps;
              Steps moved = std::move(copy);
            }),
            0);
}

TEST(WipeTest, PlanningAndRecordsLeaveNoCopy) {
  Steps steps = secret_steps(40);
  EXPECT_EQ(blocks_left_with_secret([&] {
              auto plan = plan_steps(steps);
              ASSERT_EQ(plan.size(), 3u);
              NativeInputs all;
              for (const auto& chunk : plan) {
                auto records = to_native_inputs(
                    std::span<const InputStep>(steps).subspan(chunk.from, chunk.to - chunk.from), {1920, 1080, false});
                all.insert(all.end(), records.begin(), records.end());
              }
              ASSERT_EQ(all.size(), 80u);
              EXPECT_EQ(all[0].keyboard.scan, kSecretUnit);
            }),
            0);
}

TEST(WipeTest, PartialSendBooksLeaveNoCopy) {
  // Presses without their releases keep held keys and owed ups of the text.
  Steps steps;
  for (int i = 0; i < 30; ++i) steps.push_back(TextUnit{true, kSecretUnit});
  for (int i = 0; i < 30; ++i) steps.push_back(TextUnit{false, kSecretUnit});
  std::span<const InputStep> all(steps);
  EXPECT_EQ(blocks_left_with_secret([&] {
              auto owed = still_held(all.first(30), all.subspan(30));
              EXPECT_EQ(owed.size(), 30u);
              EXPECT_EQ(owed_up_steps(all.subspan(30)).size(), 30u);
              EXPECT_TRUE(owed_up_steps(all).empty());
            }),
            0);
}

}  // namespace
}  // namespace hoplark::input
