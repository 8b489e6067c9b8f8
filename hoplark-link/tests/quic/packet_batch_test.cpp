// Which packets of a flight share one send call, and how a batch goes out
// through a socket that segments it, refuses to, or runs out of room.
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link/address/reach.h"
#include "link/quic/packet_batch.h"

namespace hoplark::link::detail {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

const udp::endpoint kA(make_address("192.0.2.1"), 4000);
const udp::endpoint kB(make_address("192.0.2.2"), 4000);

struct Packet {
  udp::endpoint to;
  std::size_t len;
};

// One send call as the write loop makes it: where, the segment size, and
// how many packets it carries.
struct Call {
  udp::endpoint to;
  std::size_t segment;
  std::size_t packets;
  bool operator==(const Call&) const = default;
};

// Runs `packets` through a batch the way the write loop does: a packet that
// fits joins, a run that closes is sent, one that does not fit sends the
// batch before it and starts the next.
std::vector<Call> calls_for(const std::vector<Packet>& packets, std::size_t max_segments = 64,
                            std::size_t max_bytes = 65'000) {
  PacketBatch batch(kMaxUdpPayload, max_segments, max_bytes);
  std::vector<Call> calls;
  auto send = [&] {
    if (!batch.empty()) calls.push_back({batch.to(), batch.segment(), batch.count()});
    batch.clear();
  };
  for (const auto& p : packets) {
    auto slot = batch.slot();
    EXPECT_GE(slot.size(), p.len);
    if (batch.fits(p.to, p.len)) {
      batch.add(p.to, p.len);
      if (batch.closed()) send();
    } else {
      calls.push_back({batch.to(), batch.segment(), batch.count()});
      batch.restart_with(p.to, p.len);
    }
  }
  send();
  return calls;
}

std::vector<Packet> run(const udp::endpoint& to, std::size_t n, std::size_t len) {
  return std::vector<Packet>(n, Packet{to, len});
}

std::vector<Packet> operator+(std::vector<Packet> a, const std::vector<Packet>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PacketBatch, WhichPacketsShareASend) {
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<Call> calls;
  };
  const std::vector<Case> cases = {
      {"a 100 KB frame: full runs of 52 (the byte limit), then the rest with its short tail",
       run(kA, 81, kMaxUdpPayload) + run(kA, 1, 200),
       {{kA, kMaxUdpPayload, 52}, {kA, kMaxUdpPayload, 30}}},
      {"a short packet ends the run it joins",
       run(kA, 3, kMaxUdpPayload) + run(kA, 1, 50) + run(kA, 2, kMaxUdpPayload),
       {{kA, kMaxUdpPayload, 4}, {kA, kMaxUdpPayload, 2}}},
      {"a larger packet after a smaller first does not join",
       run(kA, 1, 300) + run(kA, 2, kMaxUdpPayload),
       {{kA, 300, 1}, {kA, kMaxUdpPayload, 2}}},
      {"equal short packets share a run", run(kA, 4, 60), {{kA, 60, 4}}},
      {"another address starts a new run",
       run(kA, 2, kMaxUdpPayload) + run(kB, 2, kMaxUdpPayload) + run(kA, 1, kMaxUdpPayload),
       {{kA, kMaxUdpPayload, 2}, {kB, kMaxUdpPayload, 2}, {kA, kMaxUdpPayload, 1}}},
      {"a lone acknowledgement", run(kA, 1, 45), {{kA, 45, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calls_for(c.packets), c.calls);
  }
}

TEST(PacketBatch, SegmentLimitClosesTheRun) {
  EXPECT_EQ(calls_for(run(kA, 130, 100), 64), (std::vector<Call>{{kA, 100, 64}, {kA, 100, 64}, {kA, 100, 2}}));
}

TEST(PacketBatch, PacketThatDidNotFitMovesToTheFront) {
  PacketBatch batch(kMaxUdpPayload, 64, 65'000);
  auto write = [&](std::uint8_t fill, std::size_t len) {
    auto slot = batch.slot();
    std::memset(slot.data(), fill, len);
  };
  write(1, kMaxUdpPayload);
  batch.add(kA, kMaxUdpPayload);
  write(2, 100);
  ASSERT_FALSE(batch.fits(kB, 100));
  batch.restart_with(kB, 100);
  ASSERT_EQ(batch.bytes().size(), 100u);
  EXPECT_EQ(batch.to(), kB);
  EXPECT_EQ(batch.segment(), 100u);
  for (auto b : batch.bytes()) ASSERT_EQ(b, 2);
}

// A socket that records what it is handed, with the answers a test sets.
class FakeSink : public DatagramSink {
 public:
  SendOutcome send(const udp::endpoint&, std::span<const std::uint8_t> bytes, std::size_t segment) override {
    if (segment != 0) {
      ++segmented_calls;
      if (refuse_segments) return SendOutcome::Refused;
    } else {
      ++single_calls;
      if (room == 0) return SendOutcome::WouldBlock;
      if (room > 0) --room;
    }
    if (segment != 0 && block_segments) return SendOutcome::WouldBlock;
    if (segment == 0 && fail_every != 0 && single_calls % fail_every == 0) return SendOutcome::Failed;
    auto cut = segment == 0 ? bytes.size() : segment;
    for (std::size_t at = 0; at < bytes.size(); at += cut) {
      auto piece = bytes.subspan(at, std::min(cut, bytes.size() - at));
      datagrams.emplace_back(piece.begin(), piece.end());
    }
    return SendOutcome::Sent;
  }
  bool refuse_segments = false;
  bool block_segments = false;
  int room = -1;  // single sends the socket takes before it is full; -1: no limit
  int fail_every = 0;
  int segmented_calls = 0;
  int single_calls = 0;
  std::vector<std::vector<std::uint8_t>> datagrams;
};

// `n` packets of `segment` bytes but a shorter last one, each filled with
// its own index.
std::vector<std::uint8_t> flight(std::size_t n, std::size_t segment, std::size_t last) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < n; ++i)
    bytes.insert(bytes.end(), i + 1 == n ? last : segment, static_cast<std::uint8_t>(i));
  return bytes;
}

void expect_packets(const FakeSink& sink, std::size_t n, std::size_t segment, std::size_t last) {
  ASSERT_EQ(sink.datagrams.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(fmt::format("packet {}", i));
    EXPECT_EQ(sink.datagrams[i], std::vector<std::uint8_t>(i + 1 == n ? last : segment, static_cast<std::uint8_t>(i)));
  }
}

TEST(SendBatch, OneCallWhereTheSystemSegments) {
  FakeSink sink;
  bool segmentation = true;
  auto bytes = flight(5, kMaxUdpPayload, 300);
  auto sent = send_batch(sink, segmentation, kA, bytes, kMaxUdpPayload);
  EXPECT_EQ(sent.taken, bytes.size());
  EXPECT_FALSE(sent.would_block);
  EXPECT_EQ(sink.segmented_calls, 1);
  EXPECT_EQ(sink.single_calls, 0);
  EXPECT_TRUE(segmentation);
  expect_packets(sink, 5, kMaxUdpPayload, 300);
}

TEST(SendBatch, RefusedSegmentationFallsBackOnceAndForGood) {
  FakeSink sink;
  sink.refuse_segments = true;
  bool segmentation = true;
  auto first = flight(5, kMaxUdpPayload, 300);
  auto sent = send_batch(sink, segmentation, kA, first, kMaxUdpPayload);
  // Every packet of the refused batch still goes out, in order.
  EXPECT_EQ(sent.taken, first.size());
  EXPECT_FALSE(segmentation);
  expect_packets(sink, 5, kMaxUdpPayload, 300);
  // The refusal is remembered: later batches go packet by packet at once.
  sink.datagrams.clear();
  auto second = flight(3, kMaxUdpPayload, kMaxUdpPayload);
  send_batch(sink, segmentation, kA, second, kMaxUdpPayload);
  EXPECT_EQ(sink.segmented_calls, 1);
  EXPECT_EQ(sink.single_calls, 8);
  expect_packets(sink, 3, kMaxUdpPayload, kMaxUdpPayload);
}

TEST(SendBatch, SinglePacketNeedsNoSegmentation) {
  FakeSink sink;
  sink.refuse_segments = true;
  bool segmentation = true;
  std::vector<std::uint8_t> one(kMaxUdpPayload, 7);
  EXPECT_EQ(send_batch(sink, segmentation, kA, one, kMaxUdpPayload).taken, kMaxUdpPayload);
  EXPECT_EQ(sink.segmented_calls, 0);
  EXPECT_TRUE(segmentation);
}

TEST(SendBatch, FullSocketStopsAtAPacketBoundary) {
  FakeSink sink;
  sink.room = 2;
  bool segmentation = false;
  auto bytes = flight(5, kMaxUdpPayload, 300);
  auto sent = send_batch(sink, segmentation, kA, bytes, kMaxUdpPayload);
  EXPECT_TRUE(sent.would_block);
  EXPECT_EQ(sent.taken, 2 * kMaxUdpPayload);
  // A segmented send the socket has no room for takes nothing.
  FakeSink busy;
  busy.block_segments = true;
  segmentation = true;
  sent = send_batch(busy, segmentation, kA, bytes, kMaxUdpPayload);
  EXPECT_TRUE(sent.would_block);
  EXPECT_EQ(sent.taken, 0u);
  EXPECT_TRUE(segmentation);
}

TEST(SendBatch, ALostPacketDoesNotStopTheRest) {
  FakeSink sink;
  sink.fail_every = 2;
  bool segmentation = false;
  auto bytes = flight(4, kMaxUdpPayload, kMaxUdpPayload);
  auto sent = send_batch(sink, segmentation, kA, bytes, kMaxUdpPayload);
  EXPECT_EQ(sent.taken, bytes.size());
  EXPECT_FALSE(sent.would_block);
  EXPECT_EQ(sink.single_calls, 4);
  EXPECT_EQ(sink.datagrams.size(), 2u);
}

}  // namespace
}  // namespace hoplark::link::detail
