// Phone lines to input: every line that reads as a message gives steps, a
// refusal or nothing; moves stay on the monitor; the plan covers each step
// once and in order; the records match their count; and for any cut of a
// batch, the sent part and the ups owed after it leave nothing held that the
// whole batch would have released.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "input/message_steps.h"
#include "send/native_input.h"
#include "send/plan.h"
#include "send/release.h"
#include "wire/phone.h"

namespace {

using namespace hoplark;
using input::InputStep;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_moves(const host::MappingState& state, std::span<const InputStep> steps) {
  const auto& g = state.geometry;
  std::int64_t right = g.left + static_cast<std::int64_t>(g.width > 1 ? g.width - 1 : 0);
  std::int64_t bottom = g.top + static_cast<std::int64_t>(g.height > 1 ? g.height - 1 : 0);
  for (const auto& step : steps) {
    if (auto* m = std::get_if<input::MoveTo>(&step)) {
      check(m->x >= g.left && m->x <= right && m->y >= g.top && m->y <= bottom);
    }
  }
  if (state.pointer) check(!std::isnan(state.pointer->x) && !std::isnan(state.pointer->y));
}

void check_plan(std::span<const InputStep> steps) {
  auto plan = input::plan_steps(steps);
  std::size_t next = 0;
  for (const auto& chunk : plan) {
    if (chunk.kind == input::ChunkKind::Send) {
      check(chunk.from == next && chunk.to > chunk.from && chunk.to <= steps.size());
      for (std::size_t i = chunk.from; i < chunk.to; ++i) {
        check(!std::holds_alternative<input::Lock>(steps[i]) && !std::holds_alternative<input::Brightness>(steps[i]));
      }
      next = chunk.to;
    } else {
      check(next < steps.size());
      bool lock = std::holds_alternative<input::Lock>(steps[next]);
      check(chunk.kind == (lock ? input::ChunkKind::Lock : input::ChunkKind::Brightness));
      ++next;
    }
  }
  check(next == steps.size());
}

void check_records(std::span<const InputStep> steps) {
  auto records = input::to_native_inputs(steps, {1920, 1080, false});
  std::size_t count = 0;
  for (const auto& step : steps) count += input::native_input_count(step);
  check(records.size() == count);
  check(input::steps_covered(steps, records.size()) == steps.size());
  std::size_t last = 0;
  for (std::size_t taken = 0; taken <= records.size(); taken += 1 + records.size() / 32) {
    auto covered = input::steps_covered(steps, taken);
    check(covered >= last && covered <= steps.size());
    last = covered;
  }
}

// Plays `steps` onto the held keys: a down holds, an up lets go of the most
// recent match (an up without one answers a down from before).
void play(input::HeldKeys& held, std::span<const InputStep> steps) {
  for (const auto& step : steps) {
    auto h = input::held_key_of(step);
    if (!h) continue;
    if (h->down) {
      held.push_back(h->key);
      continue;
    }
    for (auto it = held.end(); it != held.begin();) {
      --it;
      if (*it == h->key) {
        held.erase(it);
        break;
      }
    }
  }
}

void check_cut(std::span<const InputStep> steps, std::size_t cut) {
  auto sent = steps.first(cut);
  auto rest = steps.subspan(cut);
  auto owed = input::still_held(sent, rest);
  for (const auto& step : owed) check(!input::held_key_of(step)->down);
  input::HeldKeys held;
  play(held, sent);
  play(held, owed);
  for (const auto& key : held) check(!input::releases_key(rest, key));
}

void check_batch(std::span<const InputStep> steps) {
  check_plan(steps);
  check_records(steps);
  for (const auto& step : input::owed_up_steps(steps)) check(!input::held_key_of(step)->down);
  std::size_t stride = steps.size() <= 64 ? 1 : steps.size() / 64;
  for (std::size_t cut = 0; cut <= steps.size(); cut += stride) check_cut(steps, cut);
}

std::uint32_t u16_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Twelve bytes of set-up: the geometry, the typing mode and the cursor.
  if (size < 12) return 0;
  host::MappingState state;
  state.geometry.left = static_cast<std::int16_t>(u16_at(data));
  state.geometry.top = static_cast<std::int16_t>(u16_at(data + 2));
  state.geometry.width = u16_at(data + 4) % 8000;
  state.geometry.height = u16_at(data + 6) % 8000;
  state.geometry.dpi = data[8] * 2u;
  state.geometry.picture_width = data[9] * 16u;
  state.geometry.picture_height = data[10] * 16u;
  state.typing_mode = static_cast<host::TypingMode>(data[11] % 3);
  std::optional<host::CursorPoint> cursor;
  if (data[11] & 0x80) cursor = host::CursorPoint{state.geometry.left + data[8], state.geometry.top - data[9]};

  std::string_view lines(reinterpret_cast<const char*>(data + 12), size - 12);
  while (!lines.empty()) {
    auto lf = lines.find('\n');
    auto line = lines.substr(0, lf);
    lines = lf == std::string_view::npos ? std::string_view() : lines.substr(lf + 1);
    auto msg = wire::PhoneMsg::parse_line(line);
    if (!msg) continue;
    auto got = host::steps_for_message(state, *msg, cursor);
    if (auto* refused = std::get_if<host::MessageSteps::Refused>(&got.value)) {
      check(refused->text.starts_with("unknown key ") || refused->text.starts_with("unknown media key "));
      continue;
    }
    auto* steps = got.steps();
    if (steps == nullptr) continue;
    check_moves(state, *steps);
    check_batch(*steps);
    if (cursor && !steps->empty()) {
      if (auto* m = std::get_if<input::MoveTo>(&steps->back())) cursor = host::CursorPoint{m->x, m->y};
    }
  }
  return 0;
}
