// The installer's stop, tested as a death test, which needs fork.
#include <gtest/gtest.h>

#include "scene/chrome.h"

namespace hoplark::setup {
namespace {

// The stop ends the process, so it runs in a child. Scale 100 asks for a
// 60800 x 73000 window, larger than any picture the drawing kit makes.
TEST(SceneRenderTest, AWindowTooLargeToDrawStopsTheInstallerSayingSo) {
  EXPECT_EXIT(Chrome::build(100.0f), ::testing::ExitedWithCode(kStoppedExitCode), "^the window's size is sane\n$");
}

}  // namespace
}  // namespace hoplark::setup
