#include "send/plan.h"

#include <optional>

#include "base/utf8.h"

namespace hoplark::input {

namespace {

// The UTF-16 unit that a typed unit's step stands for: its own unit, LF for
// Return, TAB for Tab; none for any other step.
std::optional<char16_t> typed_unit(const InputStep& step) {
  if (auto* t = std::get_if<TextUnit>(&step)) return static_cast<char16_t>(t->unit);
  if (auto* k = std::get_if<ScanKey>(&step); k != nullptr && !k->extended) {
    if (k->scan == 0x1C) return u'\n';
    if (k->scan == 0x0F) return u'\t';
  }
  return std::nullopt;
}

// The unit of a text pair (a typed unit pressed and at once released), or
// none when the two steps are not one.
std::optional<char16_t> text_pair_unit(const InputStep& first, const InputStep& second) {
  auto unit = typed_unit(first);
  if (!unit) return std::nullopt;
  auto press = held_key_of(first);
  auto release = held_key_of(second);
  if (!press->down || !release || release->down || !(release->key == press->key)) return std::nullopt;
  return unit;
}

bool is_high_surrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// Reads the run's text straight from its steps, so that no copy of what was
// typed is made: one unit per pair of steps.
class RunText {
 public:
  RunText(std::span<const InputStep> steps, std::size_t from, std::size_t to)
      : steps_(steps), from_(from), units_((to - from) / 2) {}

  std::size_t units() const { return units_; }
  char16_t unit(std::size_t i) const { return *typed_unit(steps_[from_ + 2 * i]); }

  // The code point at unit `i` and the units it takes (2 for a surrogate
  // pair); 0 units for an unpaired surrogate.
  std::pair<char32_t, std::size_t> code_point(std::size_t i) const {
    char16_t u = unit(i);
    if (is_high_surrogate(u)) {
      if (i + 1 < units_ && is_low_surrogate(unit(i + 1))) {
        char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        return {cp, 2};
      }
      return {0, 0};
    }
    if (is_low_surrogate(u)) return {0, 0};
    return {u, 1};
  }

 private:
  std::span<const InputStep> steps_;
  std::size_t from_;
  std::size_t units_;
};

bool is_text_run(std::span<const InputStep> steps, std::size_t from, std::size_t to) {
  if ((to - from) % 2 != 0) return false;
  for (std::size_t i = from; i < to; i += 2) {
    if (!text_pair_unit(steps[i], steps[i + 1])) return false;
  }
  return true;
}

bool decodes(const RunText& text) {
  for (std::size_t i = 0; i < text.units();) {
    auto [cp, n] = text.code_point(i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::vector<InputChunk> plan_steps(std::span<const InputStep> steps) {
  std::vector<InputChunk> plan;
  std::size_t start = 0;
  for (std::size_t m = 0; m < steps.size(); ++m) {
    if (std::holds_alternative<Lock>(steps[m])) {
      split_text_run(plan, steps, start, m);
      plan.push_back({ChunkKind::Lock, 0, 0, 0});
      start = m + 1;
    } else if (auto* b = std::get_if<Brightness>(&steps[m])) {
      split_text_run(plan, steps, start, m);
      plan.push_back({ChunkKind::Brightness, static_cast<std::uint8_t>(b->up ? 1 : 0), 0, 0});
      start = m + 1;
    }
  }
  split_text_run(plan, steps, start, steps.size());
  return plan;
}

void split_text_run(std::vector<InputChunk>& chunks, std::span<const InputStep> steps, std::size_t from,
                    std::size_t to) {
  if (from >= to) return;
  if (!is_text_run(steps, from, to)) {
    chunks.push_back({ChunkKind::Send, 0, from, to});
    return;
  }
  RunText text(steps, from, to);
  if (!decodes(text)) {
    chunks.push_back({ChunkKind::Send, 1, from, to});
    return;
  }
  GraphemeBreaker breaker;
  std::size_t clusters = 0;
  std::size_t chunk_start = from;
  for (std::size_t i = 0; i < text.units();) {
    auto [cp, n] = text.code_point(i);
    bool starts_cluster = breaker.breaks_before(cp) || i == 0;
    if (starts_cluster) {
      std::size_t pos = from + 2 * i;
      if (clusters == kTextChunkClusters) {
        chunks.push_back({ChunkKind::Send, 1, chunk_start, pos});
        chunk_start = pos;
        clusters = 0;
      }
      ++clusters;
    }
    i += n;
  }
  chunks.push_back({ChunkKind::Send, 1, chunk_start, to});
}

}  // namespace hoplark::input
