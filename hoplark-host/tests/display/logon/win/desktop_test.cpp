// Sessions, desktops, the lock and the brightness worker as Wine answers
// them: every query answers, nothing hangs, and each text is one of ours.
#include <windows.h>

#include <gtest/gtest.h>

#include <iostream>

#include <fmt/format.h>

#include "base_testing/condition.h"
#include "host_testing/store_fakes.h"
#include "input/win/open_input_sink.h"
#include "input/win/win_sink_system.h"
#include "logon/win/desktop.h"

namespace hoplark::host {
namespace {

// True when text begins with at least one of the prefixes, so an empty list gives false. Matching
// only the start lets an error text that goes on with a varying HRESULT after "(0x" still count as
// one of the known forms.
bool starts_with_any(const std::string& text, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

TEST(WineDesktopTest, SessionAndDesktopQueriesAnswer) {
  auto info = win::session_info();
  // On success the session info must agree with the session Windows reports for this process; on
  // failure its text must take one of two known forms.
  if (info) {
    DWORD own = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own));
    EXPECT_EQ(info->own_session, own);
  } else {
    EXPECT_TRUE(starts_with_any(
        info.error(), {"WTSQuerySessionInformationW failed (0x", "WTSQuerySessionInformationW gave no level 1 answer"}))
        << info.error();
  }
  // Printed so the run log shows Wine's answer whichever branch was taken.
  std::cout << "session_info: "
            << (info ? fmt::format("own {} console {} state {} has user {}", info->own_session, info->console_session,
                                   info->state, info->has_user)
                     : info.error())
            << "\n";
  EXPECT_EQ(win::input_desktop_name(), "Default");
  EXPECT_EQ(desktop_kind(win::input_desktop_name()), DesktopKind::Default);
  auto followed = win::follow_input_desktop();
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->name, "Default");
  // A second follow right after the first finds the thread already on Default, so it must report
  // no switch.
  auto again = win::follow_input_desktop();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->switched);

  auto console = win::console_user_sid();
  // The test expects no console logons here; the user's kind and sid are only printed, since they
  // are not checked.
  EXPECT_EQ(console.logons, 0u);
  std::cout << "console user kind " << static_cast<int>(console.user.kind) << " sid " << console.user.sid << "\n";
  EXPECT_FALSE(win::running_as_system());
}

TEST(WineDesktopTest, TheTrackerAnnouncesTheInputDesktopOnce) {
  // The observer stays for the process's life.
  static std::vector<std::string> seen;
  // The lambda captures `seen` by reference, which stays valid after the test returns only because
  // `seen` is static.
  ASSERT_TRUE(win::input_desktop_tracker().set_observer([&](const std::string& name) { seen.push_back(name); }));
  win::input_desktop_tracker().refresh(false);
  ASSERT_TRUE(win::follow_input_desktop());
  // Across both the refresh and the follow, "Default" must be announced exactly once, so neither
  // call may repeat it.
  EXPECT_EQ(seen, std::vector<std::string>{"Default"});
}

TEST(WineDesktopTest, LockingGivesOneOfItsTexts) {
  // Runs the lock once with each value of the follows flag given to WinSinkSystem.
  for (bool follows : {false, true}) {
    win::WinSinkSystem system(follows);
    auto locked = system.lock_workstation();
    if (locked) {
      std::cout << "lock (follows " << follows << "): " << locked->value_or("(nothing logged)") << "\n";
      // A successful lock may log no text; only a text that is present is checked against the
      // known starts.
      if (*locked) {
        EXPECT_TRUE(starts_with_any(**locked,
                                    {"lock: nothing to lock", "lock: LockWorkStation", "lock: as the signed-in user"}));
      }
    } else {
      std::cout << "lock (follows " << follows << "): " << locked.error() << "\n";
      EXPECT_TRUE(starts_with_any(locked.error(), {"LockWorkStation failed (0x", "lock: LockWorkStation failed (0x"}))
          << locked.error();
    }
  }
  // With no handle given, the call answers with the nothing-to-lock text.
  EXPECT_EQ(win::lock_workstation(true, std::optional<HANDLE>{}), "lock: nothing to lock");
}

TEST(WineDesktopTest, ImageNamesOfProcesses) {
  auto own = win::image_name_of_pid(GetCurrentProcessId());
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->ends_with(".exe")) << *own;
  // The dereference needs the lookup of this process's own id to succeed; a backslash marks a full
  // path rather than a bare image name.
  EXPECT_EQ(win::image_path_of_pid(GetCurrentProcessId())->find('\\') != std::string::npos, true);

  // No process has this id (ids are multiples of 4). Wine keeps an exited
  // process's id readable for a while, so that case is not asked here.
  EXPECT_EQ(win::image_name_of_pid(0xFFFFFFF1), std::nullopt);
  EXPECT_EQ(win::image_path_of_pid(0xFFFFFFF1), std::nullopt);
}

TEST(WineDesktopTest, TheBrightnessWorkerReportsWinesAnswer) {
  host_testing::LogLines log;
  auto opened = open_input_sink_following_input_desktop(log.sink());
  ASSERT_TRUE(opened);
  std::vector<std::string> lines;
  // Each poll moves the newly taken log lines into `lines` and keeps every earlier one, so a
  // brightness line from a previous poll is not lost.
  auto said = [&] {
    for (auto& l : log.take()) lines.push_back(l);
    for (auto& l : lines) {
      if (l.starts_with("brightness")) return true;
    }
    return false;
  };
  ASSERT_TRUE(hoplark::base_testing::wait_for_condition(said, std::chrono::seconds(60)));
  std::string line;
  // Each brightness line overwrites the last, so the latest one is compared.
  for (auto& l : lines) {
    if (l.starts_with("brightness")) line = l;
  }
  std::cout << line << "\n";
  auto state = (*opened)->brightness_state();
  // Each known text form maps to one panel state; any other line must be the built-in-panel form
  // with the state Ready.
  if (line.starts_with("brightness: none that Windows can set (")) {
    EXPECT_EQ(state, PanelState::Unsupported);
  } else if (line.starts_with("brightness not known yet: ")) {
    EXPECT_EQ(state, PanelState::Unknown);
  } else {
    EXPECT_TRUE(line.starts_with("brightness: the built-in panel is at ")) << line;
    EXPECT_EQ(state, PanelState::Ready);
  }
  EXPECT_NE((*opened)->lock_state(), LockState::Unknown);
}

}  // namespace
}  // namespace hoplark::host
