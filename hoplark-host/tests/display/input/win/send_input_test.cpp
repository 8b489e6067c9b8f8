// The Windows sink plays plans into a window of this test, which writes
// down what arrives: pointer positions, buttons, wheels, keys, characters.
// Runs under Wine with a display of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host_testing/store_fakes.h"
#include "host_testing/win/input_recorder.h"
#include "host_testing/win/window_kit.h"
#include "input/system_sink.h"
#include "input/win/open_input_sink.h"
#include "input/win/win_sink_system.h"
#include "input/win/wmi_session.h"

namespace hoplark::host {
namespace {

using host_testing::ArrivedInput;

// Counts the calls the sink makes and how long each pause lasted.
struct CountingSystem final : SinkSystem {
  // Every override forwards here; only batch sizes and pause times are recorded on the way.
  win::WinSinkSystem real{false};
  // Both pointers target the test's vectors, which must outlive the sink that owns this system.
  std::vector<std::size_t>* sends;
  std::vector<std::chrono::nanoseconds>* pauses;
  CountingSystem(std::vector<std::size_t>* s, std::vector<std::chrono::nanoseconds>* p) : sends(s), pauses(p) {}

  input::ScreenMetrics screen_metrics() override { return real.screen_metrics(); }
  // Records each batch's record count before passing it on, so the test can see how text is split.
  SentRecords send_input_records(std::span<const input::NativeInput> records) override {
    sends->push_back(records.size());
    return real.send_input_records(records);
  }
  // Times the real pause so the test can check each one lasted at least its due time.
  void pause_after_text() override {
    auto start = std::chrono::steady_clock::now();
    real.pause_after_text();
    pauses->push_back(std::chrono::steady_clock::now() - start);
  }
  std::expected<std::optional<std::string>, std::string> lock_workstation() override { return real.lock_workstation(); }
  std::optional<std::uint64_t> foreground_layout() override { return real.foreground_layout(); }
  bool caps_lock_on() override { return real.caps_lock_on(); }
  std::expected<SessionInfo, std::string> session_info() override { return real.session_info(); }
  std::expected<FollowedDesktop, std::string> follow_input_desktop() override { return real.follow_input_desktop(); }
  std::optional<std::string> foreground_image_path() override { return real.foreground_image_path(); }
  std::optional<FocusedElement> focused_element() override { return real.focused_element(); }
  std::optional<std::string> logon_ui_path() override { return real.logon_ui_path(); }
  std::optional<std::string> lock_app_path() override { return real.lock_app_path(); }
  std::optional<CursorPoint> cursor_position() override { return real.cursor_position(); }
};

class SendInputTest : public ::testing::Test {
 protected:
  // A full-screen, topmost, focused window catches every pointer position and key the sink sends,
  // since the cursor lands inside it wherever it moves.
  void SetUp() override {
    WNDCLASSW cls{};
    cls.lpfnWndProc = host_testing::record_input;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"HoplarkInputRecorder";
    cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    RegisterClassW(&cls);
    int w = GetSystemMetrics(SM_CXSCREEN);
    int h = GetSystemMetrics(SM_CYSCREEN);
    window = CreateWindowExW(WS_EX_TOPMOST, L"HoplarkInputRecorder", L"recorder", WS_POPUP | WS_VISIBLE, 0, 0, w, h,
                             nullptr, nullptr, cls.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    SetForegroundWindow(window);
    SetFocus(window);
    // Let the window settle before anything is recorded.
    ASSERT_TRUE(host_testing::dispatch_until([&] { return GetForegroundWindow() == window && GetFocus() == window; }));
    // TearDown clears this pointer before destroying the window, so no later message writes into a
    // finished fixture.
    host_testing::record_input_into(&seen);
  }
  void TearDown() override {
    host_testing::record_input_into(nullptr);
    if (window != nullptr) DestroyWindow(window);
  }

  HWND window = nullptr;
  ArrivedInput seen;
  host_testing::LogLines log;
};

// Each UTF-16 unit becomes a down step then an up step, so n units give 2n steps; a character
// beyond the BMP becomes two units, each pressed and released.
input::Steps typed(std::u16string_view text) {
  input::Steps steps;
  for (char16_t unit : text) {
    steps.push_back(input::TextUnit{true, static_cast<std::uint16_t>(unit)});
    steps.push_back(input::TextUnit{false, static_cast<std::uint16_t>(unit)});
  }
  return steps;
}

TEST_F(SendInputTest, APlanArrivesAsThePhoneMeantIt) {
  auto opened = open_input_sink(log.sink());
  ASSERT_TRUE(opened);
  auto& sink = **opened;
  input::Steps steps{input::MoveTo{200, 150},     input::MouseButton{0, true},  input::MouseButton{0, false},
                     input::MouseButton{1, true}, input::MouseButton{1, false}, input::MoveTo{300, 250},
                     input::MouseButton{2, true}, input::MouseButton{2, false}, input::Wheel{120, 0},
                     input::Wheel{0, -240}};
  // h, é and € give one ASCII, one Latin-1 and one wider unit, all typed as text rather than keys.
  for (auto& s : typed(u"h\u00e9\u20ac")) steps.push_back(s);
  steps.push_back(input::ScanKey{false, true, 0x1E});
  steps.push_back(input::ScanKey{false, false, 0x1E});
  // send returns how many steps it played; every step is expected to go through.
  EXPECT_EQ(sink.send(steps), steps.size());

  const std::vector<std::string> mouse = {
      "move 200,150", "left down 200,150",   "left up 200,150",   "right down 200,150", "right up 200,150",
      "move 300,250", "middle down 300,250", "middle up 300,250", "wheel 120",          "hwheel -240"};
  // Keys by their scan codes: Wine gives a key sent by scan code no
  // virtual key and so no character; Windows gives both.
  const std::vector<std::string> keys = {"down 0x1e", "up 0x1e"};
  const std::vector<std::uint32_t> chars = {'h', 0xE9, 0x20AC};
  EXPECT_TRUE(host_testing::dispatch_until([&] {
    return seen.mouse.size() >= mouse.size() && seen.chars.size() >= chars.size() && seen.keys.size() >= keys.size();
  }));
  EXPECT_EQ(seen.mouse, mouse);
  EXPECT_EQ(seen.keys, keys);
  ASSERT_GE(seen.chars.size(), chars.size());
  // Only the first three characters are compared, since Windows may also give one for the scan
  // key.
  EXPECT_EQ(std::vector<std::uint32_t>(seen.chars.begin(), seen.chars.begin() + 3), chars);
  // The cursor ends where the last MoveTo put it, untouched by the button and wheel steps.
  EXPECT_EQ(sink.cursor_position(), (CursorPoint{300, 250}));
}

TEST_F(SendInputTest, TypedTextGoesInPiecesWithAnEightMillisecondPauseAfterEach) {
  std::vector<std::size_t> sends;
  std::vector<std::chrono::nanoseconds> pauses;
  // Built directly on the counting system, so every batch and pause the sink makes is observed.
  SystemInputSink sink(std::make_unique<CountingSystem>(&sends, &pauses), log.sink(), false, win::connect_wmi_session);
  std::u16string text;
  for (int i = 0; i < 40; ++i) text.push_back(static_cast<char16_t>(u'a' + i % 26));
  auto steps = typed(text);
  EXPECT_EQ(sink.send(steps), steps.size());
  // The 80 text steps go in batches of at most 32 records: 32, 32 and 16, each followed by its own
  // pause.
  EXPECT_EQ(sends, (std::vector<std::size_t>{32, 32, 16}));
  ASSERT_EQ(pauses.size(), 3u);
  // A wait on the timer never ends before it is due (a tick's rounding aside).
  for (auto p : pauses) EXPECT_GE(p, std::chrono::milliseconds(7));
  EXPECT_TRUE(host_testing::dispatch_until([&] { return seen.chars.size() >= 40; }));
  std::vector<std::uint32_t> expected(text.begin(), text.end());
  // All 40 characters arrive in order, with none lost or repeated across batch boundaries.
  EXPECT_EQ(seen.chars, expected);

  sends.clear();
  pauses.clear();
  input::Steps keys;
  for (int i = 0; i < 40; ++i) {
    keys.push_back(input::ScanKey{false, true, 0x1E});
    keys.push_back(input::ScanKey{false, false, 0x1E});
  }
  EXPECT_EQ(sink.send(keys), keys.size());
  // Scan-code keys go as one batch of all 80 records, with no pause because no text was typed.
  EXPECT_EQ(sends, std::vector<std::size_t>{80});
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(host_testing::dispatch_until([&] { return seen.keys.size() >= 80; }));
  EXPECT_EQ(std::count(seen.keys.begin(), seen.keys.end(), "down 0x1e"), 40);
  EXPECT_EQ(std::count(seen.keys.begin(), seen.keys.end(), "up 0x1e"), 40);
}

TEST_F(SendInputTest, TheHelpersSinkTypesUnicodeOffTheSignInDesktop) {
  auto opened = open_input_sink_following_input_desktop(log.sink());
  ASSERT_TRUE(opened);
  auto& sink = **opened;
  EXPECT_TRUE(sink.follows_input_desktop());
  EXPECT_EQ(sink.input_desktop_name(), "Default");
  // The name maps to the default desktop kind, where typing goes as Unicode.
  EXPECT_EQ(desktop_kind(sink.input_desktop_name()), DesktopKind::Default);
  EXPECT_EQ(sink.typing_mode(), TypingMode::Unicode);
  // The sink already sits on Default, and following again returns false.
  EXPECT_FALSE(sink.follow_input_desktop());
  // The window in front is this test's, not the sign-in box.
  EXPECT_FALSE(sink.sign_in_box_in_front());
  EXPECT_FALSE(sink.lock_screen_in_front());
  auto lines = log.take();
  // Across opening and all these queries, the keyboard layout is logged exactly once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("keyboard layout: "); }),
            1);
}

}  // namespace
}  // namespace hoplark::host
