// One phone session end to end: a core with the test engine streaming
// 1280-wide pictures at 60 per second to the test phone over QUIC.
//  1. Loopback: the host's CPU time per picture in the session and the link
//     (process CPU minus the engine's thread, the phone's thread and the
//     main thread, each read from its own thread CPU clock), against the
//     time OpenH264 takes for one 1280x720 picture, measured in the same run
//     (goal: at most 2 %), and the queue-to-phone latency (engine push to
//     the phone holding the picture). The test engine makes key frames only
//     when asked, as the product's encoder does.
//  2. Through a userspace shaper at 5 Mbit/s and 40 ms round trip with a 3 s
//     dip to 1 Mbit/s: picture age at the phone and pictures admitted per
//     second before, during and after the dip, and the time back to full rate.
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "base/json.h"
#include "base/random.h"
#include "base/runtime.h"
#include "capture/posix/synthetic_capture.h"
#include "encoding/posix/openh264_encoder.h"
#include "host_testing/core_fixture.h"
#include "host_testing/test_engine.h"
#include "link/link.h"
#include "phone/test_phone.h"
#include "service_core/core_link.h"
#include "timing.h"
#include "udp_shaper.h"
#include "wire/frame.h"

namespace {

using namespace hoplark;
using namespace std::chrono_literals;
using asio::ip::udp;
using ::bench::cpu_ns;
using ::bench::now_ns;
using ::bench::thread_clock;
using Ns = std::int64_t;

constexpr Ns kMs = 1'000'000;
constexpr Ns kSecond = 1'000 * kMs;
constexpr auto kPictureInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
constexpr std::size_t kSeqSlots = 1 << 14;

// What the engine did, stamped on its own thread: push times by sequence
// number, and the engine thread's CPU time at its latest picture.
struct EngineStamps {
  std::array<std::atomic<Ns>, kSeqSlots> pushed{};
  std::atomic<Ns> engine_cpu{0};
  std::atomic<std::uint32_t> produced{0};
};

struct Arrival {
  std::uint32_t seq = 0;
  Ns pushed = 0;
  Ns got = 0;
  bool key = false;
};

struct Arrivals {
  std::mutex mu;
  std::vector<Arrival> list;
  std::vector<Arrival> copy() {
    std::lock_guard lock(mu);
    return list;
  }
};

// The phone's reader: splits frames, notes each picture's arrival and answers
// "got" with every video byte received so far after each read that completed
// a picture, as the phone app does.
asio::awaitable<void> phone_reader(std::shared_ptr<phone::TestPhone> phone, std::shared_ptr<EngineStamps> stamps,
                                   std::shared_ptr<Arrivals> arrivals) {
  hoplark::bench::stop_counting_this_thread();
  wire::FrameReader frames(wire::FrameRules{});
  std::uint64_t video_bytes = 0;
  for (;;) {
    auto chunk = co_await phone->read_some(1 << 20);
    if (!chunk || chunk->empty()) co_return;
    auto got = now_ns();
    frames.push(*chunk);
    bool pictures = false;
    for (auto front = frames.front(); front && *front; front = frames.front()) {
      const auto& frame = **front;
      auto header = wire::VideoHeader::from_be(frame.payload);
      if (frame.kind == 1 && header) {
        Arrival a;
        a.seq = header->seq;
        a.pushed = stamps->pushed[a.seq % kSeqSlots].load(std::memory_order_relaxed);
        a.got = got;
        a.key = (header->flags & wire::VideoHeader::kFlagKey) != 0;
        video_bytes += wire::Frame::kHeaderSize + frame.payload.size();
        pictures = true;
        std::lock_guard lock(arrivals->mu);
        arrivals->list.push_back(a);
      }
      frames.pop();
    }
    if (pictures) {
      auto line = fmt::format(R"({{"t":"got","n":{}}})", video_bytes);
      if (!co_await phone->send_line(line)) co_return;
    }
  }
}

// In an optional: the future behind block_on needs a default-constructible value.
asio::awaitable<std::optional<Result<link::Link>>> bind_link(link::HostKey key) {
  std::optional<udp::endpoint> at = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto bound = co_await link::Link::bind(key, at, link::RelayMode{2});
  co_return std::move(bound);
}

asio::awaitable<Result<std::shared_ptr<phone::TestPhone>>> connect_phone(link::EndpointId id, udp::endpoint at) {
  phone::PhoneOptions options;
  auto r = co_await phone::TestPhone::connect(id, at, options);
  co_return r;
}

asio::awaitable<bool> send_hello(std::shared_ptr<phone::TestPhone> phone) {
  Json h = {{"t", "hello"},  {"v", 1},    {"app", "1.0"},        {"name", "Bench iPhone"},
            {"width", 1280}, {"fps", 60}, {"bitrate", 4'000'000}};
  auto line = to_compact(h);
  auto sent = co_await phone->send_line(line);
  co_return sent.has_value();
}

asio::awaitable<void> start_core(std::shared_ptr<host::ServiceCore> core) {
  core->start();
  co_return;
}

asio::awaitable<void> shut_phone(std::shared_ptr<phone::TestPhone> phone) {
  co_await phone->shutdown();
}
asio::awaitable<void> stop_core(std::shared_ptr<host::ServiceCore> core) {
  co_await core->stop();
}
asio::awaitable<clockid_t> runtime_thread_clock() {
  co_return thread_clock();
}

struct Pictures {
  std::size_t key_bytes = 0;
  std::size_t picture_bytes = 0;
  std::size_t spread = 0;
};

struct Shaping {
  double rate = 0;      // bits per second
  double dip_rate = 0;  // bits per second during the dip
  Ns rtt = 0;
  Ns dip_from = 0;  // after the first picture
  Ns dip_to = 0;
};

struct CpuWindow {
  Ns process = 0;
  Ns engine = 0;
  Ns phone = 0;
  Ns main = 0;
};

struct RunResult {
  bool ok = false;
  std::string error;
  Ns first = 0;  // the first picture's arrival
  std::vector<Arrival> arrivals;
  std::uint32_t produced_in_window = 0;
  CpuWindow cpu;  // over the measuring window
  std::uint64_t shaper_drops = 0;
  std::uint64_t host_allocations = 0;  // in the measuring window
  std::vector<std::string> stats_lines;
};

// Streams for warm-up + measure after the first picture reaches the phone;
// CPU clocks are read at both ends of the measuring window.
RunResult run(const Pictures& pictures, std::optional<Shaping> shaping, Ns warm_up, Ns measure,
              std::chrono::milliseconds stats_every) {
  RunResult out;
  Runtime host_rt{2};
  Runtime phone_rt{1, 1};
  hoplark::base_testing::TempDir folder;
  host::host_testing::CoreLog log;
  auto book = host::host_testing::make_phone_book(folder.path(), log.sink());
  link::HostKey key(*random_bytes<32>());
  auto bound_link = block_on(host_rt, bind_link(key));
  if (!bound_link || !*bound_link) {
    out.error = bound_link ? bound_link->error().to_string() : "no link";
    return out;
  }
  auto& bound = *bound_link;
  auto host_at = bound->local_addresses().at(0);
  auto host_id = bound->endpoint_id();

  std::optional<hoplark::bench::UdpShaper> shaper;
  auto phone_to = host_at;
  if (shaping) {
    shaper.emplace(host_at.port(), std::chrono::nanoseconds(shaping->rtt), shaping->rate);
    phone_to = udp::endpoint(asio::ip::make_address("127.0.0.1"), shaper->front_port());
  }

  auto stamps = std::make_shared<EngineStamps>();
  auto options = std::make_shared<host::host_testing::TestEngineOptions>();
  options->interval = kPictureInterval;
  options->fixed_schedule = true;
  options->key_bytes = pictures.key_bytes;
  options->picture_bytes = pictures.picture_bytes;
  options->picture_spread = pictures.spread;
  options->key_every = 0;  // only when asked, as the product's encoder
  options->on_push = [stamps](std::uint32_t seq, bool) {
    hoplark::bench::stop_counting_this_thread();
    stamps->pushed[seq % kSeqSlots].store(now_ns(), std::memory_order_relaxed);
    stamps->engine_cpu.store(cpu_ns(), std::memory_order_relaxed);
    stamps->produced.fetch_add(1, std::memory_order_relaxed);
  };
  auto engines = std::make_shared<host::host_testing::TestEngineLog>();
  host::CoreConfig config;
  config.name = "Bench PC";
  config.stats_every = stats_every;
  auto core = host::ServiceCore::create(host::core_link(std::move(*bound)), book, config,
                                        host::host_testing::test_engine_factory(options, engines), log.sink());
  core->set_status_listener([](host::StatusSnapshot) {});
  block_on(host_rt, start_core(core));

  auto connected = block_on(phone_rt, connect_phone(host_id, phone_to));
  if (!connected) {
    out.error = connected.error().to_string();
    block_on(host_rt, stop_core(core));
    return out;
  }
  auto phone = *connected;
  (void)book->add_or_update(host::Phone{phone->id_text(), "Bench iPhone", 7, std::nullopt});
  auto arrivals = std::make_shared<Arrivals>();
  auto phone_clock = block_on(phone_rt, runtime_thread_clock());
  bool hello = block_on(phone_rt, send_hello(phone));
  phone_rt.spawn(phone_reader(phone, stamps, arrivals));

  auto until = now_ns() + 10 * kSecond;
  while (hello && now_ns() < until) {
    {
      std::lock_guard lock(arrivals->mu);
      if (!arrivals->list.empty()) {
        out.first = arrivals->list.front().got;
        break;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  if (out.first == 0) {
    out.error = "no picture reached the phone:\n" + log.all();
  } else {
    auto sleep_to = [](Ns t) { std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<Ns>(0, t - now_ns()))); };
    auto main_clock = thread_clock();
    auto sample = [&] {
      return CpuWindow{cpu_ns(CLOCK_PROCESS_CPUTIME_ID), stamps->engine_cpu.load(), cpu_ns(phone_clock),
                       cpu_ns(main_clock)};
    };
    struct RateChange {
      Ns at;
      double rate;
      bool done;
    };
    std::vector<RateChange> rate_changes;
    if (shaping) {
      rate_changes = {{out.first + shaping->dip_from, shaping->dip_rate, false},
                      {out.first + shaping->dip_to, shaping->rate, false}};
    }
    auto step_to = [&](Ns t) {
      for (auto& c : rate_changes) {
        if (!c.done && c.at <= t) {
          sleep_to(c.at);
          shaper->set_rate(c.rate);
          c.done = true;
        }
      }
      sleep_to(t);
    };
    step_to(out.first + warm_up);
    auto begin = sample();
    auto allocations_begin = hoplark::bench::allocations();
    auto produced_begin = stamps->produced.load();
    step_to(out.first + warm_up + measure);
    auto end = sample();
    out.host_allocations = hoplark::bench::allocations() - allocations_begin;
    out.produced_in_window = stamps->produced.load() - produced_begin;
    out.cpu = {end.process - begin.process, end.engine - begin.engine, end.phone - begin.phone, end.main - begin.main};
    out.ok = true;
  }
  out.arrivals = arrivals->copy();
  if (shaper) out.shaper_drops = shaper->dropped();
  block_on(phone_rt, shut_phone(phone));
  block_on(host_rt, stop_core(core));
  for (const auto& l : log.lines()) {
    if (l.find(" path=") != std::string::npos) out.stats_lines.push_back(l);
  }
  return out;
}

struct Ages {
  std::size_t n = 0;
  double p50 = 0, p95 = 0, p99 = 0, max = 0;
};

// Push-to-receipt ages (ms) of the pictures received in [from, to).
Ages ages(const std::vector<Arrival>& arrivals, Ns from, Ns to) {
  std::vector<double> ms;
  for (const auto& a : arrivals) {
    if (a.got >= from && a.got < to && a.pushed != 0) ms.push_back(double(a.got - a.pushed) / double(kMs));
  }
  Ages r;
  r.n = ms.size();
  if (ms.empty()) return r;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * double(ms.size())))]; };
  r.p50 = at(0.50);
  r.p95 = at(0.95);
  r.p99 = at(0.99);
  r.max = ms.back();
  return r;
}

std::size_t received(const std::vector<Arrival>& arrivals, Ns from, Ns to, bool keys_only = false) {
  return static_cast<std::size_t>(std::count_if(arrivals.begin(), arrivals.end(), [&](const Arrival& a) {
    return a.got >= from && a.got < to && (a.key || !keys_only);
  }));
}

// OpenH264's time for one 1280x720 picture of the moving stand-in desktop,
// the reference for the session's own CPU time (microseconds).
double encode_us() {
  constexpr int kPictures = 60;
  auto capture = *host::open_capture(LogSink::dropping(), host::SyntheticScreen::make(1920, 1080));
  capture->set_output_size(1280, 720);
  std::vector<host::Picture> input;
  for (int i = 0; i < kPictures; ++i) {
    auto at = MonoTime(1s) + host::SyntheticScreen::kTick * i;
    input.push_back(std::get<host::Picture>(capture->next_picture(at, 0ms)));
  }
  auto encoder = *host::open_video_encoder({1280, 720, 30, 4'000'000}, LogSink::dropping());
  (void)encoder->encode(input[0], true);
  auto start = now_ns();
  for (int i = 1; i < kPictures; ++i) (void)encoder->encode(input[static_cast<std::size_t>(i)], false);
  return double(now_ns() - start) / (kPictures - 1) / 1e3;
}

bool loopback() {
  constexpr Ns kWarmUp = 1 * kSecond;
  constexpr Ns kMeasure = 10 * kSecond;
  Pictures pictures{60'000, 15'000, 10'000};
  fmt::print(
      "1. Loopback, 1280 wide at 60 per second: a key frame of {} KB at the start (then only when asked), "
      "other pictures {}-{} KB, {} s measured after {} s\n",
      pictures.key_bytes / 1000, pictures.picture_bytes / 1000, (pictures.picture_bytes + pictures.spread) / 1000,
      kMeasure / kSecond, kWarmUp / kSecond);
  auto r = run(pictures, std::nullopt, kWarmUp, kMeasure, 5s);
  if (!r.ok) {
    fmt::print("   failed: {}\n", r.error);
    return false;
  }
  Ns from = r.first + kWarmUp, to = from + kMeasure;
  auto n = received(r.arrivals, from, to);
  auto a = ages(r.arrivals, from, to);
  Ns host = r.cpu.process - r.cpu.engine - r.cpu.phone - r.cpu.main;
  auto per_picture_us = [&](Ns cpu) { return n ? double(cpu) / double(n) / 1e3 : 0.0; };
  auto share = [&](Ns cpu) { return 100.0 * double(cpu) / double(kMeasure); };
  fmt::print("   pictures: {} made, {} reached the phone ({:.1f} per second)\n", r.produced_in_window, n,
             double(n) * kSecond / double(kMeasure));
  fmt::print("   {:<44} {:>12} {:>12}\n", "CPU time in the window", "per picture", "of one core");
  fmt::print("   {:<44} {:>9.1f} us {:>10.1f} %\n", "whole process", per_picture_us(r.cpu.process),
             share(r.cpu.process));
  fmt::print("   {:<44} {:>9.1f} us {:>10.1f} %\n", "- engine thread (makes and queues pictures)",
             per_picture_us(r.cpu.engine), share(r.cpu.engine));
  fmt::print("   {:<44} {:>9.1f} us {:>10.1f} %\n", "- phone runtime thread (test phone, QUIC)",
             per_picture_us(r.cpu.phone), share(r.cpu.phone));
  fmt::print("   {:<44} {:>9.1f} us {:>10.1f} %\n", "- bench main thread", per_picture_us(r.cpu.main),
             share(r.cpu.main));
  fmt::print("   {:<44} {:>9.1f} us {:>10.1f} %\n", "= host: session + link (+ idle status thread)",
             per_picture_us(host), share(host));
  fmt::print("   allocations on the host's threads: {:.1f} per picture\n",
             n ? double(r.host_allocations) / double(n) : 0.0);
  double encode = encode_us();
  fmt::print(
      "   one OpenH264 encode at 1280x720 in this run: {:.1f} us; session + link per picture is {:.2f} % of it "
      "(goal: at most 2 %)\n",
      encode, 100.0 * per_picture_us(host) / encode);
  fmt::print("   queue-to-phone latency (engine push to phone receipt), {} pictures:\n", a.n);
  fmt::print("   p50 {:.2f} ms   p99 {:.2f} ms   max {:.2f} ms\n", a.p50, a.p99, a.max);
  return true;
}

bool shaped() {
  constexpr Ns kWarmUp = 1 * kSecond;
  constexpr Ns kDipFrom = 6 * kSecond, kDipTo = 9 * kSecond, kEnd = 16 * kSecond;
  // Sized for a 4 Mbit/s stream (what the hello asks), which fits 5 Mbit/s.
  Pictures pictures{40'000, 6'000, 3'000};
  Shaping shaping{5e6, 1e6, 40 * kMs, kDipFrom, kDipTo};
  fmt::print(
      "\n2. Shaped: 5 Mbit/s, 40 ms round trip, queue of one round trip; 1 Mbit/s from {} s to {} s.\n"
      "   1280 wide at 60 per second: key frames of {} KB when asked, other pictures {}-{} KB (~3.8 Mbit/s)\n",
      kDipFrom / kSecond, kDipTo / kSecond, pictures.key_bytes / 1000, pictures.picture_bytes / 1000,
      (pictures.picture_bytes + pictures.spread) / 1000);
  auto r = run(pictures, shaping, kWarmUp, kEnd - kWarmUp, 1s);
  if (!r.ok) {
    fmt::print("   failed: {}\n", r.error);
    return false;
  }
  struct Phase {
    const char* name;
    Ns from, to;
  };
  std::array<Phase, 3> phases{Phase{"before (1-6 s)", kWarmUp, kDipFrom}, Phase{"dip (6-9 s)", kDipFrom, kDipTo},
                              Phase{"after (9-16 s)", kDipTo, kEnd}};
  fmt::print("   {:<16} {:>14} {:>10} {:>10} {:>10}\n", "phase", "pictures/s", "age p50", "age p95", "age max");
  double before_rate = 0;
  double before_p95 = 0;
  for (const auto& p : phases) {
    auto n = received(r.arrivals, r.first + p.from, r.first + p.to);
    double rate = double(n) * kSecond / double(p.to - p.from);
    auto a = ages(r.arrivals, r.first + p.from, r.first + p.to);
    if (p.from == kWarmUp) {
      before_rate = rate;
      before_p95 = a.p95;
    }
    fmt::print("   {:<16} {:>14.1f} {:>7.1f} ms {:>7.1f} ms {:>7.1f} ms\n", p.name, rate, a.p50, a.p95, a.max);
  }
  fmt::print("   second by second: pictures admitted and received (key frames among them), p95 age");
  for (Ns s = 0; s < kEnd; s += kSecond) {
    if (s % (4 * kSecond) == 0) fmt::print("\n    ");
    Ns from = r.first + s, to = from + kSecond;
    fmt::print(" {:>2}s {:>2} ({}) {:>5.0f}ms", s / kSecond, received(r.arrivals, from, to),
               received(r.arrivals, from, to, true), ages(r.arrivals, from, to).p95);
  }
  fmt::print("\n");
  // Back to full rate: the first 1 s window starting after the dip that
  // delivers at least 95 % of the rate before it.
  std::optional<Ns> back;
  for (Ns s = kDipTo; s + kSecond <= kEnd; s += 50 * kMs) {
    if (double(received(r.arrivals, r.first + s, r.first + s + kSecond)) >= 0.95 * before_rate) {
      back = s - kDipTo;
      break;
    }
  }
  // Ages back to normal: the first 1 s window after the dip whose p95 age is
  // within 1.5 times the p95 age before it.
  std::optional<Ns> young;
  for (Ns s = kDipTo; s + kSecond <= kEnd; s += 50 * kMs) {
    if (ages(r.arrivals, r.first + s, r.first + s + kSecond).p95 <= 1.5 * before_p95) {
      young = s - kDipTo;
      break;
    }
  }
  if (young) {
    fmt::print("   ages back to normal {:.2f} s after the dip (first 1 s window with p95 <= 1.5 x {:.1f} ms)\n",
               double(*young) / kSecond, before_p95);
  } else {
    fmt::print("   ages not back to normal within {} s of the dip\n", (kEnd - kDipTo) / kSecond);
  }
  if (back) {
    fmt::print("   back to full rate {:.2f} s after the dip (first 1 s window with >= 95 % of {:.1f} pictures/s)\n",
               double(*back) / kSecond, before_rate);
  } else {
    fmt::print("   not back to full rate within {} s of the dip\n", (kEnd - kDipTo) / kSecond);
  }
  fmt::print("   {} pictures made in the {} s after warm-up; the shaper dropped {} datagrams\n", r.produced_in_window,
             (kEnd - kWarmUp) / kSecond, r.shaper_drops);
  fmt::print("   the session's own statistics lines:\n");
  for (const auto& l : r.stats_lines) fmt::print("     {}\n", l);
  return true;
}

}  // namespace

int main() {
  hoplark::bench::stop_counting_this_thread();  // the main thread drives the bench
  bool ok = loopback();
  ok = shaped() && ok;
  return ok ? 0 : 1;
}
