// The input sink's SendInput into a window of the test's own, and UI
// Automation's focused element read from an edit box of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host_testing/win/input_recorder.h"
#include "input/win/open_input_sink.h"
#include "input/win/win_sink_system.h"
#include "real_windows/win/real_windows.h"

namespace hoplark::host::real {
namespace {

using host_testing::ArrivedInput;

TEST(RealInputTest, TheSinksInputReachesAWindowOfItsOwn) {
  HOPLARK_SKIP_UNDER_WINE("no desktop here (SendInput runs on Wine's virtual display in hoplark_input_window_tests)");
  WNDCLASSW cls{};
  cls.lpfnWndProc = host_testing::record_input;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"HoplarkRealInputRecorder";
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  RegisterClassW(&cls);
  // The window covers the primary monitor, so its client points are screen points.
  HWND window = CreateWindowExW(WS_EX_TOPMOST, cls.lpszClassName, L"Hoplark input check", WS_POPUP | WS_VISIBLE, 0, 0,
                                GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr,
                                cls.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  struct Closer {
    HWND w;
    ~Closer() {
      host_testing::record_input_into(nullptr);
      DestroyWindow(w);
    }
  } closer{window};
  ASSERT_TRUE(bring_to_front(window)) << "the test's window could not be brought to the front";
  SetFocus(window);
  ArrivedInput seen;
  // Before the first planned move, a move to where the pointer was when the
  // window came is no part of the plan.
  host_testing::record_input_into(&seen, POINT{200, 150});

  PrintedLog log("input");
  auto opened = open_input_sink(log.sink());
  ASSERT_TRUE(opened) << opened.error();
  auto& sink = **opened;
  input::Steps steps{input::MoveTo{200, 150}, input::MouseButton{0, true}, input::MouseButton{0, false},
                     input::MoveTo{300, 250}, input::Wheel{120, 0}};
  for (char16_t unit : std::u16string(u"h\u00e9\u20ac")) {
    steps.push_back(input::TextUnit{true, static_cast<std::uint16_t>(unit)});
    steps.push_back(input::TextUnit{false, static_cast<std::uint16_t>(unit)});
  }
  steps.push_back(input::ScanKey{false, true, 0x39});  // the space bar
  steps.push_back(input::ScanKey{false, false, 0x39});
  EXPECT_EQ(sink.send(steps), steps.size());

  const std::vector<std::string> mouse = {"move 200,150", "left down 200,150", "left up 200,150", "move 300,250",
                                          "wheel 120"};
  const std::vector<std::uint32_t> chars = {'h', 0xE9, 0x20AC, ' '};
  EXPECT_TRUE(dispatch_until([&] {
    return seen.mouse.size() >= mouse.size() && seen.chars.size() >= chars.size() && seen.keys.size() >= 2;
  })) << "not everything arrived";
  EXPECT_EQ(seen.mouse, mouse);
  EXPECT_EQ(seen.chars, chars);
  EXPECT_EQ(seen.keys, (std::vector<std::string>{"down 0x39", "up 0x39"}));
  EXPECT_EQ(sink.cursor_position(), (CursorPoint{300, 250}));
}

// A window with one edit box, on a thread of its own: UI Automation asks the
// window's thread, which must not be the asking one.
class EditBoxWindow {
 public:
  explicit EditBoxWindow(bool password) {
    thread_ = std::thread([this, password] { run(password); });
    while (!ready_.load()) Sleep(10);
  }
  ~EditBoxWindow() {
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND window() const { return window_; }
  HWND edit() const { return edit_; }
  bool focused() const { return focused_.load(); }

 private:
  void run(bool password) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    window_ = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"Hoplark focus check", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100,
                              100, 400, 160, nullptr, nullptr, instance, nullptr);
    if (window_ != nullptr) {
      // A STATIC parent passes no WM_CLOSE handling: the loop below ends on it.
      edit_ = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                              WS_CHILD | WS_VISIBLE | WS_TABSTOP | (password ? ES_PASSWORD : 0), 10, 10, 300, 28,
                              window_, nullptr, instance, nullptr);
      focused_ = bring_to_front(window_) && SetFocus(edit_) != nullptr && GetFocus() == edit_;
    }
    ready_ = true;
    if (window_ == nullptr) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_CLOSE && msg.hwnd == window_) break;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    DestroyWindow(window_);
  }

  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> focused_{false};
  HWND window_ = nullptr;
  HWND edit_ = nullptr;
};

std::string own_image_path() {
  auto path = win::image_path_of_pid(GetCurrentProcessId());
  return path.value_or("");
}

TEST(RealFocusTest, UiAutomationFindsTheFocusedEditBoxAndWhetherItIsAPasswordField) {
  HOPLARK_SKIP_UNDER_WINE("no desktop here, and Wine's UI Automation is only a partial one");
  const std::string own = own_image_path();
  ASSERT_FALSE(own.empty());
  for (bool password : {false, true}) {
    EditBoxWindow box(password);
    ASSERT_NE(box.window(), nullptr);
    ASSERT_TRUE(box.focused()) << "the edit box could not take the focus";
    auto element = win::focused_element();
    ASSERT_TRUE(element) << "UI Automation gave no focused element";
    EXPECT_EQ(element->image_path, own);
    EXPECT_EQ(element->is_password, password);
  }
}

}  // namespace
}  // namespace hoplark::host::real
