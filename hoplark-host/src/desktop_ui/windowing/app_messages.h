// Which Windows messages of the app's two hidden windows become events: the
// decisions of the window procedures, kept apart from the calls into Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "windowing/window_events.h"

namespace hoplark::host {

inline constexpr std::uint32_t kWmNull = 0x00;
inline constexpr std::uint32_t kWmClose = 0x10;
inline constexpr std::uint32_t kWmEndSession = 0x16;
inline constexpr std::uint32_t kWmSettingChange = 0x1A;
inline constexpr std::uint32_t kWmNcCreate = 0x81;
inline constexpr std::uint32_t kWmPowerBroadcast = 0x218;
inline constexpr std::uint64_t kPbtPowerStatusChange = 10;
inline constexpr std::uint64_t kPbtResumeAutomatic = 18;
inline constexpr std::uint32_t kNinSelect = 0x400;
inline constexpr std::uint32_t kNinKeySelect = 0x401;
inline constexpr std::uint32_t kWmContextMenu = 0x7B;
inline constexpr std::int64_t kEndSessionCloseApp = 0x1;

// The host window's notice for a message: WM_APP+1 and the two power
// broadcasts that matter; none for everything else.
std::optional<HostNotice> host_window_notice(std::uint32_t message, std::uint64_t wparam);

// What the tray window does with WM_ENDSESSION.
enum class EndSessionStep { Nothing, Quit, RunHook };
EndSessionStep end_session_step(std::uint64_t wparam, std::int64_t lparam);

// The event of a tray-window message other than WM_ENDSESSION, or none.
// `taskbar_created` is the registered "TaskbarCreated" number (0 when it could
// not be registered, which then matches nothing); `setting_text` is the text
// that WM_SETTINGCHANGE's lParam points to, none for a null lParam.
std::optional<AppEvent> tray_window_event(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                                          std::uint32_t taskbar_created,
                                          std::optional<std::u16string_view> setting_text);

}  // namespace hoplark::host
