// The Windows capture where this machine can run it: under Wine the opener
// either fails with its step error or opens and keeps a stored error that
// the video loop restarts until it gives up with the engine sentence.
#include <gtest/gtest.h>

#include <iostream>

#include "capture/win/open_capture.h"
#include "host_testing/core_fixture.h"
#include "host_testing/picture_fakes.h"
#include "video_loop/video_loop.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

TEST(WindowsCaptureTest, TheOpenerFailsCleanlyOrTheLoopEndsWithTheEngineSentence) {
  host_testing::CoreLog log;
  for (bool follows : {false, true}) {
    auto source = std::make_shared<host_testing::FakeSource>();
    PictureFactory factory(
        follows ? CaptureOpener(&open_capture_following_input_desktop) : CaptureOpener(&open_capture),
        host_testing::fake_encoder_opener(source), log.sink());
    auto opened = factory.make({1280, 30, 4'000'000});
    if (!opened) {
      // A step error names its step; nothing was left open.
      std::cout << "capture opener (follows input desktop: " << follows << ") failed: " << opened.error() << "\n";
      EXPECT_FALSE(opened.error().to_string().empty());
      continue;
    }
    std::cout << "capture opener (follows input desktop: " << follows << ") opened\n";
    auto [queue, rx] = OutQueue::make();
    VideoLoop loop(std::move(*opened), queue, log.sink(), MonoTime(1000s));
    std::optional<std::string> text;
    auto at = MonoTime(1000s);
    for (; !text && at < MonoTime(1030s); at += 50ms) text = loop.step(at, 0ms);
    if (text) {
      std::cout << "the video loop stopped after " << (at - MonoTime(1000s)) / 1ms << " ms: " << *text << "\n";
      EXPECT_EQ(*text, kEngineText);
    } else {
      std::cout << "the capture gave pictures: " << source->encoded.size() << " encoded\n";
      EXPECT_FALSE(source->encoded.empty());
    }
  }
  std::cout << log.all();
}

}  // namespace
}  // namespace hoplark::host
