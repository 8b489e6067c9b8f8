// Event Viewer shows the service's events with their texts: the product
// writes an error and a warning under the source "Hoplark", and the event
// log API that Event Viewer uses formats them back through the source's
// message file (Hoplark.exe's message table). The source is the installed
// one, or, on a PC without Hoplark, registered for the check the way the
// installer registers it, with Hoplark.exe beside this program.
#include <windows.h>

#include <winevt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/win/handles.h"
#include "real_windows/win/event_api.h"
#include "real_windows/win/real_windows.h"
#include "service/win/service_events.h"

namespace hoplark::host::real {
namespace {

constexpr const wchar_t* kSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Hoplark";

// The source registered for the check and removed after it; nothing when
// the installed one is used.
class CheckSource {
 public:
  static std::optional<std::string> register_beside_this_program(std::optional<CheckSource>& out) {
    HKEY key = nullptr;
    if (LSTATUS s =
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
        s != ERROR_SUCCESS)
      return fmt::format("the event source could not be registered ({})", s);
    out.emplace();
    const std::wstring file = (program_folder() / L"Hoplark.exe").wstring();
    const DWORD types = 7;
    LSTATUS a = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                               static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    LSTATUS b =
        RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    RegCloseKey(key);
    if (a != ERROR_SUCCESS || b != ERROR_SUCCESS) return "the event source's values could not be written";
    return std::nullopt;
  }
  ~CheckSource() { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey); }
};

bool source_registered() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

struct ShownEvent {
  std::uint16_t id = 0;
  std::uint8_t level = 0;
  std::string text;  // as Event Viewer shows it, or why it cannot
};

std::string format_error(DWORD code) {
  return fmt::format("no text: EvtFormatMessage failed ({}{})", code,
                     code == 15027 ? ", the message file has no text for this id" : "");
}

// The newest events of the source, with their formatted texts.
std::vector<ShownEvent> newest_events(const EventApi& api, std::size_t most) {
  std::vector<ShownEvent> shown;
  EVT_HANDLE results = api.query(nullptr, L"Application", L"*[System[Provider[@Name='Hoplark']]]",
                                 EvtQueryChannelPath | EvtQueryReverseDirection);
  if (results == nullptr) return shown;
  EVT_HANDLE publisher = api.open_publisher(nullptr, L"Hoplark", nullptr, 0, 0);
  EVT_HANDLE system = api.render_context(0, nullptr, EvtRenderContextSystem);
  EVT_HANDLE events[16];
  DWORD returned = 0;
  while (shown.size() < most && api.next(results, 16, events, 5000, 0, &returned)) {
    for (DWORD i = 0; i < returned; ++i) {
      ShownEvent event;
      // The system values, their strings after them: asked for their size first.
      DWORD used = 0, count = 0;
      if (system != nullptr) api.render(system, events[i], EvtRenderEventValues, 0, nullptr, &used, &count);
      std::vector<EVT_VARIANT> values(used / sizeof(EVT_VARIANT) + 1);
      if (used > 0 &&
          api.render(system, events[i], EvtRenderEventValues, static_cast<DWORD>(values.size() * sizeof(EVT_VARIANT)),
                     values.data(), &used, &count) &&
          count > EvtSystemLevel && count > EvtSystemEventID) {
        event.id = values[EvtSystemEventID].UInt16Val;
        event.level = values[EvtSystemLevel].ByteVal;
      }
      std::wstring text(4096, L'\0');
      DWORD length = 0;
      if (publisher == nullptr) {
        event.text = "no text: the source's publisher data could not be opened";
      } else if (api.format(publisher, events[i], 0, 0, nullptr, EvtFormatMessageEvent, static_cast<DWORD>(text.size()),
                            text.data(), &length)) {
        text.resize(length > 0 ? length - 1 : 0);
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
        event.text = hoplark::win::utf8_of_lossy(text);
      } else {
        event.text = format_error(GetLastError());
      }
      shown.push_back(std::move(event));
      api.close(events[i]);
    }
  }
  if (system != nullptr) api.close(system);
  if (publisher != nullptr) api.close(publisher);
  api.close(results);
  return shown;
}

TEST(RealEventLogTest, EventViewerShowsTheTextsOfTheServicesEvents) {
  HOPLARK_SKIP_UNDER_WINE("no event log: Wine's ReportEventW only traces the event");
  auto api = EventApi::load();
  ASSERT_TRUE(api) << "wevtapi.dll lacks the event log API";
  std::optional<CheckSource> registered;
  if (source_registered()) {
    std::printf("  the installed event source \"Hoplark\" is used\n");
  } else {
    if (!running_elevated())
      GTEST_SKIP() << "not elevated: the event source can only be registered by an administrator";
    ASSERT_TRUE(std::filesystem::exists(program_folder() / L"Hoplark.exe"))
        << "Hoplark.exe must lie beside this program";
    auto failed = CheckSource::register_beside_this_program(registered);
    ASSERT_FALSE(failed) << *failed;
  }
  // Texts no earlier run wrote.
  const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
  const std::string error = fmt::format("Hoplark check {}: an error with a \u00e9 and 100% of its text", stamp);
  const std::string warning = fmt::format("Hoplark check {}: a warning", stamp);
  ASSERT_TRUE(win::report_event(win::EventKind::Error, error));
  ASSERT_TRUE(win::report_event(win::EventKind::Warning, warning));

  const auto events = newest_events(*api, 50);
  const ShownEvent* shown_error = nullptr;
  const ShownEvent* shown_warning = nullptr;
  for (const auto& event : events) {
    if (event.text == error) shown_error = &event;
    if (event.text == warning) shown_warning = &event;
  }
  if (shown_error == nullptr || shown_warning == nullptr) {
    for (std::size_t i = 0; i < events.size() && i < 4; ++i)
      std::printf("  newest event %zu: id %u: %s\n", i, events[i].id, events[i].text.c_str());
  }
  ASSERT_NE(shown_error, nullptr) << "the error is not shown with its text";
  ASSERT_NE(shown_warning, nullptr) << "the warning is not shown with its text";
  EXPECT_EQ(shown_error->id, 1u);
  EXPECT_EQ(shown_error->level, 2u);  // Error
  EXPECT_EQ(shown_warning->id, 2u);
  EXPECT_EQ(shown_warning->level, 3u);  // Warning
}

}  // namespace
}  // namespace hoplark::host::real
