/*
 * Checks how to_native_inputs turns each kind of step into input records for a given screen, and
 * how steps_covered maps a count of taken records back to whole steps. The two helpers convert one
 * step and expect exactly one record with the given tag. The tests then compare every field:
 * pointer moves against screen size, button swap, wheels, keys and text units, markers that give
 * no record, and partial counts.
 */
#include "send/native_input.h"

#include <gtest/gtest.h>

#include "typed_units.h"

namespace hoplark::input {
namespace {

// The third field turns on the button swap used in ButtonsFollowTheSwap.
const ScreenMetrics k1080p{1920, 1080, false};

// EXPECT rather than ASSERT lets the test go on after a wrong count, and at(0) throws on an empty
// result instead of reading past it.
MouseInput mouse_of(const InputStep& step, const ScreenMetrics& metrics = k1080p) {
  auto records = to_native_inputs(Steps{step}, metrics);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at(0).tag, NativeInput::kMouse);
  return records.at(0).mouse;
}

KeyboardInput keyboard_of(const InputStep& step) {
  auto records = to_native_inputs(Steps{step}, k1080p);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at(0).tag, NativeInput::kKeyboard);
  return records.at(0).keyboard;
}

TEST(NativeInputTest, MoveToAimsAtThePixelCentreInTheAbsoluteRange) {
  struct Case {
    std::int32_t x, y;
    std::int32_t dx, dy;
  };
  // The expected values fit (coordinate + 0.5) * 65536 / size rounded down and held to 0..65535: x
  // = 0 on 1920 gives 17.07, so 17; y = 1079 on 1080 gives 65505.7, so 65505.
  const Case cases[] = {
      {0, 0, 17, 30},              // left and top edges
      {960, 540, 32785, 32798},    // the middle
      {1919, 1079, 65518, 65505},  // right and bottom edges
      {-1, -5000, 0, 0},           // off the screen to the left: the edge
      {1920, 1080, 65535, 65535},  // one past the right edge
      {INT32_MAX, INT32_MIN, 65535, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mouse_of(MoveTo{c.x, c.y}), (MouseInput{c.dx, c.dy, 0, 0x8001})) << c.x << "," << c.y;
  }
  // A one-pixel screen puts every point in the middle of the range.
  EXPECT_EQ(mouse_of(MoveTo{0, 0}, {1, 1, false}), (MouseInput{32768, 32768, 0, 0x8001}));
}

TEST(NativeInputTest, ButtonsFollowTheSwap) {
  struct Case {
    std::uint8_t button;
    bool down;
    std::uint32_t plain, swapped;
  };
  // Buttons 0 and 1 trade flags when swapped, button 2 keeps its own, and button 7 gets button 0's
  // flags.
  const Case cases[] = {
      {0, true, 0x0002, 0x0008}, {0, false, 0x0004, 0x0010}, {1, true, 0x0008, 0x0002}, {1, false, 0x0010, 0x0004},
      {2, true, 0x0020, 0x0020}, {2, false, 0x0040, 0x0040}, {7, true, 0x0002, 0x0008},  // an unknown button is the
                                                                                         // primary one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mouse_of(MouseButton{c.button, c.down}), (MouseInput{0, 0, 0, c.plain})) << int(c.button);
    EXPECT_EQ(mouse_of(MouseButton{c.button, c.down}, {1920, 1080, true}), (MouseInput{0, 0, 0, c.swapped}))
        << int(c.button);
  }
}

// Each nonzero Wheel field makes its own record, the first with 0x0800 and then the second with
// 0x1000; -120 goes out as 0xFFFFFF88.
TEST(NativeInputTest, WheelsGiveOneRecordPerTurnedWheel) {
  EXPECT_EQ(to_native_inputs(Steps{Wheel{120, 0}}, k1080p), (NativeInputs{NativeInput::of_mouse({0, 0, 120, 0x0800})}));
  EXPECT_EQ(to_native_inputs(Steps{Wheel{0, -240}}, k1080p),
            NativeInputs{NativeInput::of_mouse({0, 0, static_cast<std::uint32_t>(-240), 0x1000})});
  EXPECT_EQ(
      to_native_inputs(Steps{Wheel{-120, 240}}, k1080p),
      (NativeInputs{NativeInput::of_mouse({0, 0, 0xFFFFFF88u, 0x0800}), NativeInput::of_mouse({0, 0, 240, 0x1000})}));
  EXPECT_TRUE(to_native_inputs(Steps{Wheel{0, 0}}, k1080p).empty());
}

// Release adds 0x0002 and the extended flag adds 0x0001; a TextUnit puts its UTF-16 unit in the
// scan field with 0x0004.
TEST(NativeInputTest, KeysAndMarkers) {
  EXPECT_EQ(keyboard_of(ScanKey{false, true, 0x1E}), (KeyboardInput{0, 0x1E, 0x0008}));
  EXPECT_EQ(keyboard_of(ScanKey{false, false, 0x1E}), (KeyboardInput{0, 0x1E, 0x000A}));
  EXPECT_EQ(keyboard_of(ScanKey{true, true, 0x5B}), (KeyboardInput{0, 0x5B, 0x0009}));
  EXPECT_EQ(keyboard_of(ScanKey{true, false, 0x5B}), (KeyboardInput{0, 0x5B, 0x000B}));
  EXPECT_EQ(keyboard_of(VirtualKey{true, 0xE8}), (KeyboardInput{0xE8, 0, 0}));
  EXPECT_EQ(keyboard_of(VirtualKey{false, 0xAF}), (KeyboardInput{0xAF, 0, 0x0002}));
  EXPECT_EQ(keyboard_of(TextUnit{true, 0xD83D}), (KeyboardInput{0, 0xD83D, 0x0004}));
  EXPECT_EQ(keyboard_of(TextUnit{false, 0x00E9}), (KeyboardInput{0, 0x00E9, 0x0006}));
  EXPECT_TRUE(to_native_inputs(Steps{Lock{}, Brightness{true}}, k1080p).empty());

  // One record a step, in order, markers skipped.
  Steps batch = {MoveTo{0, 0}, MouseButton{0, true}, Lock{}, MouseButton{0, false}};
  auto records = to_native_inputs(batch, k1080p);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].mouse.flags, 0x0002u);
  EXPECT_EQ(records[2].mouse.flags, 0x0004u);
}

TEST(NativeInputTest, StepsCoveredCountsOnlyWholeSteps) {
  Steps batch = {MoveTo{0, 0}, Wheel{120, 120}, ScanKey{false, true, 0x1E}};
  // Records are MoveTo 1, Wheel 2, ScanKey 1; taking 2 leaves the wheel half sent, so only the
  // move counts.
  const std::size_t want[] = {0, 1, 1, 2, 3, 3};
  for (std::size_t taken = 0; taken < std::size(want); ++taken) {
    EXPECT_EQ(steps_covered(batch, taken), want[taken]) << "taken " << taken;
  }
  // A step without records counts once the records before it went out.
  Steps markers = {Lock{}, MoveTo{0, 0}, Brightness{true}, Wheel{0, 0}, MoveTo{1, 1}};
  // A step with no records counts once every record before it is taken: with 1 taken, the
  // Brightness and empty Wheel after the move count too, giving 4.
  EXPECT_EQ(steps_covered(markers, 0), 1u);
  EXPECT_EQ(steps_covered(markers, 1), 4u);
  EXPECT_EQ(steps_covered(markers, 2), 5u);
  EXPECT_EQ(steps_covered({}, 0), 0u);
}

}  // namespace
}  // namespace hoplark::input
