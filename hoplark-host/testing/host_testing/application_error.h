// What Windows Error Reporting's Application Error event (event 1000 of the
// Application log) says of a fault, read from the event's XML: the real-Windows
// kit's crash checks find the probe's own event by these values.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace hoplark::host::host_testing {

// The values that name a fault: the process's id and creation time (a
// FILETIME's count of 100 ns), which no other process shares, and the
// exception code.
struct FaultReport {
  std::uint64_t fault_code = 0;
  std::uint64_t process_id = 0;
  std::uint64_t process_created = 0;

  bool operator==(const FaultReport&) const = default;
};

namespace application_error_detail {

// One <Data> item of the event's EventData: its Name attribute, when it has
// one, and its text.
struct DataItem {
  std::optional<std::string_view> name;
  std::string_view text;
};

// The EventData's items in order; none when the XML holds no EventData or
// an item is cut short.
inline std::optional<std::vector<DataItem>> data_items(std::string_view xml) {
  const auto open = xml.find("<EventData");
  const auto close = xml.find("</EventData>");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  std::string_view rest = xml.substr(open + 10, close - open - 10);
  std::vector<DataItem> items;
  for (auto at = rest.find("<Data"); at != std::string_view::npos; at = rest.find("<Data")) {
    rest.remove_prefix(at + 5);
    // Another element whose name starts alike (<DataItem>) is no item.
    if (rest.empty() || (rest.front() != '>' && rest.front() != ' ' && rest.front() != '/')) continue;
    const auto tag_end = rest.find('>');
    if (tag_end == std::string_view::npos) return std::nullopt;
    std::string_view tag = rest.substr(0, tag_end);
    DataItem item;
    if (const auto name = tag.find("Name="); name != std::string_view::npos && name + 5 < tag.size()) {
      const char quote = tag[name + 5];
      const auto last = tag.find(quote, name + 6);
      if (last == std::string_view::npos) return std::nullopt;
      item.name = tag.substr(name + 6, last - name - 6);
    }
    rest.remove_prefix(tag_end + 1);
    if (!tag.ends_with('/')) {
      const auto text_end = rest.find("</Data>");
      if (text_end == std::string_view::npos) return std::nullopt;
      item.text = rest.substr(0, text_end);
      rest.remove_prefix(text_end + 7);
    }
    items.push_back(item);
  }
  return items;
}

// A hexadecimal number with "0x" or without, as Error Reporting writes the
// process's id, its creation time and the exception code.
inline std::optional<std::uint64_t> hex_value(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace application_error_detail

// The fault the event reports, or none when the XML lacks one of its values.
// Windows 11 writes the event through a newer provider that names each
// value; Windows 10 and Server 2022 write the classic event, whose values
// are unnamed and stand by position: the exception code 7th, the process's
// id 9th and its creation time 10th. An event with named values is read by
// their names alone.
inline std::optional<FaultReport> fault_report_of(std::string_view event_xml) {
  using namespace application_error_detail;
  const auto items = data_items(event_xml);
  if (!items) return std::nullopt;
  const bool named = std::any_of(items->begin(), items->end(), [](const DataItem& i) { return i.name.has_value(); });
  auto value = [&](std::string_view name, std::size_t position) -> std::optional<std::uint64_t> {
    if (!named) return position <= items->size() ? hex_value((*items)[position - 1].text) : std::nullopt;
    for (const auto& i : *items)
      if (i.name == name) return hex_value(i.text);
    return std::nullopt;
  };
  const auto code = value("ExceptionCode", 7);
  const auto id = value("ProcessId", 9);
  const auto created = value("ProcessCreationTime", 10);
  if (!code || !id || !created) return std::nullopt;
  return FaultReport{*code, *id, *created};
}

}  // namespace hoplark::host::host_testing
