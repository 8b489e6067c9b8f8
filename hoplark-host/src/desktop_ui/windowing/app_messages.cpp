/*
 * Pure decisions for the procedures of the two hidden windows. A message number and its parameters
 * go in; a host notice, an end-session step or an app event comes out. No Windows call is made, so
 * each mapping can be checked by value.
 */
#include "windowing/app_messages.h"

namespace hoplark::host {

std::optional<HostNotice> host_window_notice(std::uint32_t message, std::uint64_t wparam) {
  if (message == kSecondLaunchMessage) return HostNotice::SecondLaunch;
  // Only a power-status change and an automatic resume count; every other power broadcast gives
  // none.
  if (message == kWmPowerBroadcast && (wparam == kPbtPowerStatusChange || wparam == kPbtResumeAutomatic)) {
    return HostNotice::PowerChanged;
  }
  return std::nullopt;
}

EndSessionStep end_session_step(std::uint64_t wparam, std::int64_t lparam) {
  // A zero wParam means the session is not ending after all.
  if (wparam == 0) return EndSessionStep::Nothing;
  // With the close-app bit set the app only quits; a real session end runs the hook instead.
  if ((lparam & kEndSessionCloseApp) != 0) return EndSessionStep::Quit;
  return EndSessionStep::RunHook;
}

std::optional<AppEvent> tray_window_event(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                                          std::uint32_t taskbar_created,
                                          std::optional<std::u16string_view> setting_text) {
  switch (message) {
    case kWmClose:
      return AppEvent::of(AppEventKind::Quit);
    case kWmSettingChange:
      // Equal to the exact text also means the text was valid UTF-16.
      if (setting_text && *setting_text == u"ImmersiveColorSet") return AppEvent::of(AppEventKind::ThemeChanged);
      return std::nullopt;
    case kStateChangedMessage:
      return AppEvent::of(AppEventKind::StateChanged);
    case kTrayIconMessage: {
      const auto what = static_cast<std::uint32_t>(lparam & 0xFFFF);
      // Only a click, a key select or a context-menu request opens the menu; other icon events,
      // such as hover, give none.
      if (what != kNinSelect && what != kNinKeySelect && what != kWmContextMenu) return std::nullopt;
      // Each half is read as signed 16 bits, so a point on a monitor left of or above the primary
      // stays negative; for example, a low word of 0xFFF6 gives x = -10.
      const auto x = static_cast<std::int16_t>(wparam & 0xFFFF);
      const auto y = static_cast<std::int16_t>((wparam >> 16) & 0xFFFF);
      return AppEvent::tray_menu(x, y);
    }
    default:
      if (taskbar_created != 0 && message == taskbar_created) return AppEvent::of(AppEventKind::TaskbarCreated);
      return std::nullopt;
  }
}

}  // namespace hoplark::host
