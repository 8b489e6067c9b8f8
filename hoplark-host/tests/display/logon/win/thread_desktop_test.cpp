// A thread that follows the input desktop: the handles it opened are closed
// when it ends, and the focused-element probe leaves it free to move to
// another desktop (a thread that owns a window or a hook cannot).
#include <windows.h>

#include <objbase.h>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "input/win/win_sink_system.h"
#include "logon/win/desktop.h"

namespace hoplark::host {
namespace {

// A desktop of this test's own in the process's window station.
class OwnDesktop {
 public:
  explicit OwnDesktop(const wchar_t* name)
      : desktop_(CreateDesktopW(name, nullptr, nullptr, 0, GENERIC_ALL, nullptr)) {}
  ~OwnDesktop() {
    if (desktop_ != nullptr) CloseDesktop(desktop_);
  }
  OwnDesktop(const OwnDesktop&) = delete;
  OwnDesktop& operator=(const OwnDesktop&) = delete;
  HDESK get() const { return desktop_; }

 private:
  HDESK desktop_;
};

HDESK current_desktop() {
  return GetThreadDesktop(GetCurrentThreadId());
}

std::optional<std::string> current_desktop_name() {
  return win::desktop_name(current_desktop());
}

// Runs `body` on a thread of its own and waits for that thread to end.
void on_own_thread(const std::function<void()>& body) {
  std::thread thread(body);
  thread.join();
}

int windows_of_this_thread() {
  int count = 0;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND, LPARAM counter) -> BOOL {
        ++*reinterpret_cast<int*>(counter);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count;
}

// A handle of the thread's own to one of the test's desktops. Wine closes
// the handle a thread is on when the thread dies (Windows does not), so each
// thread opens its own and leaves it before closing it.
HDESK open_desktop(const wchar_t* name) {
  return OpenDesktopW(name, 0, FALSE, GENERIC_ALL);
}

TEST(ThreadDesktopTest, TheDesktopsAThreadFollowedAreClosed) {
  OwnDesktop first(L"hoplark-test-first");
  OwnDesktop second(L"hoplark-test-second");
  ASSERT_NE(first.get(), nullptr);
  ASSERT_NE(second.get(), nullptr);
  on_own_thread([&] {
    const HDESK process = current_desktop();
    const HDESK away = open_desktop(L"hoplark-test-first");
    const HDESK further = open_desktop(L"hoplark-test-second");
    ASSERT_NE(away, nullptr);
    ASSERT_NE(further, nullptr);
    // Under Wine the input desktop is always Default: the thread is moved
    // away first so that each follow really switches.
    ASSERT_TRUE(SetThreadDesktop(away));
    auto moved = win::follow_input_desktop();
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_TRUE(moved->switched);
    const HDESK followed = current_desktop();

    ASSERT_TRUE(SetThreadDesktop(further));
    auto again = win::follow_input_desktop();
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(again->switched);
    const HDESK followed_again = current_desktop();
    EXPECT_EQ(current_desktop_name(), "Default");
    // The thread left the first handle, so it was closed; an open one would
    // still tell its name.
    EXPECT_EQ(win::desktop_name(followed), std::nullopt);

    // What the thread's end does: the handle it is on can be closed only
    // once the thread has gone back to where it was before its first move.
    EXPECT_TRUE(win::release_thread_desktop());
    EXPECT_EQ(current_desktop(), away);
    EXPECT_EQ(win::desktop_name(followed_again), std::nullopt);
    // Nothing is left for the thread's end.
    EXPECT_TRUE(win::release_thread_desktop());

    ASSERT_TRUE(SetThreadDesktop(process));
    EXPECT_TRUE(CloseDesktop(away));
    EXPECT_TRUE(CloseDesktop(further));
  });
}

TEST(ThreadDesktopTest, AThreadThatNeverMovedKeepsNoHandle) {
  std::optional<HDESK> before;
  on_own_thread([&] {
    before = current_desktop();
    auto stayed = win::follow_input_desktop();
    ASSERT_TRUE(stayed) << stayed.error();
    EXPECT_FALSE(stayed->switched);
    EXPECT_EQ(current_desktop(), *before);
    EXPECT_TRUE(win::release_thread_desktop());
    EXPECT_EQ(current_desktop(), *before);
  });
  // The process's own desktop stays open for every other thread.
  ASSERT_TRUE(before);
  EXPECT_EQ(win::desktop_name(*before), "Default");
}

// The rule the probe must not break, shown on this Wine: a thread with a
// window cannot change desktops. When Wine does not enforce it, the test
// below still checks the sequence but cannot tell a probe that breaks it.
bool wine_refuses_a_thread_with_a_window(const wchar_t* other) {
  bool refused = false;
  on_own_thread([&] {
    const HDESK process = current_desktop();
    const HDESK away = open_desktop(other);
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (away == nullptr || window == nullptr) return;
    refused = !SetThreadDesktop(away);
    DestroyWindow(window);
    if (!refused) SetThreadDesktop(process);
    CloseDesktop(away);
  });
  return refused;
}

TEST(ThreadDesktopTest, AfterTheFocusProbeTheThreadStillFollowsADesktopSwitch) {
  OwnDesktop other(L"hoplark-test-other");
  ASSERT_NE(other.get(), nullptr);
  const bool enforced = wine_refuses_a_thread_with_a_window(L"hoplark-test-other");
  std::cout << "a thread with a window may " << (enforced ? "not" : "still") << " change desktops here\n";

  struct Case {
    const char* what;
    // How the thread's COM stands before the probe: none, or CoInitializeEx's flags.
    std::optional<DWORD> apartment;
  };
  const Case cases[] = {
      {"no apartment", std::nullopt},
      {"a multithreaded apartment", COINIT_MULTITHREADED},
  };
  for (const auto& c : cases) {
    on_own_thread([&] {
      SCOPED_TRACE(c.what);
      const HDESK process = current_desktop();
      const HDESK away = open_desktop(L"hoplark-test-other");
      ASSERT_NE(away, nullptr);
      const bool com = c.apartment && SUCCEEDED(CoInitializeEx(nullptr, *c.apartment));
      auto followed = win::follow_input_desktop();
      ASSERT_TRUE(followed) << followed.error();
      const HDESK input = current_desktop();
      (void)win::focused_element();
      EXPECT_EQ(windows_of_this_thread(), 0);
      EXPECT_EQ(current_desktop(), input);
      // The unlock moves the input to another desktop: the thread must go along.
      EXPECT_TRUE(SetThreadDesktop(away)) << GetLastError();
      auto back = win::follow_input_desktop();
      ASSERT_TRUE(back) << back.error();
      EXPECT_TRUE(back->switched);
      EXPECT_EQ(current_desktop_name(), "Default");
      if (com) CoUninitialize();
      EXPECT_TRUE(win::release_thread_desktop());
      ASSERT_TRUE(SetThreadDesktop(process));
      EXPECT_TRUE(CloseDesktop(away));
    });
  }
}

}  // namespace
}  // namespace hoplark::host
