// What the capture says about the monitor it opens, which output it picks,
// and how long it waits for a frame.
#include <gtest/gtest.h>

#include "capture/capture_texts.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

// Each case runs the code and the x reading through dpi_reading, then checks the kept dpi, its
// text and the note. A zero reading and a failing code both fall back to 96 with a note naming the
// cause; the last case shows that a failing code wins over a usable 144.
TEST(CaptureTextsTest, DpiReadings) {
  struct Case {
    std::int32_t code;
    std::uint32_t dpi_x;
    std::uint32_t dpi;
    const char* text;
    const char* note;  // "" for none
  };
  const Case cases[] = {
      {0, 144, 144, "144 dpi (150 percent)", ""},
      {0, 120, 120, "120 dpi (125 percent)", ""},
      {0, 96, 96, "96 dpi (100 percent)", ""},
      {0, 0, 96, "96 dpi assumed (Windows gave no DPI)", "GetDpiForMonitor gave 0: 96 dpi assumed"},
      {static_cast<std::int32_t>(0x80070057u), 144, 96, "96 dpi assumed (Windows gave no DPI)",
       "GetDpiForMonitor gave 0x80070057 (E_INVALIDARG): 96 dpi assumed"},
  };
  for (const auto& c : cases) {
    auto r = dpi_reading(c.code, c.dpi_x);
    EXPECT_EQ(r.dpi, c.dpi);
    EXPECT_EQ(dpi_text(r), c.text);
    // value_or turns an absent note into the empty text, so the cases with no note compare against
    // it.
    EXPECT_EQ(r.note.value_or(""), c.note);
  }
}

TEST(CaptureTextsTest, OpeningLines) {
  // The vendor id is padded to four hex digits, so 0x15 gives 0x0015, and the level value is
  // printed as major and minor: 0xb100 reads 11_1 and 0xa000 reads 10_0.
  EXPECT_EQ(adapter_line("Fast GPU", 0x10de, 0xb100), "capture: adapter Fast GPU (vendor 0x10de), feature level 11_1");
  EXPECT_EQ(adapter_line("Slow", 0x15, 0xa000), "capture: adapter Slow (vendor 0x0015), feature level 10_0");
  EXPECT_EQ(feature_level_text(0xb000), "11_0");
  EXPECT_EQ(feature_level_text(0xa100), "10_1");
  // A level with no name here, such as 0xc000, comes back as its hex value.
  EXPECT_EQ(feature_level_text(0xc000), "0xc000");
  // The color space pair is a value and a reason: 12 is reported as HDR, 0 as not HDR, and no
  // value as unknown with the reason in brackets.
  EXPECT_EQ(output_line("\\\\.\\DISPLAY1", {0, 0, 2560, 1440}, dpi_reading(0, 144), {12, ""}),
            "capture: output \\\\.\\DISPLAY1, desktop 0,0 to 2560,1440 (2560x1440), 144 dpi (150 percent), HDR "
            "(color space 12)");
  EXPECT_EQ(color_space_text({0, ""}), "not HDR (color space 0)");
  EXPECT_EQ(color_space_text({std::nullopt, "no IDXGIOutput6"}), "HDR unknown (no IDXGIOutput6)");
  // The size is worked out wide enough for any two sides.
  EXPECT_EQ(desktop_rect_text({-2147483647 - 1, 0, 2147483647, 10}), "-2147483648,0 to 2147483647,10 (4294967295x10)");
}

// Index 2 is expected: index 0 lies left of the origin and index 1 has its flag false, while index
// 3, also flagged and at 0,0, comes later.
TEST(CaptureTextsTest, MonitorAndPrimaryOutput) {
  std::vector<OutputPlace> outputs = {
      {true, {-1920, 0, 0, 1080}}, {false, {0, 0, 800, 600}}, {true, {0, 0, 2560, 1440}}, {true, {0, 0, 1, 1}}};
  EXPECT_EQ(primary_output(outputs), 2u);
  outputs.resize(2);
  // The first two outputs alone hold no flagged output at the origin, so no index comes back.
  EXPECT_FALSE(primary_output(outputs));
}

// The desktop is portrait, 1080 wide and 1920 tall. A 1920x1080 image matches it under a quarter
// turn and a 1080x1920 one with no turn; a 1920x1080 image with a half turn does not, and the line
// says so. Rotation codes 1 to 4 read none, 90, 180 and 270, and 0 reads unspecified.
TEST(CaptureTextsTest, DuplicatingLine) {
  MonitorRect upright{0, 0, 1080, 1920, 96};
  EXPECT_EQ(duplicating_line("DuplicateOutput1", 1920, 1080, upright, 2),
            "capture: duplicating with DuplicateOutput1, image 1920x1080, rotation 90");
  EXPECT_EQ(duplicating_line("DuplicateOutput", 1080, 1920, upright, 1),
            "capture: duplicating with DuplicateOutput, image 1080x1920, rotation none");
  EXPECT_EQ(duplicating_line("DuplicateOutput", 1920, 1080, upright, 3),
            "capture: duplicating with DuplicateOutput, image 1920x1080 (not the desktop's size turned), rotation 180");
  EXPECT_EQ(rotation_name(4), "270");
  EXPECT_EQ(rotation_name(0), "unspecified");
}

// The wait is cut to whole milliseconds and held between 0 and 50: 30.9 ms gives 30, 999 us gives
// 0, a negative wait gives 0, and 2 s or anything just over 50 ms gives 50.
TEST(CaptureTextsTest, WaitToTimeout) {
  struct Case {
    std::chrono::nanoseconds wait;
    std::uint32_t ms;
  };
  const Case cases[] = {{30'900us, 30}, {0ns, 0}, {-5ms, 0}, {2s, 50}, {50ms, 50}, {50'000'001ns, 50}, {999us, 0}};
  for (const auto& c : cases) EXPECT_EQ(acquire_timeout_ms(c.wait), c.ms) << c.wait.count();
  EXPECT_EQ(no_first_frame_text(), "no frame came within 200 ms of DuplicateOutput");
}

// Only the three named codes end duplication; any other failure, like the one in the last check,
// does not.
TEST(CaptureTextsTest, DuplicateOutput1EndsOnlyForAnUnreadableDesktop) {
  EXPECT_TRUE(ends_duplication(kEAccessDenied));
  EXPECT_TRUE(ends_duplication(kDxgiAccessLost));
  EXPECT_TRUE(ends_duplication(kDxgiSessionDisconnected));
  EXPECT_FALSE(ends_duplication(static_cast<std::int32_t>(0x887A0004u)));
}

}  // namespace
}  // namespace hoplark::host
