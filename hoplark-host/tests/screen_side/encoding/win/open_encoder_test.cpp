// The Windows encoder's opener on a PC without a hardware H.264 encoder (as
// under Wine): it says so, falls back to Windows' software encoder, gives
// that encoder's failure text when it cannot open either, and leaves COM and
// Media Foundation as it found them.
#include <gtest/gtest.h>

#include <windows.h>

#include <objbase.h>

#include <thread>

#include "encoding/win/mf_library.h"
#include "encoding/win/mf_startup.h"
#include "encoding/win/open_encoder.h"
#include "host_testing/core_fixture.h"

namespace hoplark::host {
namespace {

struct Attempt {
  Result<std::unique_ptr<VideoEncoder>> opened = fail("not run");
  std::vector<std::string> lines;
  HRESULT com_after = E_FAIL;
  StartedCounts before, after;
};

// On a thread of its own, so that COM's state there is the opener's alone.
Attempt attempt_open() {
  Attempt a;
  std::thread([&a] {
    host_testing::CoreLog log;
    a.before = started_counts();
    a.opened = open_video_encoder(CaptureDevice{}, {640, 360, 30, 1'000'000}, EncoderChoice::HardwareFirst, log.sink());
    if (a.opened) a.opened->reset();
    a.after = started_counts();
    a.lines = log.lines();
    // S_OK only when nothing of COM was left started on this thread.
    a.com_after = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(a.com_after)) CoUninitialize();
  }).join();
  return a;
}

TEST(OpenVideoEncoderTest, WithoutAHardwareEncoderTheSoftwareOneIsTriedAndItsFailureGiven) {
  auto a = attempt_open();
  std::string lines;
  for (const auto& l : a.lines) lines += l + "\n";
  EXPECT_EQ(a.com_after, S_OK) << "COM was left started";
  EXPECT_EQ(a.after.com, a.before.com) << "COM left started by the opener's count";
  EXPECT_EQ(a.after.media_foundation, a.before.media_foundation) << "Media Foundation left started";
  if (!media_foundation_available()) {
    ASSERT_FALSE(a.opened);
    EXPECT_EQ(a.opened.error().to_string(), "no Media Foundation on this PC");
    EXPECT_TRUE(a.lines.empty()) << lines;
    return;
  }
  ASSERT_FALSE(a.lines.empty());
  const std::string no_hardware =
      "encoder: no hardware encoder opened (Windows lists no hardware H.264 encoder): Windows' software encoder";
  if (a.opened && a.lines[0] != no_hardware) GTEST_SKIP() << "a PC with a hardware encoder";
  EXPECT_EQ(a.lines[0], no_hardware);
  if (a.opened) return;  // a Windows with its software encoder
  // Wine has no software H.264 encoder: its class is not registered.
  auto text = a.opened.error().to_string();
  EXPECT_TRUE(text == "CoCreateInstance(CLSID_MSH264EncoderMFT) gave 0x80040154 (REGDB_E_CLASSNOTREG)" ||
              text.starts_with("Microsoft H.264 Encoder MFT would not open: "))
      << text;
  EXPECT_EQ(a.lines.size(), 1u) << lines;
}

// The counts the tests above read go up with a start and down with its end,
// and an end on the starting thread really ends COM there.
TEST(MediaFoundationStartTest, EachStartIsCountedUntilItsEnd) {
  if (!media_foundation_available()) GTEST_SKIP() << "no Media Foundation here";
  std::thread([] {
    auto before = started_counts();
    auto guard = start_media_foundation();
    ASSERT_TRUE(guard) << guard.error();
    auto started = started_counts();
    EXPECT_EQ(started.com, before.com + 1);
    EXPECT_EQ(started.media_foundation, before.media_foundation + 1);
    // COM is started here in the multithreaded apartment.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    end_media_foundation(*guard);
    auto ended = started_counts();
    EXPECT_EQ(ended.com, before.com);
    EXPECT_EQ(ended.media_foundation, before.media_foundation);
    HRESULT after = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EXPECT_EQ(after, S_OK) << "COM was left started";
    if (SUCCEEDED(after)) CoUninitialize();
  }).join();
}

}  // namespace
}  // namespace hoplark::host
