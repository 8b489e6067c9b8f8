#include "input/posix/synthetic_input_sink.h"

#include <gtest/gtest.h>

#include <memory>

namespace hoplark::host {
namespace {

TEST(SyntheticInputSinkTest, PlaysTheRecordsAroundLockAndBrightnessMarks) {
  auto screen = SyntheticScreen::make(640, 360);
  auto record = std::make_shared<InputRecord>();
  SyntheticInputSink sink(screen, record);
  // The screen has nothing to lock and no panel: the marks pass, and the
  // records on both sides of them reach the screen.
  const input::Steps press = {input::MoveTo{10, 20}, input::Brightness{true}, input::MouseButton{1, true},
                              input::Lock{}};
  auto sent = sink.send(press);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, press.size());
  EXPECT_EQ(record->total(), 2u);
  EXPECT_EQ(screen->pointer(), (ScreenPoint{10, 20}));
  EXPECT_EQ(sink.cursor_position(), (CursorPoint{10, 20}));
  EXPECT_EQ(screen->buttons(), 0b10);

  const input::Steps release = {input::Lock{}, input::MouseButton{1, false}};
  EXPECT_EQ(sink.send_and_release(release), std::nullopt);
  EXPECT_EQ(record->total(), 3u);
  EXPECT_EQ(screen->buttons(), 0);
}

}  // namespace
}  // namespace hoplark::host
