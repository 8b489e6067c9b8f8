// The service's tray under Wine, on a desktop with a notification area, in a
// prefix of its own where a stand-in, installed where Hoplark.exe belongs and
// registered as the service "Hoplark", serves the real control pipe. The
// tray runs on a thread of this test; its menu is opened the way the icon
// opens it (WM_APP+3) and driven with the keyboard.
#include <windows.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/win/handles.h"
#include "base_testing/build_paths.h"
#include "base_testing/condition.h"
#include "base_testing/files.h"
#include "base_testing/text_count.h"
#include "base_testing/win/child_program.h"
#include "control/control_client.h"
#include "control/win/service_queries.h"
#include "files/folders.h"
#include "logon/win/desktop.h"
#include "tray/win/service_tray.h"
#include "windowing/app_messages.h"
#include "windowing/window_events.h"

namespace hoplark::host::win {
namespace {

using hoplark::base_testing::count_of;
using hoplark::base_testing::read_file;
using hoplark::base_testing::wait_for_condition;
using hoplark::win::OwnedHandle;
using namespace std::chrono_literals;

// The one bound for every wait in this file: service states, the control pipe, log lines and the
// menu window. Only the second launch has its own bound of 120 seconds.
constexpr auto kLimit = 60s;
// Set only while the second launch is being started, so the child inherits it. ServiceTrayChild
// runs its body only in that child and skips in an ordinary run.
constexpr char kChildVariable[] = "HOPLARK_SERVICE_TRAY_CHILD";

// The tray's log, read whole again on each check. log_shows and the final counts search its text.
std::filesystem::path tray_log_path() {
  return *local_app_data_dir() / "tray.log";
}

// The notes file the test counts "argc 2 [--pair]" lines in, one per pairing start. It is removed
// before the service starts, so the counts begin at zero.
std::filesystem::path pair_notes_path() {
  PWSTR data = nullptr;
  SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &data);
  std::filesystem::path path = std::filesystem::path(data) / "hoplark-tray-stand-in.txt";
  CoTaskMemFree(data);
  return path;
}

// Rereads the log on each check until `part` occurs at least `times` times or kLimit passes. Lines
// logged earlier count too.
bool log_shows(std::string_view part, int times = 1) {
  return wait_for_condition([&] { return count_of(read_file(tray_log_path()), part) >= times; }, kLimit);
}

// The stand-in copied to where the installed program lives and registered
// as the service, started for this process's user and session.
class InstalledService {
 public:
  InstalledService() {
    const auto exe = installed_exe_path();
    EXPECT_TRUE(exe) << exe.error();
    if (!exe) return;
    std::filesystem::create_directories(exe->parent_path());
    std::filesystem::copy_file(hoplark::base_testing::from_own_folder(HOPLARK_TRAY_STAND_IN), *exe,
                               std::filesystem::copy_options::overwrite_existing);
    // The quotes keep a path with spaces as one program name.
    const std::wstring command = L"\"" + exe->native() + L"\" --service";
    manager_ = std::make_unique<ServiceHandle>(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    EXPECT_NE(manager_->get(), nullptr) << GetLastError();
    SC_HANDLE made = CreateServiceW(manager_->get(), kServiceName, L"Hoplark", SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    // A registration left by an earlier run is opened and reused instead of failing.
    if (made == nullptr && GetLastError() == ERROR_SERVICE_EXISTS)
      made = OpenServiceW(manager_->get(), kServiceName, SERVICE_ALL_ACCESS);
    EXPECT_NE(made, nullptr) << GetLastError();
    service_ = std::make_unique<ServiceHandle>(made);
  }
  ~InstalledService() {
    stop();
    if (service_ && service_->get() != nullptr) DeleteService(service_->get());
  }

  // Passes two start arguments, this process's user SID as text and its session number; the SID is
  // empty when it cannot be read. Success needs the RUNNING state and then a control pipe that
  // accepts, since the tray connects to that pipe.
  bool start() {
    HANDLE raw = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw);
    OwnedHandle token(raw);
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    std::wstring sid = hoplark::win::wide_of(token_user_sid(raw).value_or(""));
    std::wstring session_text = std::to_wstring(session);
    const wchar_t* args[] = {sid.c_str(), session_text.c_str()};
    if (!StartServiceW(service_->get(), 2, args)) return false;
    return wait_for_state(SERVICE_RUNNING) &&
           wait_for_condition([] { return WaitNamedPipeW(LR"(\\.\pipe\Hoplark.Control)", 0) != FALSE; }, kLimit);
  }
  // False when there is no service. ControlService's own result is ignored: only reaching STOPPED
  // within kLimit counts.
  bool stop() {
    if (!service_ || service_->get() == nullptr) return false;
    SERVICE_STATUS status{};
    ControlService(service_->get(), SERVICE_CONTROL_STOP, &status);
    return wait_for_state(SERVICE_STOPPED);
  }

 private:
  // Polls QueryServiceStatus; a failed query counts as not yet.
  bool wait_for_state(DWORD wanted) {
    return wait_for_condition(
        [&] {
          SERVICE_STATUS status{};
          return QueryServiceStatus(service_->get(), &status) && status.dwCurrentState == wanted;
        },
        kLimit);
  }
  std::unique_ptr<ServiceHandle> manager_;
  std::unique_ptr<ServiceHandle> service_;
};

// The tray's popup menu while it is open on the tray's thread.
class OpenMenu {
 public:
  // Asks the tray window for its menu as a click on the icon does.
  explicit OpenMenu(HWND tray_window) {
    // The point 400,500 travels in wParam and kNinSelect in lParam, as from the icon. The menu
    // shows in the system's "#32768" window, so this waits for one to be visible and asks it for
    // its HMENU. If none shows in time, menu_ stays null and open() is false.
    PostMessageW(tray_window, kTrayIconMessage, MAKEWPARAM(400, 500), kNinSelect);
    wait_for_condition(
        [&] {
          window_ = FindWindowW(L"#32768", nullptr);
          return window_ != nullptr && IsWindowVisible(window_);
        },
        kLimit);
    if (window_ != nullptr) menu_ = reinterpret_cast<HMENU>(SendMessageW(window_, MN_GETHMENU, 0, 0));
  }
  bool open() const { return menu_ != nullptr; }

  // Labels by position, each cut to 255 characters.
  std::vector<std::wstring> labels() const {
    std::vector<std::wstring> out;
    for (int i = 0; i < GetMenuItemCount(menu_); ++i) {
      wchar_t text[256] = {};
      GetMenuStringW(menu_, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
      out.emplace_back(text);
    }
    return out;
  }
  // False for a label that is not in the menu.
  bool grayed(const std::wstring& label) const {
    const int at = position(label);
    return at >= 0 && (GetMenuState(menu_, static_cast<UINT>(at), MF_BYPOSITION) & MF_GRAYED) != 0;
  }

  // Moves the highlight down to the entry, then presses Enter.
  bool choose(const std::wstring& label) {
    const int target = position(label);
    if (target < 0) return false;
    int at = highlighted();
    // Each Down press waits for the highlight to settle on an entry. The loop is capped at twice
    // the item count so a highlight that never reaches the target ends. For example, with 4
    // entries and none highlighted, the first press marks entry 0 and the target 2 is reached
    // after three presses.
    for (int step = 0; step < 2 * GetMenuItemCount(menu_) && at != target; ++step) {
      const int before = at;
      PostMessageW(window_, WM_KEYDOWN, VK_DOWN, 0);
      // Moving the highlight clears the old entry before it marks the new one.
      wait_for_condition([&] { return (at = highlighted()) != before && at >= 0; }, 10s);
    }
    // Without reaching the target, Enter is not pressed and the menu stays open.
    if (at != target) return false;
    PostMessageW(window_, WM_KEYDOWN, VK_RETURN, 0);
    // Success means the menu window hid after Enter.
    return wait_for_condition([&] { return !IsWindowVisible(window_); }, kLimit);
  }
  void dismiss() {
    PostMessageW(window_, WM_KEYDOWN, VK_ESCAPE, 0);
    wait_for_condition([&] { return !IsWindowVisible(window_); }, kLimit);
  }

 private:
  int position(const std::wstring& label) const {
    const auto all = labels();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == label) return static_cast<int>(i);
    }
    return -1;
  }
  // -1 when no entry is highlighted, as right after the menu opens.
  int highlighted() const {
    for (int i = 0; i < GetMenuItemCount(menu_); ++i) {
      if (GetMenuState(menu_, static_cast<UINT>(i), MF_BYPOSITION) & MF_HILITE) return i;
    }
    return -1;
  }
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
};

// Uses a fresh control connection per call. Gives nullopt when connecting fails, the request fails
// or the answer is not a Status.
std::optional<StatusView> status_from_service() {
  auto client = ControlClient::connect();
  if (!client) return std::nullopt;
  auto answer = client->request(Request{Request::Status{}});
  if (!answer || !std::holds_alternative<Response::Status>(answer->value)) return std::nullopt;
  return std::get<Response::Status>(answer->value).view;
}

// A second launch: this program again, running only run_service_tray.
DWORD run_second_launch() {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  SetEnvironmentVariableA(kChildVariable, "1");
  auto child = hoplark::base_testing::ChildProgram::start(
      {.program = exe, .arguments = L"--gtest_filter=ServiceTrayChild.* --gtest_brief=1", .flags = 0});
  SetEnvironmentVariableA(kChildVariable, nullptr);
  // 1000 when the child could not start, 1001 when it did not end within 120 seconds.
  if (!child) return 1000;
  return child->wait(std::chrono::seconds(120)).value_or(1001);
}

TEST(ServiceTrayChild, HandsOverToTheFirstTray) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run by ServiceTray tests as a second launch";
  // Started with false, unlike the first tray, and expected to end with 0 after finding that tray.
  EXPECT_EQ(run_service_tray(false), 0);
}

TEST(ServiceTray, FollowsTheServiceActsOnItsMenuAndShowsWhenItStops) {
  std::filesystem::remove(pair_notes_path());
  InstalledService service;
  ASSERT_TRUE(service.start()) << "the stand-in service did not start";

  int exit_code = -1;
  // exit_code is written by the tray thread and read only after join().
  std::thread tray([&] { exit_code = run_service_tray(true); });
  ASSERT_TRUE(log_shows("control: watching the service")) << read_file(tray_log_path());
  // Exactly one start line shows the tray started once.
  EXPECT_EQ(count_of(read_file(tray_log_path()), "Hoplark 0.1.0 starting as the service's tray: Per-Monitor v2 on"), 1);
  HWND window = nullptr;
  ASSERT_TRUE(wait_for_condition([&] { return (window = FindWindowW(L"HoplarkTray", nullptr)) != nullptr; }, kLimit));
  // The service must report keep_reachable before the menu choice, so the choice is seen to turn
  // it off.
  ASSERT_TRUE(wait_for_condition(
      [] {
        auto status = status_from_service();
        return status && status->keep_reachable;
      },
      kLimit));

  {
    // Waiting for the status to reach the tray: its menu shows it.
    std::wstring first;
    // Until the first label reads "Waiting for your phone", the tray has not taken the service's
    // status. Each check then dismisses the menu and the next check reopens it.
    ASSERT_TRUE(wait_for_condition(
        [&] {
          OpenMenu menu(window);
          first = menu.open() ? menu.labels().front() : L"";
          if (first == L"Waiting for your phone") {
            EXPECT_FALSE(menu.grayed(L"Pair a phone"));
            EXPECT_TRUE(menu.choose(L"Keep this PC reachable"));
            return true;
          }
          if (menu.open()) menu.dismiss();
          return false;
        },
        kLimit));
  }
  ASSERT_TRUE(log_shows("control: keep_reachable done")) << read_file(tray_log_path());
  auto status = status_from_service();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->keep_reachable);

  {
    OpenMenu menu(window);
    ASSERT_TRUE(menu.open());
    EXPECT_TRUE(menu.choose(L"Pair a phone"));
  }
  ASSERT_TRUE(log_shows("pair a phone: --pair started (pid ")) << read_file(tray_log_path());
  // The installed copy, named in full and quoted: its one argument is --pair.
  EXPECT_TRUE(
      wait_for_condition([] { return count_of(read_file(pair_notes_path()), "argc 2 [--pair]\n") == 1; }, kLimit))
      << read_file(pair_notes_path());

  // Exit 0 plus a second --pair note shows the second launch handed over and the first tray
  // started the pairing again.
  EXPECT_EQ(run_second_launch(), 0u);
  EXPECT_TRUE(
      wait_for_condition([] { return count_of(read_file(pair_notes_path()), "argc 2 [--pair]\n") == 2; }, kLimit))
      << "a second launch opens the pairing from the first tray\n"
      << read_file(pair_notes_path());

  // Stopping the service ends its pipe. The tray must log that end and then that the service is
  // not running.
  ASSERT_TRUE(service.stop());
  ASSERT_TRUE(log_shows("control: the service's pipe ended (unexpected end of file)")) << read_file(tray_log_path());
  ASSERT_TRUE(log_shows("control: the Hoplark service is not running")) << read_file(tray_log_path());
  {
    OpenMenu menu(window);
    ASSERT_TRUE(menu.open());
    const auto labels = menu.labels();
    EXPECT_EQ(labels.front(), L"Hoplark's service is not running.");
    EXPECT_TRUE(menu.grayed(L"Pair a phone"));
    // With the service down, the keep-reachable entry is gone and pairing is grayed.
    EXPECT_EQ(std::count(labels.begin(), labels.end(), L"Keep this PC reachable"), 0);
    EXPECT_TRUE(menu.choose(L"Hide Hoplark's icon"));
  }
  // Choosing "Hide Hoplark's icon" is what ends run_service_tray on the tray thread.
  tray.join();
  EXPECT_EQ(exit_code, 0);
  const auto log = read_file(tray_log_path());
  EXPECT_EQ(count_of(log, "the tray ends: the service keeps taking phones"), 1) << log;
  EXPECT_EQ(count_of(log, "the first start with no phone paired"), 0) << log;
  // The not-running line once shows the tray does not repeat it while the service stays down.
  EXPECT_EQ(count_of(log, "control: the Hoplark service is not running"), 1) << "logged once while it stays down\n"
                                                                             << log;
}

}  // namespace
}  // namespace hoplark::host::win
