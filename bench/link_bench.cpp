// The link over loopback: handshake time, the delivery latency of 100 KB
// frames sent at 60 frames per second (QUIC, and a TCP socket pair doing the
// same as the reference), and bulk throughput host -> phone.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/random.h"
#include "base/runtime.h"
#include "link/link.h"
#include "phone/test_phone.h"
#include "phone_stream.h"
#include "quic_pair.h"
#include "timing.h"

namespace {

using namespace hoplark;
using namespace std::chrono_literals;
using asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;
using bench::age_ms;
using bench::quic_pair;
using bench::QuicPair;
using bench::stamp;

// Each frame's size, used both for sending and for the fixed-size reads that split the TCP byte
// stream back into frames.
constexpr std::size_t kFrameBytes = 100'000;
constexpr int kFrames = 600;  // ten seconds at 60 per second
// Integer division truncates: 1'000'000'000 / 60 = 16,666,666 ns, so 600 frames span just under
// ten seconds.
constexpr auto kFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
// 512 << 20 = 536,870,912 bytes, sent a mebibyte at a time by bench::send_bulk.
constexpr std::size_t kBulkBytes = 512u << 20;
// The video stream's highest bit rate, for the bulk ratio.
constexpr double kVideoCeilingBytesPerSecond = 8'000'000.0 / 8;

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

// Median and 99th percentile of a set of millisecond samples.
Percentiles percentiles(const std::vector<double>& v) {
  return {bench::percentile(v, 50), bench::percentile(v, 99)};
}

// Byte i is the low 8 bits of i * 131, e.g. i = 2 gives 262, stored as 6.
std::vector<std::uint8_t> frame_template() {
  std::vector<std::uint8_t> f(kFrameBytes);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 131);
  return f;
}

// ---- QUIC through the link and the test phone

asio::awaitable<std::vector<double>> handshakes(int n) {
  // Only connects that succeed add a sample, so fewer than n may come back; an empty vector means
  // the link did not bind.
  std::vector<double> ms;
  auto key = random_bytes<32>();
  // Port 0 lets the system pick a free port.
  std::optional<udp::endpoint> at = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  link::HostKey host_key(*key);
  auto link = co_await link::Link::bind(host_key, at, 2);
  if (!link) co_return ms;
  auto id = link->endpoint_id();
  udp::endpoint addr;
  // The last IPv4 address listed wins; with none, addr stays default-constructed and every connect
  // is expected to fail.
  for (auto& a : link->local_addresses())
    if (a.address().is_v4()) addr = a;
  for (int i = 0; i < n; ++i) {
    phone::PhoneOptions options;
    auto ph = co_await phone::TestPhone::connect(id, addr, options);
    if (!ph) continue;
    ms.push_back(std::chrono::duration<double, std::milli>((*ph)->stats().connect_time).count());
    // Takes the host side's connection for this phone before the phone shuts down, so accepted
    // connections are drained one per run.
    auto conn = co_await link->next_connection();
    co_await (*ph)->shutdown();
  }
  co_await link->close();
  co_return ms;
}

// ---- the TCP reference

asio::awaitable<void> tcp_send_frames(std::shared_ptr<asio::ip::tcp::socket> s) {
  auto frame = frame_template();
  auto start = SteadyClock::now();
  for (int i = 0; i < kFrames; ++i) {
    // Each deadline counts from start, not from the previous send, so a slow write does not push
    // later frames back.
    asio::steady_timer timer(co_await asio::this_coro::executor, start + i * kFrameInterval);
    co_await timer.async_wait(asio::use_awaitable);
    // Stamped just before writing, so the age includes the time spent in the write.
    stamp(frame);
    co_await asio::async_write(*s, asio::buffer(frame), asio::use_awaitable);
  }
}

asio::awaitable<std::vector<double>> tcp_receive_frames(std::shared_ptr<asio::ip::tcp::socket> s) {
  std::vector<double> ms;
  std::vector<std::uint8_t> f(kFrameBytes);
  for (int i = 0; i < kFrames; ++i) {
    // async_read fills the whole buffer, so each pass reads exactly one fixed-size frame.
    co_await asio::async_read(*s, asio::buffer(f), asio::use_awaitable);
    ms.push_back(age_ms(f));
  }
  co_return ms;
}

}  // namespace

int main() {
  Runtime rt(4, 2);

  auto hs = block_on(rt, handshakes(50));
  // At least 40 of the 50 handshakes must succeed for the figures to be reported.
  if (hs.size() < 40) {
    std::printf("handshakes failed\n");
    return 1;
  }
  auto h = percentiles(hs);
  std::printf("handshake over loopback (address check included): median %.2f ms, p99 %.2f ms (%zu runs)\n", h.p50,
              h.p99, hs.size());

  auto pair = block_on(rt, quic_pair());
  if (!pair) {
    std::printf("no QUIC connection\n");
    return 1;
  }
  // The reader is spawned before sending starts; get() blocks until it has read kFrames pictures
  // or the stream ended.
  auto received =
      asio::co_spawn(rt.new_strand(), bench::stamped_ages(pair->phone, kFrameBytes, kFrames), asio::use_future);
  block_on(rt, bench::send_stamped(pair->conn, frame_template(), kFrames, kFrameInterval));
  auto quic_ms = received.get();

  // TCP socket pair on loopback, Nagle off, the same schedule.
  auto& io = rt.context();
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto client = std::make_shared<asio::ip::tcp::socket>(io);
  auto server = std::make_shared<asio::ip::tcp::socket>(io);
  // The blocking connect completes against the listening acceptor before accept is called on the
  // same thread.
  client->connect(acceptor.local_endpoint());
  acceptor.accept(*server);
  client->set_option(asio::ip::tcp::no_delay(true));
  server->set_option(asio::ip::tcp::no_delay(true));
  auto tcp_received = asio::co_spawn(rt.new_strand(), tcp_receive_frames(client), asio::use_future);
  block_on(rt, tcp_send_frames(server));
  auto tcp_ms = tcp_received.get();

  // A short count on either side means a read failed or the stream ended early.
  if (quic_ms.size() != kFrames || tcp_ms.size() != kFrames) {
    std::printf("frames went missing (QUIC %zu, TCP %zu)\n", quic_ms.size(), tcp_ms.size());
    return 1;
  }
  auto q = percentiles(quic_ms);
  auto t = percentiles(tcp_ms);
  std::printf("100 KB frames at 60/s, %d frames, delivery latency:\n", kFrames);
  std::printf("  QUIC  p50 %.3f ms  p99 %.3f ms\n", q.p50, q.p99);
  std::printf("  TCP   p50 %.3f ms  p99 %.3f ms\n", t.p50, t.p99);
  std::printf("  QUIC p99 / TCP p99 = %.2f (goal: at most 2)\n", q.p99 / t.p99);

  // The clock starts before either side is spawned, so setup time is counted too.
  auto bulk_start = SteadyClock::now();
  auto bulk = asio::co_spawn(rt.new_strand(), bench::receive_bulk(pair->phone, kBulkBytes), asio::use_future);
  block_on(rt, bench::send_bulk(pair->conn, kBulkBytes));
  auto got = bulk.get();
  double seconds = bench::seconds_since(bulk_start);
  // The ceiling is 1,000,000 bytes per second, so for example 536,870,912 bytes in 2 s gives about
  // 268 MB/s, or 268x.
  double rate = static_cast<double>(got) / seconds;
  std::printf("bulk host -> phone: %.1f MB/s over %zu MB = %.0fx the 8 Mbit/s video ceiling (goal: at least 50x)\n",
              rate / 1e6, got >> 20, rate / kVideoCeilingBytesPerSecond);

  // The host link closes first, then the phone shuts down.
  block_on(rt, pair->link->close());
  block_on(rt, pair->phone->shutdown());
  return 0;
}
