/*
 * Tests the pure functions that turn window messages into application events, host notices and
 * end-session steps, so no real window is needed. tray_window_event receives the message, both
 * parameters, the registered taskbar-restart message number and any setting-change text already
 * decoded to UTF-16.
 */
#include "windowing/app_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace hoplark::host {
namespace {

using Kind = AppEventKind;
// tray_window_event takes the taskbar-restart number as an argument, so the test picks this value
// and passes it in every call.
constexpr std::uint32_t kTaskbarCreated = 0xC123;

// Packs x into the low 16 bits and y into the next 16 bits as unsigned words. For example,
// point(-30, -2) puts 0xFFE2 in the low word and 0xFFFE above it, and the mapping must turn these
// back into negative coordinates.
std::uint64_t point(std::int16_t x, std::int16_t y) {
  return static_cast<std::uint16_t>(x) | (static_cast<std::uint64_t>(static_cast<std::uint16_t>(y)) << 16);
}

TEST(TrayWindowEvent, MessagesTheTrayWindowTurnsIntoEvents) {
  struct Case {
    const char* what;
    std::uint32_t message;
    std::uint64_t wparam;
    std::int64_t lparam;
    std::optional<std::u16string> text;
    std::optional<AppEvent> event;
  };
  // The second unit makes the text invalid UTF-16, as the case label says, and such text gives no
  // event.
  const std::u16string unpaired{u'I', static_cast<char16_t>(0xD800)};
  // The theme text must match exactly and in the same case. For tray-icon messages, the event is
  // chosen by the low word of lparam (the key-select case sets a high bit and still maps), and the
  // coordinates come from wparam.
  const Case cases[] = {
      {"close", kWmClose, 0, 0, {}, AppEvent::of(Kind::Quit)},
      {"state changed", kStateChangedMessage, 0, 0, {}, AppEvent::of(Kind::StateChanged)},
      {"taskbar restarted", kTaskbarCreated, 0, 0, {}, AppEvent::of(Kind::TaskbarCreated)},
      {"theme", kWmSettingChange, 0, 1, u"ImmersiveColorSet", AppEvent::of(Kind::ThemeChanged)},
      {"theme in other case", kWmSettingChange, 0, 1, u"immersivecolorset", std::nullopt},
      {"theme with more", kWmSettingChange, 0, 1, u"ImmersiveColorSet2", std::nullopt},
      {"setting without text", kWmSettingChange, 0, 0, std::nullopt, std::nullopt},
      {"setting not UTF-16", kWmSettingChange, 0, 1, unpaired, std::nullopt},
      {"icon select", kTrayIconMessage, point(100, 200), kNinSelect, {}, AppEvent::tray_menu(100, 200)},
      {"icon key select", kTrayIconMessage, point(3, 4), kNinKeySelect | (1 << 16), {}, AppEvent::tray_menu(3, 4)},
      {"context menu left of and above the primary screen",
       kTrayIconMessage,
       point(-30, -2),
       kWmContextMenu,
       {},
       AppEvent::tray_menu(-30, -2)},
      {"balloon shown", kTrayIconMessage, point(1, 1), 0x402, {}, std::nullopt},
      {"mouse move", kTrayIconMessage, point(1, 1), 0x200, {}, std::nullopt},
      {"left button up", kTrayIconMessage, point(1, 1), 0x202, {}, std::nullopt},
      {"unrelated", 0x0F, 0, 0, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::u16string_view> text;
    // Copies the owned string into the view the function expects; an absent text stays absent.
    if (c.text) text = *c.text;
    EXPECT_EQ(tray_window_event(c.message, c.wparam, c.lparam, kTaskbarCreated, text), c.event) << c.what;
  }
}

TEST(TrayWindowEvent, AnUnregisteredTaskbarMessageMatchesNothing) {
  // RegisterWindowMessageW gives 0 on failure; 0 is WM_NULL, which the loop's
  // own waker posts: mapping it would make an endless stream of events.
  EXPECT_EQ(tray_window_event(kWmNull, 0, 0, 0, std::nullopt), std::nullopt);
}

TEST(HostWindowNotice, SecondLaunchAndTwoPowerEventsOnly) {
  EXPECT_EQ(host_window_notice(kSecondLaunchMessage, 0), HostNotice::SecondLaunch);
  EXPECT_EQ(host_window_notice(kWmPowerBroadcast, 10), HostNotice::PowerChanged);
  EXPECT_EQ(host_window_notice(kWmPowerBroadcast, 18), HostNotice::PowerChanged);
  // Only power-broadcast values 10 and 18 count. Other values, like the three here, and unrelated
  // messages give no notice.
  for (std::uint64_t other : {4, 7, 0x8013}) EXPECT_EQ(host_window_notice(kWmPowerBroadcast, other), std::nullopt);
  EXPECT_EQ(host_window_notice(kStateChangedMessage, 0), std::nullopt);
}

TEST(EndSession, QuitOnlyWhenClosingTheAppAndTheHookWhenTheSessionEnds) {
  // A first parameter of 0 does nothing. Otherwise the close-app flag means Quit, and any other
  // second parameter, including 0 and the logoff bit, runs the hook.
  EXPECT_EQ(end_session_step(0, kEndSessionCloseApp), EndSessionStep::Nothing);
  EXPECT_EQ(end_session_step(1, kEndSessionCloseApp), EndSessionStep::Quit);
  EXPECT_EQ(end_session_step(1, 0), EndSessionStep::RunHook);
  constexpr std::int64_t kLogoff = 0x80000000;
  EXPECT_EQ(end_session_step(1, kLogoff), EndSessionStep::RunHook);
}

}  // namespace
}  // namespace hoplark::host
