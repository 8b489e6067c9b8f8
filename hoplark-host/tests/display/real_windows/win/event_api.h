// The event log API that Event Viewer uses (wevtapi.dll), for the checks
// that read back what a run left in the Windows event log: the service's
// own events, and Error Reporting's Application Error event after a crash.
#pragma once

#include <windows.h>

#include <winevt.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hoplark::host::real {

// wevtapi.dll from the system folder: it is no KnownDLL.
struct EventApi {
  decltype(&::EvtQuery) query = nullptr;
  decltype(&::EvtNext) next = nullptr;
  decltype(&::EvtClose) close = nullptr;
  decltype(&::EvtOpenPublisherMetadata) open_publisher = nullptr;
  decltype(&::EvtFormatMessage) format = nullptr;
  decltype(&::EvtCreateRenderContext) render_context = nullptr;
  decltype(&::EvtRender) render = nullptr;

  static std::optional<EventApi> load();
};

// The XML of each event of the Application log that the XPath filter
// `select` (what goes inside "*[...]") picks, newest first, at most `most`.
// The XML is language-neutral: the event's values, not its message text.
std::vector<std::string> application_events_as_xml(const EventApi& api, const std::wstring& select, std::size_t most);

}  // namespace hoplark::host::real
