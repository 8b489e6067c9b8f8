// The picture road's costs, each against a reference measured in the same
// run: BGRA to NV12 on the CPU (the stand-in's converter) against a memcpy
// of the same bytes; OpenH264
// per picture at 1280 wide; the video loop's own work per picture (capture
// and encode taken out) as a share of the encode time; and allocations per
// picture in a steady stream, the loop's own apart from its neighbours'.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "allocation_count.h"
#include "base/log.h"
#include "capture/posix/synthetic_capture.h"
#include "encoding/posix/openh264_encoder.h"
#include "engine/screen_engine.h"
#include "video_loop/video_loop.h"

namespace {

using namespace hoplark;
using namespace hoplark::host;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_of(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Times `body` over `rounds` rounds after one warm-up; seconds per round.
template <class F>
double per_round(int rounds, F&& body) {
  body();
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) body();
  return seconds_of(Clock::now() - start) / rounds;
}

// Synthetic desktop pictures at the output size, one per tick.
std::vector<Picture> pictures(std::uint32_t screen_w, std::uint32_t screen_h, std::uint32_t w, std::uint32_t h,
                              int count) {
  auto capture = *open_capture(LogSink::dropping(), SyntheticScreen::make(screen_w, screen_h));
  capture->set_output_size(w, h);
  std::vector<Picture> out;
  for (int i = 0; i < count; ++i) {
    auto at = MonoTime(1s) + SyntheticScreen::kTick * i;
    out.push_back(std::get<Picture>(capture->next_picture(at, 0ms)));
  }
  return out;
}

void conversion() {
  std::puts("BGRA to NV12 on the CPU (BT.709 studio range), against memcpy of the BGRA bytes:");
  auto screen = SyntheticScreen::make(1920, 1080);
  std::vector<std::uint8_t> bgra(1920 * 1080 * 4), copy(bgra.size());
  screen->draw({bgra.data(), 1920, 1080, 1920 * 4}, 5);
  double memcpy_s = per_round(200, [&] { std::memcpy(copy.data(), bgra.data(), bgra.size()); });
  for (auto [w, h] : {std::pair{1920u, 1080u}, {1280u, 720u}}) {
    // The stand-in capture's converter, and the reference scaler it is checked against.
    CpuNv12Converter converter;
    converter.set_output_size(w, h);
    double convert_s = per_round(50, [&] { (void)converter.convert({bgra.data(), 1920, 1080, 1920 * 4}); });
    Nv12Image out(w, h);
    Nv12Scaler scaler;
    double reference_s = per_round(20, [&] { scaler.convert({bgra.data(), 1920, 1080, 1920 * 4}, out); });
    std::printf("  1920x1080 to %ux%u: %.2f ms; memcpy of 8.3 MB %.2f ms; ratio %.1f (the reference scaler %.2f ms)\n",
                w, h, convert_s * 1e3, memcpy_s * 1e3, convert_s / memcpy_s, reference_s * 1e3);
  }
}

double openh264_per_picture() {
  constexpr int kPictures = 120;
  auto input = pictures(1920, 1080, 1280, 720, kPictures);
  auto encoder = *open_video_encoder({1280, 720, 30, 4'000'000}, LogSink::dropping());
  std::size_t bytes = 0;
  (void)encoder->encode(input[0], true);
  auto start = Clock::now();
  for (int i = 1; i < kPictures; ++i) {
    auto out = encoder->encode(input[i], false);
    for (const auto& o : *out) bytes += o.size();
  }
  double per = seconds_of(Clock::now() - start) / (kPictures - 1);
  std::printf("OpenH264 at 1280x720, 4 Mbit/s, moving content: %.2f ms a picture (%.0f pictures/s), %.1f KB each\n",
              per * 1e3, 1 / per, static_cast<double>(bytes) / (kPictures - 1) / 1e3);
  return per;
}

// A capture whose every call has a new picture, made beforehand.
class ReadyCapture final : public DesktopCapture {
 public:
  explicit ReadyCapture(Picture p) : picture_(std::move(p)) {}
  NextPicture next_picture(MonoTime, std::chrono::nanoseconds) override { return picture_; }
  std::expected<void, CaptureError> restart(MonoTime) override { return {}; }
  void set_output_size(std::uint32_t, std::uint32_t) override {}
  MonitorRect monitor() const override { return {0, 0, 1920, 1080, 96}; }
  std::optional<std::string> desktop_name() const override { return std::nullopt; }

 private:
  Picture picture_;
};

// An encoder that answers with copies of real OpenH264 outputs.
class CannedEncoder final : public VideoEncoder {
 public:
  CannedEncoder(Bytes key, Bytes delta) : key_(std::move(key)), delta_(std::move(delta)) {}
  Result<void> open(const StreamFormat&) override { return {}; }
  Result<std::vector<Bytes>> encode(const Picture&, bool force_key) override {
    return std::vector<Bytes>{force_key ? key_ : delta_};
  }
  std::optional<Bytes> sequence_header() override { return std::nullopt; }
  std::string name() const override { return "canned"; }
  bool is_hardware() const override { return false; }

 private:
  Bytes key_, delta_;
};

void loop_cost(double encode_s) {
  constexpr int kSteps = 3'000;
  auto input = pictures(1920, 1080, 1280, 720, 3);
  auto real = *open_video_encoder({1280, 720, 30, 4'000'000}, LogSink::dropping());
  auto key = real->encode(input[0], true)->front();
  auto delta = real->encode(input[1], false)->front();

  auto [queue, rx] = OutQueue::make();
  auto capture = std::make_unique<ReadyCapture>(input[2]);
  auto encoder = std::make_unique<CannedEncoder>(key, delta);
  auto* capture_raw = capture.get();
  auto* encoder_raw = encoder.get();
  MonoTime now = MonoTime(10s);
  PictureFactory factory(
      [&capture](const LogSink&) -> Result<std::unique_ptr<DesktopCapture>> { return std::move(capture); },
      [&encoder](CaptureDevice, const StreamFormat&, EncoderChoice,
                 const LogSink&) -> Result<std::unique_ptr<VideoEncoder>> { return std::move(encoder); },
      LogSink::dropping());
  VideoLoop loop(*factory.make({1280, 30, 4'000'000}), queue, LogSink::dropping(), now);
  // The phone stays active, so every step sends one picture at 30 a second.
  auto one_step = [&] {
    now += 34ms;
    loop.note_activity(now);
    auto before = Clock::now();
    auto a = bench::allocations();
    (void)loop.step(now, 0ms);
    auto allocations = bench::allocations() - a;
    auto took = Clock::now() - before;
    while (rx.try_recv()) {
    }
    return std::pair{took, allocations};
  };
  for (int i = 0; i < 100; ++i) one_step();
  Clock::duration total{};
  std::uint64_t allocations = 0;
  for (int i = 0; i < kSteps; ++i) {
    auto [took, n] = one_step();
    total += took;
    allocations += n;
  }
  // The neighbours' share, measured alone: the capture and encoder calls, and
  // the queue taking a payload of the same size.
  Clock::duration neighbours{};
  std::uint64_t neighbour_allocations = 0;
  for (int i = 0; i < kSteps; ++i) {
    // The payload is the loop's own work: made outside the measurement.
    Bytes payload(16 + delta.size());
    auto before = Clock::now();
    auto a = bench::allocations();
    auto next = capture_raw->next_picture(now, 0ms);
    auto out = encoder_raw->encode(std::get<Picture>(next), false);
    bool queued = queue.push_video(std::move(payload), false);
    neighbour_allocations += bench::allocations() - a;
    neighbours += Clock::now() - before;
    (void)queued;
    (void)out;
    while (rx.try_recv()) {
    }
  }
  double step_s = seconds_of(total) / kSteps;
  double own_s = std::max(0.0, seconds_of(total - neighbours) / kSteps);
  std::printf(
      "the video loop's own work a picture: %.2f us (a step with the fakes' calls %.2f us); %.3f%% of an "
      "OpenH264 encode (goal: at most 2%%)\n",
      own_s * 1e6, step_s * 1e6, own_s / encode_s * 100);
  double per = static_cast<double>(allocations) / kSteps;
  double theirs = static_cast<double>(neighbour_allocations) / kSteps;
  std::printf(
      "allocations a picture in a steady stream: %.2f in a step, of which %.2f the capture's, the encoder's "
      "and the queue's, %.2f the loop's own: the payload it hands the queue (goal: none besides)\n",
      per, theirs, per - theirs);
}

}  // namespace

int main() {
  conversion();
  double encode_s = openh264_per_picture();
  loop_cost(encode_s);
  return 0;
}
