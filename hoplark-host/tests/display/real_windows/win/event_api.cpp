#include "real_windows/win/event_api.h"

#include <cwchar>
#include <type_traits>

#include "base/win/handles.h"

namespace hoplark::host::real {

std::optional<EventApi> EventApi::load() {
  HMODULE module = LoadLibraryExW(L"wevtapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return std::nullopt;
  EventApi api;
  bool all = true;
  auto bind = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        reinterpret_cast<void*>(GetProcAddress(module, name)));
    all = all && slot != nullptr;
  };
  bind(api.query, "EvtQuery");
  bind(api.next, "EvtNext");
  bind(api.close, "EvtClose");
  bind(api.open_publisher, "EvtOpenPublisherMetadata");
  bind(api.format, "EvtFormatMessage");
  bind(api.render_context, "EvtCreateRenderContext");
  bind(api.render, "EvtRender");
  if (!all) return std::nullopt;
  return api;
}

std::vector<std::string> application_events_as_xml(const EventApi& api, const std::wstring& select, std::size_t most) {
  std::vector<std::string> found;
  const std::wstring query = L"*[" + select + L"]";
  EVT_HANDLE results =
      api.query(nullptr, L"Application", query.c_str(), EvtQueryChannelPath | EvtQueryReverseDirection);
  if (results == nullptr) return found;
  EVT_HANDLE events[16];
  DWORD returned = 0;
  while (found.size() < most && api.next(results, 16, events, 5000, 0, &returned)) {
    for (DWORD i = 0; i < returned; ++i) {
      // Asked for its size first; the size comes in bytes.
      DWORD used = 0, count = 0;
      api.render(nullptr, events[i], EvtRenderEventXml, 0, nullptr, &used, &count);
      std::wstring xml(used / sizeof(wchar_t) + 1, L'\0');
      if (used > 0 && api.render(nullptr, events[i], EvtRenderEventXml,
                                 static_cast<DWORD>(xml.size() * sizeof(wchar_t)), xml.data(), &used, &count)) {
        xml.resize(std::wcslen(xml.c_str()));
        if (found.size() < most) found.push_back(hoplark::win::utf8_of_lossy(xml));
      }
      api.close(events[i]);
    }
  }
  api.close(results);
  return found;
}

}  // namespace hoplark::host::real
