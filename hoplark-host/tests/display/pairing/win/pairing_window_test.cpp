// The pairing window on a real (Wine) desktop: the QR symbol on the screen
// (kept as BMP files in the build folder, which zbarimg reads back in a test
// of its own), expiry and a new code through the button, the close after a
// phone paired, the cancel when the window is closed, the layout at 144 DPI,
// and which way Windows goes with capture protection.
#include <windows.h>

#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/win/handles.h"
#include "base_testing/condition.h"
#include "base_testing/win/child_program.h"
#include "host_testing/control_fakes.h"
#include "host_testing/scripted_control_service.h"
#include "host_testing/win/window_kit.h"
#include "pairing/pair_steps.h"
#include "pairing/win/pair_command.h"
#include "pairing/win/pairing_window.h"
#include "windowing/win/app_windows.h"

namespace hoplark::host::win {
namespace {

using namespace std::chrono_literals;
using hoplark::win::OwnedHandle;
using host_testing::ScriptedControlService;
using host_testing::SharedLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The links that the read-back test expects in the two screenshots.
const std::string kLink = "hoplark://pair?k=" + std::string(64, 'c') + "&s=00112233445566778899aabbccddeeff&n=Wine&v=1";
const std::string kNewLink =
    "hoplark://pair?k=" + std::string(64, 'c') + "&s=ffeeddccbbaa99887766554433221100&n=Wine&v=1";

std::filesystem::path output_folder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path() / "pairing_window";
}

RECT client_on_screen(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// Black pixels in a w × h area of `dc` at (x, y).
int black_pixels_in(HDC dc, int x, int y, int w, int h) {
  const auto pixels = host_testing::read_pixels(dc, x, y, w, h);
  return static_cast<int>(std::count(pixels.begin(), pixels.end(), 0u));
}

// Black pixels in the window's client area as it is drawn now.
int black_pixels(HWND window) {
  UpdateWindow(window);
  RECT r{};
  GetClientRect(window, &r);
  HDC dc = GetDC(window);
  const int black = black_pixels_in(dc, 0, 0, r.right, r.bottom);
  ReleaseDC(window, dc);
  return black;
}

// Waits, pumping the thread's messages, until the screen itself (which
// follows the window's drawing a little later) shows the window's client
// area with a count of black pixels that `shows` accepts.
bool screen_shows(HWND window, const std::function<bool(int)>& shows) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    UpdateWindow(window);
    const RECT r = client_on_screen(window);
    HDC screen = GetDC(nullptr);
    const int black = black_pixels_in(screen, r.left, r.top, r.right - r.left, r.bottom - r.top);
    ReleaseDC(nullptr, screen);
    if (shows(black)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

bool symbol_on_screen(HWND window) {
  return screen_shows(window, [](int black) { return black > 10'000; });
}

bool no_symbol_on_screen(HWND window) {
  return screen_shows(window, [](int black) { return black > 0 && black < 5'000; });
}

HWND button_of(HWND window) {
  return FindWindowExW(window, nullptr, L"BUTTON", nullptr);
}

// The window as the pairing command's loop drives it; messages are kept, not shown.
class TestView final : public PairingView {
 public:
  explicit TestView(std::optional<PairingWindow>& slot) : slot_(slot) {}
  std::vector<std::string> messages;
  void show_code(const PairCode& code) override { slot_->show_code(code.url, code.lifetime); }
  void show_paired(std::string_view name) override { slot_->show_paired(name); }
  void show_expired() override { slot_->show_expired(); }
  void apply_dpi(std::uint32_t dpi, std::int32_t left, std::int32_t top) override {
    slot_->apply_dpi(dpi, POINT{left, top});
  }
  void message(std::string_view text) override { messages.emplace_back(text); }

 private:
  std::optional<PairingWindow>& slot_;
};

// Runs the loop's events until `done` holds or the loop closes the window.
void run_until(PairingLoop& loop, std::optional<PairingWindow>& slot, const std::function<bool()>& done,
               std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (slot && !done() && std::chrono::steady_clock::now() < deadline) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    while (slot) {
      auto event = state::take_window_event();
      if (!event) break;
      if (loop.handle(*event)) PairingWindow::close(slot);
    }
  }
}

// A window made and shown the way the owners show it, but without capture
// protection (Wine may refuse it), so that the screen can be read.
std::optional<PairingWindow> shown_window(const std::string& link, CodeLifetime lifetime) {
  auto made = PairingWindow::create(link, lifetime);
  EXPECT_TRUE(made) << fmt::format("{:#010x}", made ? 0 : made.error().hresult);
  if (!made) return std::nullopt;
  std::optional<PairingWindow> slot(std::move(*made));
  slot->show_code(link, lifetime);
  slot->raise();
  host_testing::take_all();
  return slot;
}

// Waits for a message box titled "Pair a phone" (of any process on this
// desktop), reads its text and presses OK; none when no box came.
std::optional<std::wstring> answer_message_box(std::chrono::milliseconds limit = 60s) {
  HWND box = nullptr;
  const bool shown = hoplark::base_testing::wait_for_condition(
      [&] {
        box = FindWindowW(L"#32770", L"Pair a phone");
        return box != nullptr && IsWindowVisible(box);
      },
      limit);
  if (!shown) return std::nullopt;
  std::wstring text;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t name[16] = {}, words[256] = {};
        GetClassNameW(child, name, 16);
        GetWindowTextW(child, words, 256);
        if (_wcsicmp(name, L"Static") == 0 && words[0] != 0) *reinterpret_cast<std::wstring*>(out) = words;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  return text;
}

// This program's folder, where Hoplark.exe is built too.
std::filesystem::path program_folder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
}

TEST(PairingWindow, TheCodeIsOnTheScreenAndANewOneComesAfterItExpired) {
  ScriptedControlService service;
  service.answer("pair", ScriptedControlService::code(kNewLink, 120'000));
  SharedLog log;
  auto slot = shown_window(kLink, CodeLifetime{3, 0});
  ASSERT_TRUE(slot);
  const HWND window = slot->handle();
  EXPECT_EQ(GetDpiForWindow(window), 96u);
  RECT client{};
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, 360);
  const HWND button = button_of(window);
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(IsWindowVisible(button));
  EXPECT_GT(black_pixels(window), 10'000) << "the QR symbol is drawn";
  EXPECT_TRUE(symbol_on_screen(window));
  EXPECT_TRUE(host_testing::save_screenshot(output_folder() / "pairing-code.bmp", window, client_on_screen(window)));

  TestView view(slot);
  PairingLoop loop(view, nullptr, {}, service.connector(), log.sink());
  // Timer 1 runs out after the code's 3 s.
  run_until(loop, slot, [&] { return IsWindowVisible(button) != FALSE; });
  ASSERT_TRUE(slot);
  ASSERT_TRUE(IsWindowVisible(button)) << "no expiry";
  EXPECT_EQ(GetFocus(), button);
  wchar_t text[64] = {};
  GetWindowTextW(button, text, 64);
  EXPECT_STREQ(text, L"Show a new code");
  EXPECT_LT(black_pixels(window), 5'000) << "the symbol is gone, only text is left";
  EXPECT_TRUE(no_symbol_on_screen(window));
  EXPECT_TRUE(host_testing::save_screenshot(output_folder() / "pairing-expired.bmp", window, client_on_screen(window)));

  SendMessageW(button, BM_CLICK, 0, 0);
  run_until(loop, slot, [&] { return !IsWindowVisible(button); });
  ASSERT_TRUE(slot);
  EXPECT_FALSE(IsWindowVisible(button));
  EXPECT_GT(black_pixels(window), 10'000) << "the new code's symbol is drawn";
  EXPECT_TRUE(symbol_on_screen(window));
  EXPECT_TRUE(
      host_testing::save_screenshot(output_folder() / "pairing-new-code.bmp", window, client_on_screen(window)));
  EXPECT_THAT(service.asked(), ElementsAre("pair"));
  EXPECT_THAT(view.messages, IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre("pair: a code from the service, for 120 s"));
  PairingWindow::close(slot);
  EXPECT_FALSE(IsWindow(window));
}

TEST(PairingWindow, APairedPhoneIsNamedAndTheWindowClosesByItself) {
  ScriptedControlService service;
  SharedLog log;
  auto slot = shown_window(kLink, CodeLifetime{120, 0});
  ASSERT_TRUE(slot);
  const HWND window = slot->handle();
  auto status_window = create_tray_window();
  ASSERT_TRUE(status_window) << status_window.error();
  StatusSlot status;
  TestView view(slot);
  PairingLoop loop(view, &status, {"old-phone"}, service.connector(), log.sink());
  {
    std::lock_guard lock(status.mu);
    status.view = StatusView{PhoneView{"new-phone-0123", "Ann's iPhone", true},
                             true,
                             {PhoneView{"old-phone", "Old", true}, PhoneView{"new-phone-0123", "Ann's iPhone", true}},
                             true,
                             false};
  }
  // The way the watch thread tells the window loop.
  std::thread([w = status_window->get()] { EXPECT_TRUE(notify_state_changed(w)); }).join();
  run_until(loop, slot, [&] { return loop.paired(); });
  ASSERT_TRUE(loop.paired());
  const auto paired_at = std::chrono::steady_clock::now();
  EXPECT_LT(black_pixels(window), 5'000) << "only the paired text is left";
  EXPECT_TRUE(no_symbol_on_screen(window));
  EXPECT_TRUE(host_testing::save_screenshot(output_folder() / "pairing-paired.bmp", window, client_on_screen(window)));
  run_until(loop, slot, [] { return false; });
  EXPECT_FALSE(slot) << "the window did not close by itself";
  EXPECT_GE(std::chrono::steady_clock::now() - paired_at, 2400ms);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_THAT(service.asked(), IsEmpty()) << "a used code is not cancelled";
  EXPECT_THAT(log.lines(),
              ElementsAre("pair: the phone new-phone- paired", "pair: the window closed after the phone paired"));
}

TEST(PairingWindow, ClosingTheWindowCancelsTheCode) {
  ScriptedControlService service;
  service.answer("cancel_pair", ScriptedControlService::done());
  SharedLog log;
  auto slot = shown_window(kLink, CodeLifetime{120, 0});
  ASSERT_TRUE(slot);
  const HWND window = slot->handle();
  TestView view(slot);
  PairingLoop loop(view, nullptr, {}, service.connector(), log.sink());
  EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
  EXPECT_TRUE(IsWindow(window)) << "WM_CLOSE only asks the owner";
  run_until(loop, slot, [] { return false; });
  EXPECT_FALSE(slot);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_THAT(service.asked(), ElementsAre("cancel_pair"));
  EXPECT_THAT(log.lines(), ElementsAre("pair: the code was taken off offer", "pair: the window was closed"));
}

TEST(PairingWindow, At144DpiTheClientAreaIsAsWideAsTheLayoutSays) {
  auto slot = shown_window(kLink, CodeLifetime{120, 0});
  ASSERT_TRUE(slot);
  slot->apply_dpi(144, POINT{10, 10});
  RECT client{};
  GetClientRect(slot->handle(), &client);
  EXPECT_EQ(client.right, 540);
  EXPECT_GT(client.bottom, 540) << "540 plus the heading and the note";
  RECT button{};
  GetWindowRect(button_of(slot->handle()), &button);
  EXPECT_EQ(button.right - button.left, 225);
  EXPECT_EQ(button.bottom - button.top, 48);
  PairingWindow::close(slot);
}

TEST(PairingWindow, CaptureProtectionIsAcceptedOrTheWindowNeverShows) {
  // Which way this Windows goes, asked of a window of the test's own.
  auto probe_window = PairingWindow::create(kLink, CodeLifetime{120, 0});
  ASSERT_TRUE(probe_window);
  const bool excludes = SetWindowDisplayAffinity(probe_window->handle(), WDA_EXCLUDEFROMCAPTURE) != FALSE;
  const DWORD exclude_error = excludes ? 0 : GetLastError();
  const bool monitor = !excludes && SetWindowDisplayAffinity(probe_window->handle(), WDA_MONITOR) != FALSE;
  const DWORD monitor_error = excludes || monitor ? 0 : GetLastError();
  std::optional<PairingWindow> probe_slot(std::move(*probe_window));
  PairingWindow::close(probe_slot);
  std::printf("display affinity: exclude %s (%lu), monitor %s (%lu)\n", excludes ? "accepted" : "refused",
              exclude_error, monitor ? "accepted" : "refused", monitor_error);

  auto opened = PairingWindow::open(kLink, CodeLifetime{120, 0});
  if (excludes || monitor) {
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->affinity, excludes ? DisplayAffinity::ExcludeFromCapture : DisplayAffinity::Monitor);
    EXPECT_TRUE(IsWindowVisible(opened->window.handle()));
  } else {
    ASSERT_FALSE(opened);
    EXPECT_TRUE(std::holds_alternative<CaptureRefused>(opened.error()));
    EXPECT_EQ(FindWindowW(L"HoplarkPairing", nullptr), nullptr) << "the window is closed, the code never shown";
  }
}

// The elevated copy's own steps with the real window: where Windows keeps
// the window out of no capture, the code is cancelled (through the real pipe,
// where no service answers here), the user is told, and the command fails.
class ProtectedDesk final : public PairDesk {
 public:
  std::optional<PairingWindow> window;
  std::vector<std::string> calls;
  std::optional<std::uint32_t> make_window(const PairCode& code) override {
    auto made = PairingWindow::create(code.url, code.lifetime);
    if (!made) return made.error().hresult;
    window.emplace(std::move(*made));
    return std::nullopt;
  }
  std::optional<DisplayAffinity> show_window(const LogSink& log) override {
    auto shown = PairingWindow::show_protected(window, log);
    if (!shown) return std::nullopt;
    return *shown;
  }
  std::optional<std::uint32_t> make_status_window() override {
    calls.push_back("status window");
    return std::nullopt;
  }
  std::optional<std::string> start_watch(std::shared_ptr<StatusSlot>, const LogSink&) override { return std::nullopt; }
  void run_window(StatusSlot*, const std::vector<std::string>&, const LogSink&) override {
    calls.push_back("run");
    PairingWindow::close(window);
  }
  void destroy_status_window() override {}
  void message(std::string_view text) override { calls.push_back(fmt::format("message {}", text)); }
};

TEST(PairCommand, WhereCaptureProtectionIsRefusedTheCodeIsCancelledAndTheUserTold) {
  const bool refused = [] {
    auto probe = PairingWindow::create(kLink, CodeLifetime{120, 0});
    const bool r = !SetWindowDisplayAffinity(probe->handle(), WDA_EXCLUDEFROMCAPTURE) &&
                   !SetWindowDisplayAffinity(probe->handle(), WDA_MONITOR);
    std::optional<PairingWindow> slot(std::move(*probe));
    PairingWindow::close(slot);
    return r;
  }();
  ScriptedControlService service;
  service.answer("status", ScriptedControlService::status(StatusView{}));
  service.answer("pair", ScriptedControlService::code(kLink, 120'000));
  SharedLog log;
  ProtectedDesk desk;
  std::optional<std::wstring> box;
  std::thread watcher([&] { box = answer_message_box(refused ? 60s : 3s); });
  const int exit = run_elevated_pair(desk, service.connector(), log.sink());
  watcher.join();
  if (!refused) {
    // Windows keeps the window out of captures: the loop runs.
    EXPECT_EQ(exit, 0);
    EXPECT_THAT(desk.calls, ElementsAre("status window", "run"));
    return;
  }
  EXPECT_EQ(exit, 1);
  EXPECT_EQ(box, L"Hoplark can't show the pairing code safely on this PC.");
  EXPECT_FALSE(desk.window);
  EXPECT_EQ(FindWindowW(L"HoplarkPairing", nullptr), nullptr);
  EXPECT_THAT(desk.calls, IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre("pair: a code from the service, for 120 s",
                                       "pair: the cancel was not sent (the Hoplark service is not running)",
                                       "pair: Windows would keep the window out of no screen capture: the code was "
                                       "cancelled"));
}

// Hoplark.exe --pair as a program: the copy reads as elevated here (no
// approval is asked), finds no service and says so, and fails.
TEST(PairCommand, WithoutTheServiceThePairCommandSaysSoAndFails) {
  auto child = hoplark::base_testing::ChildProgram::start(
      {.program = program_folder() / "Hoplark.exe", .arguments = L"--pair", .flags = 0});
  ASSERT_TRUE(child) << child.error();
  const auto box = answer_message_box();
  EXPECT_EQ(box, L"Hoplark's service is not running.");
  EXPECT_EQ(child->wait(60s), std::optional<DWORD>(1));
}

// What the "runas" verb does here: it starts the program at once, without
// a prompt, as an approval would.
TEST(PairCommand, RunasStartsTheProgram) {
  const std::wstring exe = (program_folder() / "Hoplark.exe").wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = exe.c_str();
  info.lpParameters = L"--id";
  info.nShow = SW_HIDE;
  const bool started = ShellExecuteExW(&info) != FALSE;
  const auto outcome = approval_outcome(started ? std::nullopt : std::optional(hoplark::win::last_hresult()));
  ASSERT_TRUE(started) << outcome.line;
  EXPECT_EQ(outcome, (ApprovalOutcome{0, "pair: approved: the approved copy asks for the code"}));
  ASSERT_NE(info.hProcess, nullptr);
  OwnedHandle child(info.hProcess);
  ASSERT_EQ(WaitForSingleObject(child.get(), 60'000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(child.get(), &code);
  EXPECT_EQ(code, 0u);
}

}  // namespace
}  // namespace hoplark::host::win
