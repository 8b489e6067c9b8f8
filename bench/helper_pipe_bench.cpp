// Pictures through the helper pipe between two processes (the Linux
// stand-in: a Unix socket pair, the helper's writing thread, the service's
// frame reader) against the same pictures handed over in-process through
// the engine's outbound queue, in the same run: the added cost per picture
// and the latency from the engine's push to the service's hands, p50 and
// p99. The pictures are 1280x720 H.264 from OpenH264 over the synthetic
// desktop; each carries its push time in 8 bytes after the picture.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/posix/synthetic_capture.h"
#include "encoding/posix/openh264_encoder.h"
#include "engine/engine.h"
#include "process_engine/posix/helper_starter.h"
#include "startup/helper_mode.h"
#include "timing.h"
#include "wire/events.h"
#include "wire/helper.h"

namespace {

using namespace hoplark;
using namespace hoplark::host;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using bench::now_ns;
using bench::percentile;

constexpr int kPictures = 300;
constexpr auto kInterval = 8ms;  // faster than 30 fps, so the run is short; the queue never fills

std::vector<wire::Bytes> encoded_pictures() {
  auto capture = *open_capture(LogSink::dropping(), SyntheticScreen::make(1920, 1080));
  capture->set_output_size(1280, 720);
  auto encoder = *open_video_encoder({1280, 720, 30, 4'000'000}, LogSink::dropping());
  std::vector<wire::Bytes> out;
  for (int i = 0; i < 60; ++i) {
    auto picture = std::get<Picture>(capture->next_picture(MonoTime(1s) + SyntheticScreen::kTick * i, 0ms));
    auto units = encoder->encode(picture, i == 0);
    wire::Bytes payload;
    for (const auto& u : *units) payload.insert(payload.end(), u.begin(), u.end());
    out.push_back(std::move(payload));
  }
  return out;
}

// Pushes the pictures in turn at a fixed pace, each stamped as it goes.
class ReplayEngine final : public Engine {
 public:
  ReplayEngine() : threads_(make_watch<std::size_t>(0).first) {}
  ~ReplayEngine() override {
    stop();
    if (thread_.joinable()) thread_.join();
  }
  Result<void> start(VideoSettings, OutQueue queue) override {
    threads_.send(1);
    thread_ = std::thread([this, queue = std::move(queue)]() mutable {
      auto pictures = encoded_pictures();
      auto begun = Steady::now();
      for (std::uint32_t seq = 0; seq < kPictures && !stopped_; ++seq) {
        std::this_thread::sleep_until(begun + kInterval * seq);
        const auto& picture = pictures[seq % pictures.size()];
        auto header = wire::VideoHeader::for_picture(seq, Steady::now() - begun, 1280, 720, seq == 0).to_be();
        wire::Bytes payload(header.begin(), header.end());
        payload.insert(payload.end(), picture.begin(), picture.end());
        auto stamp = now_ns();
        payload.resize(payload.size() + 8);
        std::memcpy(payload.data() + payload.size() - 8, &stamp, 8);
        queue.push_video(std::move(payload), seq == 0);
      }
      // The service's side knows the replay is over by this event.
      queue.push(OutItem::Frame{wire::Frame::event(wire::event_err("replayed"))});
      queue.close();
      threads_.send(0);
    });
    return {};
  }
  void handle(wire::PhoneMsg) override {}
  void key_frame() override {}
  void hold(bool) override {}
  void stop() override { stopped_ = true; }
  WatchReceiver<std::size_t> status() override { return threads_.subscribe(); }

 private:
  WatchSender<std::size_t> threads_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

double latency_us(const wire::Bytes& payload) {
  std::int64_t stamp = 0;
  std::memcpy(&stamp, payload.data() + payload.size() - 8, 8);
  return static_cast<double>(now_ns() - stamp) / 1e3;
}

std::vector<double> in_process() {
  ReplayEngine engine;
  auto [queue, rx] = OutQueue::make();
  (void)engine.start({1280, 30, 4'000'000}, queue);
  std::vector<double> out;
  while (auto item = rx.recv_blocking()) {
    if (auto* v = std::get_if<OutItem::Video>(&item->value)) {
      // The reader on the service's side gets the picture's payload.
      out.push_back(latency_us(wire::Bytes(v->bytes.begin() + 5, v->bytes.end())));
    }
  }
  return out;
}

std::vector<double> through_pipe() {
  auto helper = make_helper_starter(LogSink::dropping())(1);
  if (!helper) {
    std::printf("the helper did not start: %s\n", helper.error().c_str());
    return {};
  }
  auto reader = (*helper)->take_reader();
  (void)(*helper)->send({wire::ToHelper::Start{1280, 30, 4'000'000}});
  std::vector<double> out;
  wire::FromHelperReader frames;
  std::vector<std::uint8_t> buf(65'536);
  for (bool replayed = false; !replayed;) {
    auto n = reader->read(buf);
    if (!n || *n == 0) break;
    auto got = frames.push(std::span(buf.data(), *n));
    if (!got) break;
    for (const auto& m : *got) {
      if (auto* v = std::get_if<wire::FromHelper::Video>(&m.value)) out.push_back(latency_us(v->payload));
      if (std::holds_alternative<wire::FromHelper::Event>(m.value)) replayed = true;
    }
  }
  (void)(*helper)->send({wire::ToHelper::Stop{}});
  (*helper)->stop(3s);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--helper") {
    return run_helper_mode(argv[2], [](const LogSink&) { return std::make_unique<ReplayEngine>(); });
  }
  auto sizes = encoded_pictures();
  std::size_t bytes = 0;
  for (const auto& p : sizes) bytes += p.size();
  std::printf("%d pictures of 1280x720 H.264 (%.1f KB on average), one every %lld ms:\n", kPictures,
              static_cast<double>(bytes) / static_cast<double>(sizes.size()) / 1e3,
              static_cast<long long>(kInterval.count()));
  auto local = in_process();
  auto piped = through_pipe();
  std::printf("  pictures taken: %zu in-process, %zu through the pipe (the rest dropped by the queue)\n", local.size(),
              piped.size());
  if (piped.empty()) return 1;
  double lp50 = percentile(local, 50), lp99 = percentile(local, 99);
  double pp50 = percentile(piped, 50), pp99 = percentile(piped, 99);
  std::printf("  in-process queue: p50 %.1f us, p99 %.1f us\n", lp50, lp99);
  std::printf("  helper pipe:      p50 %.1f us, p99 %.1f us\n", pp50, pp99);
  std::printf("  added per picture: %.1f us at p50 (ratio %.1f), %.1f us at p99 (ratio %.1f)\n", pp50 - lp50,
              pp50 / std::max(lp50, 0.001), pp99 - lp99, pp99 / std::max(lp99, 0.001));
  return 0;
}
