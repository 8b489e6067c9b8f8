// Phone input lines from the parsed message to the records SendInput takes,
// per line, each timed against parsing the same line in the same run: a
// "type" line of 1,000 characters (Unicode typing, and US keys as on the
// sign-in screen) and a relative "move" line (goal: under 10 microseconds).
#include <cstdio>
#include <string>

#include "input/message_steps.h"
#include "send/native_input.h"
#include "send/plan.h"
#include "timing.h"
#include "wire/phone.h"

namespace {

using namespace hoplark;

// What the input thread does with one message: its steps, their plan, and
// the records of every chunk that goes to SendInput. The ratio printed is
// the time to records over the time to parse.
std::size_t records_for(host::MappingState& state, const wire::PhoneMsg& msg) {
  auto got = host::steps_for_message(state, msg, host::CursorPoint{960, 540});
  const auto* steps = got.steps();
  if (steps == nullptr) return 0;
  std::size_t records = 0;
  const input::ScreenMetrics metrics{1920, 1080, false};
  for (const auto& chunk : input::plan_steps(*steps)) {
    if (chunk.kind != input::ChunkKind::Send) continue;
    auto part = std::span<const input::InputStep>(*steps).subspan(chunk.from, chunk.to - chunk.from);
    records += input::to_native_inputs(part, metrics).size();
  }
  return records;
}

// 1,000 characters as a phone user types them: words, punctuation, a few
// accented letters and emoji.
std::string typed_text() {
  const std::string pieces[] = {"Hello there, ",         "caf\xC3\xA9 ",  "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ",
                                "the quick brown fox; ", "na\xC3\xAFve ", "42! "};
  std::string text;
  std::size_t chars = 0;
  for (std::size_t i = 0; chars < 1000; ++i) {
    const auto& piece = pieces[i % std::size(pieces)];
    for (std::size_t at = 0; at < piece.size() && chars < 1000;) {
      auto lead = static_cast<unsigned char>(piece[at]);
      std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      text.append(piece, at, len);
      at += len;
      ++chars;
    }
  }
  return text;
}

void report(const char* what, const std::string& line, host::TypingMode mode) {
  auto msg = wire::PhoneMsg::parse_line(line);
  if (!msg) {
    std::printf("%s: the line did not parse\n", what);
    return;
  }
  host::MappingState state;
  state.geometry = {0, 0, 1920, 1080, 96, 1280, 720};
  state.typing_mode = mode;
  std::size_t records = records_for(state, *msg);
  double ours = bench::rate(1, [&] { return records_for(state, *msg); });
  double parse = bench::rate(1, [&] { return wire::PhoneMsg::parse_line(line) ? std::size_t{1} : 0; });
  std::printf("%s: %zu records, %.2f us a line from message to records; parsing the line %.2f us; ratio %.2f\n", what,
              records, 1e6 / ours, 1e6 / parse, parse / ours);
}

}  // namespace

int main() {
  const std::string type_line = "{\"t\":\"type\",\"text\":\"" + typed_text() + "\"}";
  report("type, 1000 characters, unicode", type_line, host::TypingMode::Unicode);
  report("type, 1000 characters, us keys", type_line, host::TypingMode::UsKeys);
  report("move", R"({"t":"move","dx":1.25,"dy":-0.5})", host::TypingMode::Unicode);
  return bench::g_sink == 42 ? 1 : 0;
}
