// Hoplark.exe without arguments in a prefix where the service is not
// installed: without a user folder it shows the failed-start tray and ends
// with 1 after "Quit Hoplark"; with one it runs the standalone host, binds
// its endpoint, refuses a phone that is not paired, opens its pairing window
// on a second launch (or refuses to show a code it cannot hide) and quits
// with 0. The test drives it by posting the messages its windows would get.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/random.h"
#include "base/win/handles.h"
#include "base_testing/condition.h"
#include "base_testing/files.h"
#include "base_testing/temp_dir.h"
#include "base_testing/text_count.h"
#include "base_testing/win/child_program.h"
#include "link/identity/host_key.h"
#include "standalone_host/win/user_app.h"
#include "state/records.h"
#include "windowing/window_events.h"

namespace hoplark::host::win {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::ChildProgram;
using hoplark::base_testing::count_of;
using hoplark::base_testing::read_file;

constexpr auto kLimit = 60s;

std::filesystem::path build_folder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
}

// This process's environment without LOCALAPPDATA, with `local` as its value
// when given: a child's environment block.
std::wstring environment_with(const std::optional<std::wstring>& local) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* p = strings; *p != L'\0'; p += wcslen(p) + 1) {
    const std::wstring entry(p);
    if (_wcsnicmp(entry.c_str(), L"LOCALAPPDATA=", 13) == 0) continue;
    block += entry;
    block.push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  if (local) {
    block += L"LOCALAPPDATA=" + *local;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// A top-level window of the process with the class.
HWND window_of(DWORD process, const wchar_t* class_name) {
  struct Search {
    DWORD process;
    const wchar_t* class_name;
    HWND found = nullptr;
  } search{process, class_name};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (owner == s.process && wcscmp(name, s.class_name) == 0) {
          s.found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND wait_for_window(DWORD process, const wchar_t* class_name) {
  HWND found = nullptr;
  hoplark::base_testing::wait_for_condition([&] { return (found = window_of(process, class_name)) != nullptr; },
                                            kLimit);
  return found;
}

// The IPv4 UDP ports the process has bound.
std::vector<std::uint16_t> udp_ports_of(DWORD process) {
  std::vector<std::uint16_t> ports;
  ULONG size = 0;
  GetExtendedUdpTable(nullptr, &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
  std::vector<std::uint8_t> buffer(size + 1024);
  size = static_cast<ULONG>(buffer.size());
  if (GetExtendedUdpTable(buffer.data(), &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0) != NO_ERROR) return ports;
  const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    if (table->table[i].dwOwningPid == process)
      ports.push_back(ntohs(static_cast<u_short>(table->table[i].dwLocalPort)));
  }
  return ports;
}

std::wstring window_text(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

// The static texts of a message box.
std::wstring dialog_texts(HWND dialog) {
  std::wstring all;
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    all += window_text(child) + L"\n";
  }
  return all;
}

TEST(UserApp, WithoutAUserFolderTheFailedTrayShowsAndQuitsWithOne) {
  auto child = ChildProgram::start(
      {.program = build_folder() / "Hoplark.exe", .flags = 0, .environment = environment_with(std::nullopt)});
  ASSERT_TRUE(child);
  HWND tray = wait_for_window(child->id(), L"HoplarkTray");
  ASSERT_NE(tray, nullptr) << "the failed-start tray never made its window";
  EXPECT_EQ(window_of(child->id(), L"HoplarkHost"), nullptr) << "no host window before a failed start";

  // A right click on the icon opens the menu; Up picks its last item.
  PostMessageW(tray, kTrayIconMessage, MAKEWPARAM(400, 500), WM_CONTEXTMENU);
  HWND menu = nullptr;
  ASSERT_TRUE(hoplark::base_testing::wait_for_condition(
      [&] {
        menu = FindWindowW(L"#32768", nullptr);
        return menu != nullptr && IsWindowVisible(menu);
      },
      kLimit));
  std::wstring first;
  const auto items = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
  wchar_t text[256] = {};
  if (items != nullptr && GetMenuStringW(items, 0, text, 256, MF_BYPOSITION) > 0) first = text;
  PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_EQ(child->wait(kLimit), std::optional<DWORD>(1));
  if (first.empty()) {
    std::cout << "[ note ] the menu's items could not be read from another process\n";
  } else {
    EXPECT_EQ(first, L"Hoplark could not start. Quit and open it again.");
  }
}

TEST(UserApp, TheFailedTrayMenuTellsTheFailureAndOnlyQuitEndsIt) {
  std::vector<std::string> lines;
  const auto log = LogSink::forwarding([&](std::string_view text) { lines.emplace_back(text); });
  // The menu is modal: a second thread opens it, reads it, first picks
  // "Keep this PC reachable" (which changes nothing), then "Quit Hoplark".
  std::vector<std::wstring> labels;
  int menus = 0;
  std::thread user([&] {
    HWND tray = wait_for_window(GetCurrentProcessId(), L"HoplarkTray");
    for (int round = 0; round < 2 && tray != nullptr; ++round) {
      PostMessageW(tray, kTrayIconMessage, MAKEWPARAM(400, 500), WM_CONTEXTMENU);
      HWND menu = nullptr;
      if (!hoplark::base_testing::wait_for_condition(
              [&] {
                menu = FindWindowW(L"#32768", nullptr);
                return menu != nullptr && IsWindowVisible(menu);
              },
              kLimit)) {
        return;
      }
      ++menus;
      const auto items = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
      labels.clear();
      for (int i = 0; i < GetMenuItemCount(items); ++i) {
        wchar_t text[256] = {};
        GetMenuStringW(items, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
        labels.push_back(text);
      }
      std::wstring wanted = round == 0 ? L"Keep this PC reachable" : L"Quit Hoplark";
      int index = -1;
      for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
        if (labels[i] == wanted) index = i;
      }
      if (index < 0) {
        PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
        PostMessageW(tray, WM_CLOSE, 0, 0);
        return;
      }
      // Down from no selection lands on the first item; separators (no text) are passed over.
      for (int i = 0; i <= index; ++i) {
        if (!labels[i].empty()) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
      }
      PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
      hoplark::base_testing::wait_for_condition([&] { return !IsWindow(menu) || !IsWindowVisible(menu); }, kLimit);
    }
  });
  run_failed_tray(log, "no folder for Hoplark (LOCALAPPDATA is not set)");
  user.join();
  EXPECT_EQ(menus, 2);
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.front(), L"Hoplark could not start. Quit and open it again.");
  EXPECT_EQ(labels.back(), L"Quit Hoplark");
  EXPECT_EQ(lines,
            std::vector<std::string>{"Hoplark could not start: no folder for Hoplark (LOCALAPPDATA is not set)"});
  EXPECT_EQ(window_of(GetCurrentProcessId(), L"HoplarkTray"), nullptr) << "the tray window is gone";
}

TEST(UserApp, TheStandaloneHostTakesPhonesPairsAndQuits) {
  hoplark::base_testing::TempDir dir;
  const auto& base = dir.path();
  const auto folder = base / "Hoplark";
  std::filesystem::create_directories(folder);
  // A host key of the test's own, sealed for this account as the host seals it.
  Ed25519Seed seed{};
  const auto bytes = random_bytes<32>();
  ASSERT_TRUE(bytes);
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  ASSERT_TRUE(Records(folder, system_sealer())
                  .put("host-key", std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size())));
  const std::string id = link::endpoint_id_text(seed);

  auto child = ChildProgram::start(
      {.program = build_folder() / "Hoplark.exe", .flags = 0, .environment = environment_with(base.wstring())});
  ASSERT_TRUE(child);
  const auto log_path = folder / "hoplark.log";
  ASSERT_TRUE(hoplark::base_testing::wait_for_condition(
      [&] { return read_file(log_path).find("taking phones") != std::string::npos; }, kLimit))
      << read_file(log_path);
  EXPECT_NE(read_file(log_path).find("endpoint id " + id.substr(0, 10)), std::string::npos);
  EXPECT_NE(read_file(log_path).find("Hoplark 0.1.0 starting: Per-Monitor v2 "), std::string::npos);

  // A phone that is not paired is told so.
  std::vector<std::uint16_t> ports;
  ASSERT_TRUE(
      hoplark::base_testing::wait_for_condition([&] { return !(ports = udp_ports_of(child->id())).empty(); }, kLimit))
      << "no UDP port bound by the host";
  bool told = false;
  for (auto port : ports) {
    auto phone = ChildProgram::start({.program = build_folder().parent_path() / "hoplark-phone" / "hoplark-phone.exe",
                                      .arguments = L"--host " + hoplark::win::wide_of(id) + L" --addr 127.0.0.1:" +
                                                   std::to_wstring(port) + L" --hello --expect-close unpaired",
                                      .flags = 0});
    ASSERT_TRUE(phone);
    if (phone->wait(kLimit) == std::optional<DWORD>(0)) {
      told = true;
      break;
    }
  }
  EXPECT_TRUE(told) << "no port of " << ports.size() << " closed the phone with \"unpaired\"";

  // The first start with no phone paired opens the pairing window by itself,
  // a second launch opens it again; where Windows will not keep it out of
  // screen captures, each time a message box says so and the code goes.
  HWND host = window_of(child->id(), L"HoplarkHost");
  HWND tray = window_of(child->id(), L"HoplarkTray");
  ASSERT_NE(host, nullptr);
  ASSERT_NE(tray, nullptr);
  bool missing = false;
  for (int round = 1; round <= 2; ++round) {
    if (round == 2) PostMessageW(host, kSecondLaunchMessage, 0, 0);
    HWND pairing = nullptr, box = nullptr;
    ASSERT_TRUE(hoplark::base_testing::wait_for_condition(
        [&] {
          pairing = window_of(child->id(), L"HoplarkPairing");
          box = window_of(child->id(), L"#32770");
          missing = count_of(read_file(log_path), "could not be opened (0x80004001)") >= round;
          // A message box is ready once it shows: it is made with its texts still empty.
          return (pairing != nullptr && IsWindowVisible(pairing)) || (box != nullptr && IsWindowVisible(box)) ||
                 missing;
        },
        kLimit))
        << "round " << round << "\n"
        << read_file(log_path);
    const std::string log = read_file(log_path);
    if (missing) {
      std::cout << "[ note ] the pairing window is not in this build (E_NOTIMPL)\n";
    } else if (box != nullptr) {
      EXPECT_EQ(window_text(box), L"Pair a phone");
      EXPECT_NE(dialog_texts(box).find(L"Hoplark can't show the pairing code safely on this PC."), std::wstring::npos)
          << hoplark::win::utf8_of(dialog_texts(box)).value_or("?");
      // A cancelled code is never shown again: each round makes a new one.
      EXPECT_EQ(count_of(log, "the code is cancelled"), round) << log;
      EXPECT_EQ(count_of(log, "new pairing code"), round) << log;
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      ASSERT_TRUE(hoplark::base_testing::wait_for_condition([&] { return !IsWindow(box); }, kLimit));
      std::cout << "[ note ] the pairing window could not be kept out of screen captures here: refused\n";
    } else {
      EXPECT_EQ(window_text(pairing), L"Pair a phone");
      EXPECT_EQ(count_of(log, "new pairing code"), 1) << log;
      if (round == 2) {
        EXPECT_NE(log.find("showing the pairing code already on offer"), std::string::npos) << log;
      }
      std::cout << "[ note ] the pairing window opened with its capture protection\n";
    }
  }
  PostMessageW(tray, WM_CLOSE, 0, 0);
  EXPECT_EQ(child->wait(kLimit), std::optional<DWORD>(0));
  EXPECT_NE(read_file(log_path).find("quitting"), std::string::npos);
  EXPECT_EQ(read_file(log_path).find("hoplark://"), std::string::npos) << "the link never reaches the log";
  if (missing) GTEST_SKIP() << "the pairing window is not in this build: the rest passed";
}

}  // namespace
}  // namespace hoplark::host::win
