/*
 * Checks the pure helpers that classify desktops, session lock state, lock and logon apps and
 * keyboard layouts, the fallback order of workstation locking, and the InputDesktopTracker that
 * reads the input desktop's name and reports changes to one observer. Most tests are tables of
 * inputs with expected answers, each printed on failure. The locking test records which lock
 * routines ran through a shared calls vector. The tracker tests feed scripted names through a
 * reader lambda and collect what the observer is told.
 */
#include "sessions/sessions.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <thread>

namespace hoplark::host {
namespace {

// Names match Default or Winlogon whatever their case, but only as whole strings: a trailing
// space, an empty name or no name at all gives Other.
TEST(SessionsTest, DesktopKindsByName) {
  struct Case {
    std::optional<std::string> name;
    DesktopKind kind;
  };
  for (const auto& c : std::vector<Case>{{"Default", DesktopKind::Default},
                                         {"default", DesktopKind::Default},
                                         {"WinLogon", DesktopKind::Winlogon},
                                         {"winlogon", DesktopKind::Winlogon},
                                         {"Screen-saver", DesktopKind::Other},
                                         {"Default ", DesktopKind::Other},
                                         {"", DesktopKind::Other},
                                         {std::nullopt, DesktopKind::Other}}) {
    // On failure the case's name is printed, with (none) shown for a missing one.
    EXPECT_EQ(desktop_kind(c.name), c.kind) << c.name.value_or("(none)");
  }
}

// Only flag values 0 and 1 are known: 0 reads as Locked, 1 as Unlocked, and anything else, such as
// -1 or 2, as Unknown.
TEST(SessionsTest, LockStateOfTheSessionFlags) {
  EXPECT_EQ(lock_state_of_session_flags(0), LockState::Locked);
  EXPECT_EQ(lock_state_of_session_flags(1), LockState::Unlocked);
  EXPECT_EQ(lock_state_of_session_flags(-1), LockState::Unknown);
  EXPECT_EQ(lock_state_of_session_flags(2), LockState::Unknown);
}

TEST(SessionsTest, OnlyTheActiveConsoleSessionWithAUserReadsLocked) {
  // The baseline meets every condition for Locked: the first two fields are both 3, the state is
  // active, the flags say locked and a user is signed in.
  const SessionInfo locked{3, 3, kSessionStateActive, LockState::Locked, true};
  struct Case {
    const char* what;
    SessionInfo info;
    LockState expected;
  };
  // Copies the baseline and applies one change, so each case breaks exactly one condition.
  auto with = [&](auto change) {
    auto info = locked;
    change(info);
    return info;
  };
  // Breaking any single condition yields Unlocked, never Unknown; even unknown flags on an
  // otherwise qualifying console session read as Unlocked.
  const std::vector<Case> cases = {
      {"locked", locked, LockState::Locked},
      {"unlocked", with([](SessionInfo& i) { i.lock = LockState::Unlocked; }), LockState::Unlocked},
      {"unknown flags", with([](SessionInfo& i) { i.lock = LockState::Unknown; }), LockState::Unlocked},
      {"not the console", with([](SessionInfo& i) { i.console_session = 1; }), LockState::Unlocked},
      {"no console", with([](SessionInfo& i) { i.console_session = kNoConsoleSession; }), LockState::Unlocked},
      {"disconnected", with([](SessionInfo& i) { i.state = 4; }), LockState::Unlocked},
      {"nobody signed in", with([](SessionInfo& i) { i.has_user = false; }), LockState::Unlocked},
  };
  for (const auto& c : cases) EXPECT_EQ(session_lock_state(c.info), c.expected) << c.what;
}

// Equality looks at the user and the session only; the logon count is ignored, so 0 and 7 logons
// still compare equal.
TEST(SessionsTest, ConsoleSessionsCompareBySessionAndUserOnly) {
  ConsoleSession a{ConsoleUser::signed_in("S-1-5-21-1-2-3-1001"), 1, 0};
  auto b = a;
  b.logons = 7;
  EXPECT_EQ(a, b);
  b.user = ConsoleUser::signed_in("S-1-5-21-1-2-3-1002");
  EXPECT_NE(a, b);
  b = a;
  b.session = 2;
  EXPECT_NE(a, b);
  // A missing session differs from session 1.
  b.session = std::nullopt;
  EXPECT_NE(a, b);
  // Two entries with no session and an unreadable user are equal whatever their logon counts, but
  // unreadable and nobody count as different users.
  ConsoleSession none_a{ConsoleUser::unreadable(), std::nullopt, 1};
  ConsoleSession none_b{ConsoleUser::unreadable(), std::nullopt, 2};
  EXPECT_EQ(none_a, none_b);
  none_b.user = ConsoleUser::nobody();
  EXPECT_NE(none_a, none_b);
  // Texts compare byte for byte.
  EXPECT_NE(ConsoleUser::signed_in("S-1-5-21-1"), ConsoleUser::signed_in("s-1-5-21-1"));
}

// Matching ignores case but needs the whole name: a trailing space, a shortened extension, a
// different app or a missing name all fail.
TEST(SessionsTest, LockAndLogonAppNames) {
  struct Case {
    std::optional<std::string> name;
    std::string_view app;
    bool matches;
  };
  for (const auto& c : std::vector<Case>{{"LockApp.exe", "LockApp.exe", true},
                                         {"LOCKAPP.EXE", "LockApp.exe", true},
                                         {"logonui.exe", "LogonUI.exe", true},
                                         {"LockApp.exe ", "LockApp.exe", false},
                                         {"LockApp.ex", "LockApp.exe", false},
                                         {"LogonUI.exe", "LockApp.exe", false},
                                         {std::nullopt, "LockApp.exe", false}}) {
    EXPECT_EQ(is_lock_or_logon_app(c.name, c.app), c.matches) << c.name.value_or("(none)");
  }
}

// image_file_name keeps what follows the last backslash, and a path ending in a backslash has no
// file name.
TEST(SessionsTest, SystemAppsAreKnownByTheirWholePath) {
  const std::string logon_ui = "C:\\Windows\\system32\\LogonUI.exe";
  EXPECT_EQ(image_file_name(logon_ui), "LogonUI.exe");
  EXPECT_EQ(image_file_name("LogonUI.exe"), "LogonUI.exe");
  EXPECT_EQ(image_file_name("C:\\Windows\\"), std::nullopt);
  // An image counts as the system app when its whole path equals the expected path, ignoring case,
  // and the expected path's file name is the app asked about; another drive, a doubled extension,
  // a missing path on either side or a different app name all fail.
  EXPECT_TRUE(is_system_app_image("C:\\WINDOWS\\System32\\logonui.exe", logon_ui, "LogonUI.exe"));
  EXPECT_FALSE(is_system_app_image("D:\\Windows\\system32\\LogonUI.exe", logon_ui, "LogonUI.exe"));
  EXPECT_FALSE(is_system_app_image("C:\\Windows\\system32\\LogonUI.exe.exe", logon_ui, "LogonUI.exe"));
  EXPECT_FALSE(is_system_app_image(logon_ui, std::nullopt, "LogonUI.exe"));
  EXPECT_FALSE(is_system_app_image(std::nullopt, logon_ui, "LogonUI.exe"));
  EXPECT_FALSE(is_system_app_image(logon_ui, logon_ui, "LockApp.exe"));
}

// The answer is absent off the Winlogon desktop, when no layout was read, and for 0x04070407. On
// Winlogon, compared without case, it follows the caps flag in each listed case, including
// 0x04090407 and a value whose upper 32 bits are all set.
TEST(SessionsTest, TheUsLayoutOnTheSignInDesktop) {
  struct Case {
    std::string desktop;
    std::optional<std::uint64_t> layout;
    bool caps;
    std::optional<bool> answer;
  };
  for (const auto& c : std::vector<Case>{{"Winlogon", 0x04090409, false, false},
                                         {"winlogon", 0x04090409, true, true},
                                         {"Winlogon", 0x04090407, false, false},
                                         {"Winlogon", 0x04070407, false, std::nullopt},
                                         {"Winlogon", 0xFFFFFFFF04090409, false, false},
                                         {"Winlogon", std::nullopt, false, std::nullopt},
                                         {"Default", 0x04090409, false, std::nullopt},
                                         {"", 0x04090409, false, std::nullopt}}) {
    EXPECT_EQ(is_winlogon_with_us_layout(c.desktop, c.layout, c.caps), c.answer)
        << c.desktop << " " << c.layout.value_or(0);
  }
}

// The lock routine always runs first, and the user fallback runs only when it fails; calls records
// which ran and in what order.
TEST(SessionsTest, LockingTriesLockWorkStationThenTheUser) {
  std::vector<std::string> calls;
  auto lock_ok = [&]() -> std::expected<void, std::string> {
    calls.emplace_back("LockWorkStation");
    return {};
  };
  auto lock_fails = [&]() -> std::expected<void, std::string> {
    calls.emplace_back("LockWorkStation");
    return std::unexpected(std::string("LockWorkStation failed (0x80070005)"));
  };
  LockCall user_ok = [&]() -> std::expected<void, std::string> {
    calls.emplace_back("as user");
    return {};
  };
  LockCall user_fails = [&]() -> std::expected<void, std::string> {
    calls.emplace_back("as user");
    return std::unexpected(std::string("CreateProcessAsUserW failed (0x80070002)"));
  };
  using Token = std::expected<std::optional<LockCall>, std::string>;
  struct Case {
    bool nobody;
    Token token;
    bool lock_works;
    std::expected<std::string, std::string> answer;
    std::vector<std::string> calls;
  };
  // When nobody is signed in nothing runs at all, even if LockWorkStation would work. After a
  // failure, the message joins the LockWorkStation error and the user-side error after ", and as
  // the signed-in user: ", and a missing token reads "nobody is signed in".
  const std::vector<Case> cases = {
      {true, Token(std::nullopt), true, "lock: nothing to lock", {}},
      {true, Token(user_ok), false, "lock: nothing to lock", {}},
      {false, Token(user_ok), true, "lock: LockWorkStation", {"LockWorkStation"}},
      {false, Token(user_ok), false, "lock: as the signed-in user", {"LockWorkStation", "as user"}},
      {false,
       Token(user_fails),
       false,
       std::unexpected(std::string("lock: LockWorkStation failed (0x80070005), and as the signed-in user: "
                                   "CreateProcessAsUserW failed (0x80070002)")),
       {"LockWorkStation", "as user"}},
      {false,
       Token(std::nullopt),
       false,
       std::unexpected(
           std::string("lock: LockWorkStation failed (0x80070005), and as the signed-in user: nobody is signed in")),
       {"LockWorkStation"}},
      {false,
       Token(std::unexpected(std::string("WTSQueryUserToken failed (0x80070005)"))),
       false,
       std::unexpected(std::string("lock: LockWorkStation failed (0x80070005), and as the signed-in user: "
                                   "WTSQueryUserToken failed (0x80070005)")),
       {"LockWorkStation"}},
  };
  for (const auto& c : cases) {
    // Cleared per case so each expected call list sees only that case's calls.
    calls.clear();
    LockCall lock = c.lock_works ? LockCall(lock_ok) : LockCall(lock_fails);
    EXPECT_EQ(lock_workstation_with(c.nobody, c.token, lock), c.answer);
    EXPECT_EQ(calls, c.calls);
  }
}

// Serves the scripted names in order through the tracker's reader, answering nullopt once they run
// out, and collects every announced name.
class TrackerTest : public ::testing::Test {
 protected:
  std::deque<std::optional<std::string>> names;  // what each read answers
  std::vector<std::string> announced;
  InputDesktopTracker tracker{[this]() -> std::optional<std::string> {
    if (names.empty()) return std::nullopt;
    auto n = names.front();
    names.pop_front();
    return n;
  }};
  void observe() {
    ASSERT_TRUE(tracker.set_observer([this](const std::string& name) { announced.push_back(name); }));
  }
};

TEST_F(TrackerTest, DoesNothingWithoutAnObserver) {
  names = {"Default"};
  tracker.refresh(true);
  EXPECT_EQ(names.size(), 1u);  // not even read
  observe();
  tracker.refresh(false);
  EXPECT_EQ(announced, std::vector<std::string>{"Default"});
  // A second observer is refused and the first stays; the FAIL inside the refused lambda would
  // trip if it were ever called.
  EXPECT_FALSE(tracker.set_observer([](const std::string&) { FAIL(); }));
}

TEST_F(TrackerTest, AnnouncesEachDesktopOnce) {
  observe();
  // Changes are case-sensitive, so Winlogon and winlogon are both announced, while a repeat of the
  // current name is not, whatever flag refresh gets.
  names = {"Default", "Default", "Winlogon", "Winlogon", "winlogon", "Default"};
  for (int i = 0; i < 6; ++i) tracker.refresh(i % 2 == 0);
  EXPECT_EQ(announced, (std::vector<std::string>{"Default", "Winlogon", "winlogon", "Default"}));
}

TEST_F(TrackerTest, AnUnreadableNameIsAnnouncedOnlyAfterASwitch) {
  observe();
  names = {"Default", std::nullopt, std::nullopt, std::nullopt, "Default"};
  tracker.refresh(false);
  tracker.refresh(false);
  EXPECT_EQ(announced, std::vector<std::string>{"Default"});
  tracker.refresh(true);
  tracker.refresh(true);
  tracker.refresh(false);
  EXPECT_EQ(announced, (std::vector<std::string>{"Default", "\\unknown", "Default"}));
}

// Four threads make 200 refreshes in all; the first 100 reads return Default and the rest
// Winlogon, and each name must be announced exactly once, in that order.
TEST(TrackerThreadsTest, ConcurrentRefreshesAnnounceEachChangeOnceInOrder) {
  std::mutex mu;
  int reads = 0;
  std::vector<std::string> announced;
  InputDesktopTracker tracker([&]() -> std::optional<std::string> {
    std::lock_guard lock(mu);
    // The counter is guarded because several threads call the reader at once.
    return ++reads <= 100 ? "Default" : "Winlogon";
  });
  tracker.set_observer([&](const std::string& name) { announced.push_back(name); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) tracker.refresh(true);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(announced, (std::vector<std::string>{"Default", "Winlogon"}));
}

}  // namespace
}  // namespace hoplark::host
