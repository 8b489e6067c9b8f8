#include "send/release.h"

#include <gtest/gtest.h>

#include "send/native_input.h"
#include "send/plan.h"
#include "typed_units.h"

namespace hoplark::input {
namespace {

const ScanKey a_up{false, false, 0x1E}, b_down{false, true, 0x30}, b_up{false, false, 0x30}, c_up{false, false, 0x2E};
const ScanKey shift_down{false, true, 0x2A}, shift_up{false, false, 0x2A};
const ScanKey x_down{false, true, 0x2D}, x_up{false, false, 0x2D};

TEST(ReleaseTest, OwedUpStepsAnswerDownsFromBeforeTheBatch) {
  EXPECT_EQ(owed_up_steps(Steps{a_up, b_down, b_up, c_up}), (Steps{a_up, c_up}));
  EXPECT_EQ(owed_up_steps(Steps{MouseButton{0, false}}), (Steps{MouseButton{0, false}}));
  // Two presses of one key: the second up matches the first down.
  EXPECT_EQ(owed_up_steps(Steps{b_down, b_down, b_up, b_up, b_up}), (Steps{b_up}));
  EXPECT_TRUE(owed_up_steps(Steps{MoveTo{1, 1}, Wheel{120, 0}, Lock{}, b_down}).empty());
  // The same scan code with the E0 prefix is another key.
  EXPECT_EQ(owed_up_steps(Steps{b_down, ScanKey{true, false, 0x30}}), (Steps{ScanKey{true, false, 0x30}}));
}

TEST(ReleaseTest, StillHeldReleasesWhatTheRestWouldHaveReleased) {
  EXPECT_EQ(still_held(Steps{shift_down, x_down}, Steps{x_up, shift_up}), (Steps{x_up, shift_up}));
  // Only what the rest releases: a key meant to stay down stays down.
  EXPECT_EQ(still_held(Steps{shift_down, x_down}, Steps{x_up}), (Steps{x_up}));
  EXPECT_TRUE(still_held(Steps{shift_down}, Steps{MoveTo{0, 0}}).empty());
  // An up in the sent part without its down there is ignored.
  EXPECT_EQ(still_held(Steps{x_up, shift_down}, Steps{x_up, shift_up}), (Steps{shift_up}));
  // Released within the sent part: nothing owed.
  EXPECT_TRUE(still_held(Steps{x_down, x_up}, Steps{x_up}).empty());
  EXPECT_TRUE(still_held({}, Steps{x_up}).empty());
}

TEST(ReleaseTest, ReleaseStepsAndReleasesKey) {
  HeldKeys held = {held_key_of(shift_down)->key, held_key_of(MouseButton{1, true})->key};
  EXPECT_EQ(release_steps(held, Steps{shift_up, MouseButton{1, false}}), (Steps{MouseButton{1, false}, shift_up}));
  EXPECT_TRUE(releases_key(Steps{MoveTo{0, 0}, shift_up}, held[0]));
  EXPECT_FALSE(releases_key(Steps{shift_down}, held[0]));
  EXPECT_FALSE(releases_key(Steps{MouseButton{2, false}}, held[1]));
}

TEST(ReleaseTest, ReportTexts) {
  EXPECT_EQ(release_report(3, 10, 5, 2, 2),
            "SendInput took 3 of 10 inputs (error 5); 2 of the 2 up events it owed were sent");
  EXPECT_EQ(release_report(0, 4, 0, 0, 0), "SendInput took 0 of 4 inputs (error 0); nothing was left held");
  EXPECT_EQ(release_report(1, 2, 4294967295u, 0, 1),
            "SendInput took 1 of 2 inputs (error 4294967295); 0 of the 1 up events it owed were sent");
}

// A Ctrl+Shift chord whose records were taken only in part, kept as the
// sink keeps the books.
TEST(ReleaseTest, APartialSend) {
  const ScanKey ctrl_down{false, true, 0x1D}, ctrl_up{false, false, 0x1D};
  Steps batch = {MoveTo{10, 10}, shift_down, ctrl_down, Wheel{120, -120}, ctrl_up, shift_up};
  auto plan = plan_steps(batch);
  ASSERT_EQ(plan.size(), 1u);
  auto records = to_native_inputs(batch, {1920, 1080, false});
  ASSERT_EQ(records.size(), 7u);

  // SendInput took the move, both presses and the wheel's first record.
  const std::size_t taken = 4;
  std::size_t sent = steps_covered(batch, taken);
  EXPECT_EQ(sent, 3u);
  std::span<const InputStep> all(batch);
  auto owed = still_held(all.first(sent), all.subspan(sent));
  EXPECT_EQ(owed, (Steps{ctrl_up, shift_up}));
  // Dropping the rest instead still owes its ups, since their downs went out.
  EXPECT_EQ(owed_up_steps(all.subspan(sent)), (Steps{ctrl_up, shift_up}));
  EXPECT_TRUE(owed_up_steps(batch).empty());
  auto ups = to_native_inputs(owed, {1920, 1080, false});
  EXPECT_EQ(release_report(taken, records.size(), 5, ups.size(), ups.size()),
            "SendInput took 4 of 7 inputs (error 5); 2 of the 2 up events it owed were sent");
}

}  // namespace
}  // namespace hoplark::input
