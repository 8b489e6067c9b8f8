// A picture's way from the screen to the phone, timed stage by stage over
// loopback QUIC: taken from the stand-in screen (drawn with its pointer),
// converted to NV12, encoded with OpenH264, waiting in the outbound queue,
// carried by the link to the test phone, and decoded there. Pictures go at
// 30 a second from a 1920x1080 screen at 1280 wide; each stage's p50 and
// p99, and the whole against the frame interval as the reference. Glass to
// wire is the host's share: from the picture taken to its last byte handed
// to the link (capture, convert, encode, queue, send), against the encode
// time measured in the same run (goal: its p99 within the encode's p99 plus
// 2 ms).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/bytes.h"

#include "base/channel.h"
#include "base/runtime.h"
#include "capture/posix/cpu_converter.h"
#include "compose/pointer.h"
#include "encoding/posix/openh264_encoder.h"
#include "outbound/outbound.h"
#include "phone/h264_decoder.h"
#include "quic_pair.h"
#include "synthetic_desktop/posix/synthetic_screen.h"
#include "timing.h"
#include "wire/frame.h"

namespace {

using namespace hoplark;
using namespace hoplark::host;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kScreenW = 1920, kScreenH = 1080, kWidth = 1280, kHeight = 720;
constexpr int kPictures = 300;
constexpr auto kInterval = std::chrono::nanoseconds(1'000'000'000 / 30);

// Each picture's instants: taken, drawn, converted, encoded, out of the
// queue, at the phone, decoded (nanoseconds on the steady clock; 0 unset).
enum Stamp { kTaken, kDrawn, kConverted, kEncoded, kSent, kWired, kArrived, kDecoded, kStamps };
std::vector<std::array<std::atomic<std::int64_t>, kStamps>> g_stamps(kPictures);

void stamp(std::uint32_t seq, Stamp s) {
  if (seq < g_stamps.size()) g_stamps[seq][s] = ::bench::now_ns();
}

std::uint32_t seq_of(std::span<const std::uint8_t> header) {
  return load_be32(header.data());
}

asio::awaitable<void> send_pictures(OutReceiver rx, std::shared_ptr<link::PhoneConnection> conn) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return;
    auto* video = std::get_if<OutItem::Video>(&item->value);
    if (!video) co_return;
    auto seq = seq_of(std::span(video->bytes).subspan(5));
    stamp(seq, kSent);
    if (!co_await conn->write_all(video->bytes)) co_return;
    stamp(seq, kWired);
  }
}

asio::awaitable<void> receive_pictures(std::shared_ptr<phone::TestPhone> phone,
                                       Sender<std::vector<std::uint8_t>> to_decoder) {
  for (int i = 0; i < kPictures; ++i) {
    auto frame = co_await phone->read_frame();
    if (!frame || !*frame) break;
    stamp(seq_of((*frame)->payload), kArrived);
    to_decoder.send(std::move((*frame)->payload));
  }
}

// The p99 of a stage in milliseconds (0 when no picture has both stamps).
double report(const char* name, Stamp from, Stamp to) {
  std::vector<double> ms;
  for (auto& s : g_stamps) {
    if (s[from] != 0 && s[to] != 0) ms.push_back(static_cast<double>(s[to] - s[from]) / 1e6);
  }
  if (ms.empty()) {
    std::printf("  %-13s no pictures\n", name);
    return 0;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) { return ms[static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1))]; };
  double interval = std::chrono::duration<double, std::milli>(kInterval).count();
  std::printf("  %-13s p50 %7.2f ms  p99 %7.2f ms  (p99 %.2f of the frame interval)\n", name, at(0.5), at(0.99),
              at(0.99) / interval);
  return at(0.99);
}

}  // namespace

int main() {
  Runtime rt(2);
  auto pair = block_on(rt, bench::quic_pair());
  if (!pair) {
    std::printf("no QUIC pair on loopback\n");
    return 1;
  }
  auto [queue, rx] = OutQueue::make();
  auto [to_decoder, decoder_rx] = make_channel<std::vector<std::uint8_t>>();
  rt.spawn(send_pictures(std::move(rx), pair->conn));
  rt.spawn(receive_pictures(pair->phone, std::move(to_decoder)));

  std::thread decoding([rx = std::move(decoder_rx)]() mutable {
    auto decoder = phone::open_h264_decoder();
    if (!decoder) return;
    while (auto payload = rx.recv_blocking()) {
      auto seq = seq_of(*payload);
      auto picture = (*decoder)->decode(std::span(*payload).subspan(wire::VideoHeader::kSize));
      if (picture && *picture) stamp(seq, kDecoded);
    }
  });

  auto screen = SyntheticScreen::make(kScreenW, kScreenH);
  std::vector<std::uint8_t> bgra(std::size_t{kScreenW} * kScreenH * 4);
  CpuNv12Converter converter;
  converter.set_output_size(kWidth, kHeight);
  auto encoder = open_video_encoder({kWidth, kHeight, 30, 8'000'000}, LogSink::dropping());
  if (!encoder) {
    std::printf("no encoder: %s\n", encoder.error().to_string().c_str());
    return 1;
  }
  int dropped = 0;
  auto start = SteadyClock::now();
  for (std::uint32_t seq = 0; seq < kPictures; ++seq) {
    std::this_thread::sleep_until(start + kInterval * seq);
    stamp(seq, kTaken);
    // The pointer moves every picture, as while a phone drags it.
    ScreenPoint at{static_cast<std::int32_t>(200 + seq * 4 % 1400), static_cast<std::int32_t>(300 + seq % 400)};
    BgraView view{bgra.data(), kScreenW, kScreenH, std::size_t{kScreenW} * 4};
    screen->draw(view, seq * 2);
    draw_pointer(view, screen->pointer_image(), at.x, at.y);
    stamp(seq, kDrawn);
    auto picture = converter.convert({bgra.data(), kScreenW, kScreenH, view.stride});
    stamp(seq, kConverted);
    auto units = picture ? (*encoder)->encode(*picture, seq == 0) : Result<std::vector<Bytes>>(fail("no picture"));
    stamp(seq, kEncoded);
    if (!units || units->empty()) continue;
    auto header = wire::VideoHeader::for_picture(seq, SteadyClock::now() - start, kWidth, kHeight, seq == 0).to_be();
    Bytes payload(header.begin(), header.end());
    for (const auto& u : *units) payload.insert(payload.end(), u.begin(), u.end());
    if (!queue.push_video(std::move(payload), seq == 0)) ++dropped;
  }
  queue.close();
  // The last pictures reach the phone, or the link gives up.
  for (int i = 0; i < 200 && g_stamps.back()[kDecoded] == 0; ++i) std::this_thread::sleep_for(10ms);
  rt.shutdown(1s);
  decoding.join();

  std::printf("%d pictures of %ux%u from a %ux%u screen at 30 a second, %d dropped by the queue\n", kPictures, kWidth,
              kHeight, kScreenW, kScreenH, dropped);
  report("capture", kTaken, kDrawn);
  report("convert", kDrawn, kConverted);
  double encode_p99 = report("encode", kConverted, kEncoded);
  report("queue", kEncoded, kSent);
  report("send", kSent, kWired);
  double wire_p99 = report("glass to wire", kTaken, kWired);
  report("link", kSent, kArrived);
  report("decode", kArrived, kDecoded);
  report("all", kTaken, kDecoded);
  std::printf("glass to wire p99 %.2f ms against the encode's p99 %.2f ms: %.2f ms more (goal: at most 2 ms more)\n",
              wire_p99, encode_p99, wire_p99 - encode_p99);
  return 0;
}
