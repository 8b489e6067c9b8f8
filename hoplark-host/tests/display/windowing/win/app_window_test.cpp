// The app's windows on a real (Wine) desktop: the procedures' events, the
// tray icon and its popup menu (with a screenshot of the open menu in the
// build folder), the one-instance claim with a second process handing over,
// and open at login in the registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/win/handles.h"
#include "base_testing/condition.h"
#include "base_testing/win/child_program.h"
#include "files/win/folders.h"
#include "host_testing/win/window_kit.h"
#include "tray/tray_menu.h"
#include "tray/win/open_at_login.h"
#include "tray/win/tray_icon.h"
#include "tray/win/tray_menu.h"
#include "windowing/win/app_windows.h"
#include "windowing/window_events.h"

namespace hoplark::host::win {
namespace {

using namespace std::chrono_literals;
using Kind = AppEventKind;
using host_testing::pump_until;
using host_testing::save_screenshot;
using host_testing::take_all;

// Bounds the wait for the popup menu to appear.
constexpr auto kLimit = 20s;

// ExeResources also uses this folder's parent to find Hoplark.exe.
std::filesystem::path output_folder() {
  // Beside the test program, in the build folder.
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path() / "app_window";
}

// A second tray window must also be creatable. take_all then drops any events from creation so
// only the sends below count.
TEST(AppWindows, TheTrayWindowTurnsItsMessagesIntoEvents) {
  auto tray = create_tray_window();
  ASSERT_TRUE(tray) << tray.error();
  auto again = create_tray_window();
  ASSERT_TRUE(again) << again.error();
  take_all();
  HWND w = tray->get();
  // The x travels as an unsigned WORD; an event of -20 shows the tray reads it back as signed.
  SendMessageW(w, kTrayIconMessage, MAKEWPARAM(static_cast<WORD>(-20), 300), WM_CONTEXTMENU);
  SendMessageW(w, kTrayIconMessage, MAKEWPARAM(1, 1), WM_MOUSEMOVE);
  SendMessageW(w, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
  SendMessageW(w, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"immersivecolorset"));
  SendMessageW(w, WM_SETTINGCHANGE, 0, 0);
  SendMessageW(w, tray->taskbar_created, 0, 0);
  EXPECT_EQ(SendMessageW(w, WM_CLOSE, 0, 0), 0);
  EXPECT_TRUE(IsWindow(w)) << "WM_CLOSE only asks the loop to quit";
  // The mouse move makes no event. The three WM_SETTINGCHANGE sends give a single ThemeChanged
  // between them.
  EXPECT_EQ(take_all(), (std::vector<AppEvent>{AppEvent::tray_menu(-20, 300), AppEvent::of(Kind::ThemeChanged),
                                               AppEvent::of(Kind::TaskbarCreated), AppEvent::of(Kind::Quit)}));
  // From another thread, the way the watch thread does it.
  std::thread([w] { EXPECT_TRUE(notify_state_changed(w)); }).join();
  const auto posted = pump_until([](const auto& e) { return !e.empty(); });
  EXPECT_EQ(posted, std::vector<AppEvent>{AppEvent::of(Kind::StateChanged)});
}

// A FALSE WM_ENDSESSION does nothing. TRUE with ENDSESSION_CLOSEAPP queues Quit without the hook.
// TRUE with 0 or ENDSESSION_LOGOFF runs the hook and queues nothing.
TEST(AppWindows, TheSessionEndRunsTheHookOrQuits) {
  auto tray = create_tray_window();
  ASSERT_TRUE(tray) << tray.error();
  take_all();
  int goodbyes = 0;
  set_session_end_hook([&] { ++goodbyes; });
  SendMessageW(tray->get(), WM_ENDSESSION, FALSE, 0);
  EXPECT_EQ(goodbyes, 0);
  SendMessageW(tray->get(), WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
  EXPECT_EQ(goodbyes, 0);
  EXPECT_EQ(take_all(), std::vector<AppEvent>{AppEvent::of(Kind::Quit)});
  SendMessageW(tray->get(), WM_ENDSESSION, TRUE, 0);
  SendMessageW(tray->get(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(goodbyes, 2);
  EXPECT_TRUE(take_all().empty());
  // Resets the hook so no later test calls a lambda that captures this test's local counter.
  set_session_end_hook([] {});
}

TEST(AppWindows, TheHostWindowDeliversSecondLaunchesAndPowerChanges) {
  auto host = create_host_window(L"HoplarkTestHostEvents");
  ASSERT_TRUE(host) << host.error();
  take_all();
  // The second-launch message answers 1. The two power broadcasts give a single PowerChanged
  // between them.
  EXPECT_EQ(SendMessageW(host->get(), kSecondLaunchMessage, 0, 0), 1);
  SendMessageW(host->get(), WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  SendMessageW(host->get(), WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  EXPECT_EQ(take_all(), (std::vector<AppEvent>{AppEvent::of(Kind::SecondLaunch), AppEvent::of(Kind::PowerChanged)}));
}

TEST(AppWindows, DrawnIconsHaveTheAskedSize) {
  // Asked sizes map to these sides: 12 rises to 16, 20 stays 20, and 300 falls to 256.
  for (auto [asked, side] : {std::pair{12u, 16}, std::pair{20u, 20}, std::pair{300u, 256}}) {
    auto icon = make_drawn_icon(asked, false, true);
    ASSERT_TRUE(icon) << icon.error();
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon->get(), &info));
    BITMAP colour{};
    GetObjectW(info.hbmColor, sizeof colour, &colour);
    EXPECT_EQ(colour.bmWidth, side);
    EXPECT_EQ(colour.bmHeight, side);
    // GetIconInfo hands back bitmaps the caller must delete.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
  }
  auto tray = create_tray_window();
  ASSERT_TRUE(tray);
  // At 144, two icons come back, and the window's big icon is the last one.
  const auto icons = load_window_icons(tray->get(), 144);
  EXPECT_EQ(icons.size(), 2u);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(tray->get(), WM_GETICON, ICON_BIG, 0)), icons.back().get());
}

// Reads an entry's text by position; empty when there is none.
std::wstring menu_text(HMENU menu, int position) {
  wchar_t text[256] = {};
  GetMenuStringW(menu, static_cast<UINT>(position), text, 256, MF_BYPOSITION);
  return text;
}

TEST(TrayIconAndMenu, TheIconIsAddedAndItsMenuShowsTheStatusLine) {
  auto tray = create_tray_window();
  ASSERT_TRUE(tray) << tray.error();
  TrayIcon icon(tray->get(), LogSink::dropping());
  icon.add();
  EXPECT_TRUE(icon.added());
  ASSERT_TRUE(icon.has_icon());
  NOTIFYICONDATAW data = icon.notify_data();
  EXPECT_EQ(data.cbSize, 976u);
  EXPECT_EQ(data.uFlags, 0x87u);
  EXPECT_EQ(data.uCallbackMessage, kTrayIconMessage);
  EXPECT_STREQ(data.szTip, L"Hoplark");
  EXPECT_EQ(data.uVersion, 0u);
  icon.set_connected(true);
  EXPECT_STREQ(icon.notify_data().szTip, L"Hoplark, a phone is connected");

  Phone ann;
  ann.id = "aaa";
  ann.name = "Ann & Bo's iPhone";
  const auto items = tray_menu(ann, 1, {ann}, true, 2);

  // The menu is modal: a second thread looks at it once it is on screen,
  // takes the screenshot, then dismisses it with Escape.
  std::vector<std::wstring> labels;
  UINT pair_state = 0;
  bool shot = false;
  // show_tray_menu runs the menu's modal loop on this thread. So a second thread finds the window,
  // reads its labels and pair_state (the entry at position 3), saves the screenshot and sends
  // Escape.
  std::thread watcher([&] {
    HWND menu_window = nullptr;
    const bool open = hoplark::base_testing::wait_for_condition(
        [&] {
          menu_window = FindWindowW(L"#32768", nullptr);
          return menu_window != nullptr && IsWindowVisible(menu_window);
        },
        kLimit);
    if (!open) return;
    auto menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
    for (int i = 0; i < GetMenuItemCount(menu); ++i) labels.push_back(menu_text(menu, i));
    pair_state = GetMenuState(menu, 3, MF_BYPOSITION);
    shot = save_screenshot(output_folder() / "tray-menu.bmp", menu_window);
    PostMessageW(menu_window, WM_KEYDOWN, VK_ESCAPE, 0);
  });
  // Escape chooses nothing, so nullopt comes back.
  const auto chosen = show_tray_menu(tray->get(), items, 400, 500);
  watcher.join();
  EXPECT_EQ(chosen, std::nullopt);
  // Fewer than 3 labels means the watcher gave up before the menu showed.
  ASSERT_GE(labels.size(), 3u) << "the menu never appeared";
  // A single & in menu text marks a shortcut key, so the name shows doubled as && to stay literal.
  EXPECT_EQ(labels[0], L"Connected: Ann && Bo's iPhone");
  EXPECT_EQ(labels[1], L"Disconnect Ann && Bo's iPhone");
  EXPECT_EQ(labels.back(), L"Quit Hoplark");
  EXPECT_EQ(pair_state & MF_GRAYED, 0u);
  EXPECT_TRUE(shot);
}

// The second launch: the same program, running only this test's child half.
constexpr char kChildVariable[] = "HOPLARK_APP_WINDOW_CHILD";
// Test-only mutex and window class names, kept apart from the app's own.
constexpr char kMutexName[] = "Local\\HoplarkTest.Instance";
constexpr char kClassName[] = "HoplarkTestInstance";

// With role "running", the child must see Running and hand over to the window it found. With any
// other role, it must see Starting.
TEST(SingleInstanceChild, HandsOverOrEnds) {
  const char* role = std::getenv(kChildVariable);
  if (role == nullptr) GTEST_SKIP() << "run by SingleInstance tests as a second launch";
  const auto outcome = claim_single_instance(LogSink::dropping(), kMutexName, kClassName);
  if (std::string(role) == "running") {
    ASSERT_EQ(outcome.kind, SingleInstance::Kind::Running);
    EXPECT_TRUE(hand_over_to_first_instance(reinterpret_cast<HWND>(outcome.window)));
  } else {
    EXPECT_EQ(outcome.kind, SingleInstance::Kind::Starting);
  }
}

// Runs the child half and waits for it while dispatching this thread's
// messages; gives its exit code.
DWORD run_second_launch(const char* role, std::vector<AppEvent>& events) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  SetEnvironmentVariableA(kChildVariable, role);
  auto child = hoplark::base_testing::ChildProgram::start(
      {.program = exe, .arguments = L"--gtest_filter=SingleInstanceChild.* --gtest_brief=1", .flags = 0});
  SetEnvironmentVariableA(kChildVariable, nullptr);
  if (!child) return 0xFFFFFFFF;
  // Dispatching messages while the child runs lets its handover reach the host window. A further
  // second catches anything it posted just before ending. The wait of 0 ms then only reads the
  // exit code; 0xFFFFFFFF marks a failed start or read.
  events = pump_until([&](const auto&) { return WaitForSingleObject(child->process(), 0) == WAIT_OBJECT_0; }, 50s);
  // What the child posted just before it ended.
  auto more = pump_until([](const auto& e) { return !e.empty(); }, 1s);
  events.insert(events.end(), more.begin(), more.end());
  return child->wait(0ms).value_or(0xFFFFFFFF);
}

TEST(SingleInstance, ASecondLaunchFindsTheFirstAndHandsOver) {
  // This process claims first. Without a window of kClassName, the child sees Starting and posts
  // nothing.
  ASSERT_EQ(claim_single_instance(LogSink::dropping(), kMutexName, kClassName).kind, SingleInstance::Kind::First);
  // Before the window exists the second launch keeps looking, then ends.
  std::vector<AppEvent> events;
  EXPECT_EQ(run_second_launch("starting", events), 0u);
  EXPECT_TRUE(events.empty());
  // Once a window of kClassName exists, the child finds it and hands over, which arrives as one
  // SecondLaunch.
  auto host = create_host_window(hoplark::win::wide_of(kClassName));
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(run_second_launch("running", events), 0u);
  EXPECT_EQ(events, std::vector<AppEvent>{AppEvent::of(Kind::SecondLaunch)});
}

TEST(SingleInstance, ANameHeldByAnEventIsRefused) {
  hoplark::win::OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, L"Local\\HoplarkTest.Event"));
  ASSERT_TRUE(event.valid());
  std::vector<std::string> lines;
  const auto log = LogSink::forwarding([&](std::string_view text) { lines.emplace_back(text); });
  // An event already holding the name gives Refused and exactly one log line.
  EXPECT_EQ(claim_single_instance(log, "Local\\HoplarkTest.Event", kClassName).kind, SingleInstance::Kind::Refused);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "one instance: the name Local\\HoplarkTest.Event is held by something that is not Hoplark's mutex "
            "(error 6): Hoplark does not start");
}

TEST(OpenAtLogin, TheSwitchWritesTheQuotedPathAndReadsItsStateBack) {
  const auto exe = exe_path_text();
  ASSERT_TRUE(exe) << exe.error().to_string();
  ASSERT_TRUE(set_open_at_login(true));
  const auto value = read_run_value();
  ASSERT_TRUE(value && *value);
  // The Run value is the exe path wrapped in quotes.
  EXPECT_EQ(**value, "\"" + *exe + "\"");
  EXPECT_TRUE(open_at_login_is_set());
  EXPECT_EQ(open_at_login_state(open_at_login_is_set()), 1);

  const std::wstring approved = hoplark::win::wide_of(kStartupApprovedKey);
  const BYTE disabled[12] = {3};
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, approved.c_str(), L"Hoplark", REG_BINARY, disabled, sizeof disabled),
            ERROR_SUCCESS);
  // A StartupApproved entry whose first byte is 3 makes the state 2; with first byte 2, the state
  // is 1 again.
  EXPECT_EQ(open_at_login_state(true), 2);
  const BYTE enabled[12] = {2};
  RegSetKeyValueW(HKEY_CURRENT_USER, approved.c_str(), L"Hoplark", REG_BINARY, enabled, sizeof enabled);
  EXPECT_EQ(open_at_login_state(true), 1);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, approved.c_str(), L"Hoplark");

  // Off twice: the second finds nothing to delete and still succeeds.
  EXPECT_TRUE(set_open_at_login(false));
  EXPECT_TRUE(set_open_at_login(false));
  EXPECT_FALSE(open_at_login_is_set());
  EXPECT_EQ(open_at_login_state(open_at_login_is_set()), 0);
  const auto gone = read_run_value();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // A Run value of another type counts as off.
  const std::wstring run = hoplark::win::wide_of(kRunKey);
  const DWORD number = 1;
  RegSetKeyValueW(HKEY_CURRENT_USER, run.c_str(), L"Hoplark", REG_DWORD, &number, sizeof number);
  const auto typed = read_run_value();
  // A REG_DWORD Run value is an error for read_run_value and reads as off. write_run_value(false)
  // then removes it.
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "the value is not of the type asked for");
  EXPECT_FALSE(open_at_login_is_set());
  EXPECT_TRUE(write_run_value(false, *exe));
}

}  // namespace
}  // namespace hoplark::host::win

namespace hoplark::host::win {
namespace {

// Hoplark.exe is built beside this test program.
struct ExeResources {
  // Loaded as a data file and image resource, so no code of Hoplark.exe runs. module is null when
  // the file is missing, which the test asserts.
  HMODULE module = LoadLibraryExW((output_folder().parent_path() / "Hoplark.exe").wstring().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~ExeResources() {
    if (module != nullptr) FreeLibrary(module);
  }
  // An empty view when the resource is absent. The bytes stay valid while module stays loaded.
  std::string_view bytes(LPCWSTR type, LPCWSTR name) const {
    HRSRC found = FindResourceW(module, name, type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module, found);
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found)};
  }
};

#pragma pack(push, 2)
// Packed to 2 so the header is 6 bytes and each entry 14, the layout of an icon group resource.
struct IconGroupHeader {
  WORD reserved, type, count;
};
struct IconGroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD size;
  WORD id;
};
#pragma pack(pop)

TEST(ExeResources, IconGroupManifestAndVersionBlock) {
  ExeResources exe;
  ASSERT_NE(exe.module, nullptr) << GetLastError();
  const auto group = exe.bytes(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), sizeof(IconGroupHeader));
  const auto* header = reinterpret_cast<const IconGroupHeader*>(group.data());
  ASSERT_EQ(header->count, 7);
  // The size check ensures all 7 entries lie inside the resource before they are read.
  ASSERT_EQ(group.size(), sizeof(IconGroupHeader) + 7 * sizeof(IconGroupEntry));
  const auto* entries = reinterpret_cast<const IconGroupEntry*>(group.data() + sizeof(IconGroupHeader));
  const int sides[] = {16, 24, 32, 48, 64, 128, 256};
  for (int i = 0; i < 7; ++i) {
    // A width byte of 0 stands for 256.
    EXPECT_EQ(entries[i].width == 0 ? 256 : entries[i].width, sides[i]);
    EXPECT_EQ(entries[i].bits, 32);
    // PNG data starts with one byte and then "PNG", so bytes 1 to 3 show each image is stored as
    // PNG.
    EXPECT_EQ(exe.bytes(RT_ICON, MAKEINTRESOURCEW(entries[i].id)).substr(1, 3), "PNG") << sides[i];
  }
  const auto manifest = exe.bytes(RT_MANIFEST, MAKEINTRESOURCEW(1));
  EXPECT_NE(manifest.find("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
                          "PerMonitorV2</dpiAwareness>"),
            std::string_view::npos);
  const auto version = exe.bytes(RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO));
  ASSERT_GE(version.size(), 40u + sizeof(VS_FIXEDFILEINFO));
  // The version block is UTF-16, so the name is searched as wide text.
  const std::wstring_view text(reinterpret_cast<const wchar_t*>(version.data()), version.size() / 2);
  EXPECT_NE(text.find(L"Hoplark.exe"), std::wstring_view::npos);
  // The icon the pairing window's title bar takes comes from this group.
  HICON icon = static_cast<HICON>(LoadImageW(exe.module, MAKEINTRESOURCEW(1), IMAGE_ICON, 48, 48, LR_DEFAULTCOLOR));
  EXPECT_NE(icon, nullptr);
  if (icon != nullptr) DestroyIcon(icon);
}

}  // namespace
}  // namespace hoplark::host::win
