// Reads an engine's outbound queue back for tests: events as JSON, pictures
// by their key flag, the fatal text and the end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "host_testing/frames.h"
#include "outbound/outbound.h"

namespace hoplark::host::host_testing {

struct TakenItem {
  enum class Kind { Event, Video, Fatal, End };
  Kind kind = Kind::End;
  Json event;        // Event
  bool key = false;  // Video
  std::string text;  // Fatal

  bool is_event(std::string_view t) const { return kind == Kind::Event && event.contains("t") && event["t"] == t; }
};

// The next item, waiting as long as it takes; End once the queue ended.
inline TakenItem take_item(OutReceiver& rx) {
  auto item = rx.recv_blocking();
  if (!item) return {};
  if (auto* f = std::get_if<OutItem::Frame>(&item->value)) {
    auto frames = read_frames(std::string_view(reinterpret_cast<const char*>(f->bytes.data()), f->bytes.size()));
    return {TakenItem::Kind::Event, frames.empty() ? Json() : frames[0].event, false, {}};
  }
  if (auto* v = std::get_if<OutItem::Video>(&item->value)) return {TakenItem::Kind::Video, {}, v->key, {}};
  if (auto* t = std::get_if<OutItem::Fatal>(&item->value)) return {TakenItem::Kind::Fatal, {}, false, t->text};
  return {};
}

// Takes items until one satisfies `pred` (answered) or the queue ends
// (none); every item taken is appended to `seen` when given.
inline std::optional<TakenItem> take_until(OutReceiver& rx, const std::function<bool(const TakenItem&)>& pred,
                                           std::vector<TakenItem>* seen = nullptr) {
  for (;;) {
    auto item = take_item(rx);
    if (seen) seen->push_back(item);
    if (pred(item)) return item;
    if (item.kind == TakenItem::Kind::End) return std::nullopt;
  }
}

}  // namespace hoplark::host::host_testing
