// A phone line through the standalone host's screen engine on the Linux
// stand-ins, from Engine::handle to the last record the input sink played:
// the hop to the input thread, the input loop and the sink, p50 and p99
// (goal: p99 under 1 ms), against the same line turned into records on the
// calling thread in the same run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/posix/in_process_engine.h"
#include "input/message_steps.h"
#include "send/native_input.h"
#include "send/plan.h"
#include "timing.h"
#include "wire/phone.h"

namespace {

using namespace hoplark;
using Steady = std::chrono::steady_clock;
using bench::percentile;

constexpr int kRounds = 2000;

// The same work on the calling thread: parse, steps, records.
double direct_us(const std::string& line, const host::ScreenGeometry& geometry) {
  host::MappingState state;
  state.geometry = geometry;
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Steady::now();
    auto msg = wire::PhoneMsg::parse_line(line);
    auto made = host::steps_for_message(state, *msg, host::CursorPoint{100, 100});
    std::size_t n = 0;
    if (const auto* steps = made.steps()) n = input::to_native_inputs(*steps, {640, 360, false}).size();
    times.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    bench::g_sink += n;
  }
  return percentile(times, 50);
}

}  // namespace

int main() {
  host::StandInScreen stand_in{host::SyntheticScreen::make(640, 360), std::make_shared<host::InputRecord>(), {}};
  std::atomic<std::size_t> played{0};
  std::atomic<std::int64_t> last_ns{0};
  stand_in.record->set_observer([&](const input::NativeInput&) {
    last_ns.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
    played.fetch_add(1, std::memory_order_release);
  });
  auto engine = host::new_in_process_screen_engine(LogSink::dropping(), stand_in);
  auto [queue, rx] = host::OutQueue::make();
  if (!engine->start({320, 30, 1'000'000}, queue)) return 1;
  // Drain the queue so pictures keep flowing while the lines are timed.
  std::thread drain([&rx] {
    while (rx.recv_blocking()) {
    }
  });

  struct Line {
    const char* name;
    std::string text;
    std::size_t records;
  };
  const Line lines[] = {
      {"move", R"({"t":"move","dx":1.25,"dy":-0.5})", 1},
      {"click", R"({"t":"click","b":"left","x":40,"y":30})", 3},
      {"key with a modifier", R"({"t":"key","key":"c","mods":["ctrl"]})", 4},
      {"type, 12 characters", R"({"t":"type","text":"hello there!"})", 24},
  };
  // The engine plays input once its first picture geometry is known.
  engine->handle(*wire::PhoneMsg::parse_line(lines[0].text));
  while (played.load(std::memory_order_acquire) < 1) std::this_thread::yield();

  const host::ScreenGeometry geometry{0, 0, 640, 360, 96, 320, 180};
  for (const auto& line : lines) {
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
      auto want = played.load(std::memory_order_acquire) + line.records;
      auto start = Steady::now();
      engine->handle(*wire::PhoneMsg::parse_line(line.text));
      while (played.load(std::memory_order_acquire) < want) std::this_thread::yield();
      auto end = Steady::time_point(Steady::duration(last_ns.load(std::memory_order_relaxed)));
      times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    double reference = direct_us(line.text, geometry);
    double p50 = percentile(times, 50), p99 = percentile(times, 99);
    std::printf(
        "%s: line to last record p50 %.1f us, p99 %.1f us (goal p99 < 1000 us: %s); on the calling thread "
        "p50 %.1f us; ratio p50 %.1f\n",
        line.name, p50, p99, p99 < 1000 ? "met" : "MISSED", reference, p50 / reference);
  }
  engine->stop();
  drain.join();
  // The threads end on their own after the stop; wait for them.
  engine->status().wait_for_blocking([](std::size_t n) { return n == 0; });
  return bench::g_sink == 42 ? 1 : 0;
}
