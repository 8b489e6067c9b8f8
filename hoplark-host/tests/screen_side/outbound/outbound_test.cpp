/*
 * Checks the outbound queue that carries event frames, video and fatal texts from any number of
 * producer copies to one receiver. OutQueue::make returns the producing and receiving ends as a
 * pair, and copies of the producer share one queue. The receiver finishes either after the single
 * end marker that close queues or once every producer is gone. Video is wrapped with a five-byte
 * prefix, and at most three video items may wait; frames and fatals still queue when that room is
 * full. Items can be received in a blocking form, a non-blocking try form and an awaitable one.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/runtime.h"
#include "outbound/outbound.h"

namespace hoplark::host {
namespace {

wire::Bytes event_frame(std::string_view text) {
  return wire::Frame::make(wire::FrameKind::Event, text);
}

// What an item is, in a form a test can compare.
std::string describe(const std::optional<OutItem>& item) {
  if (!item) return "nothing";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, OutItem::Frame>) {
          // Frames and video both carry a five-byte prefix, which is cut off so the description
          // shows the payload or its length.
          return "frame " + std::string(v.bytes.begin() + 5, v.bytes.end());
        } else if constexpr (std::is_same_v<T, OutItem::Video>) {
          return std::string(v.key ? "key " : "video ") + std::to_string(v.bytes.size() - 5);
        } else if constexpr (std::is_same_v<T, OutItem::Fatal>) {
          return "fatal " + v.text;
        } else {
          return "end";
        }
      },
      item->value);
}

// The payload {9, 8, 7} gets kind 1 and its length 3 as four big-endian bytes in front: {1, 0, 0,
// 0, 3, 9, 8, 7}.
TEST(OutQueueTest, VideoIsWrappedAsAKindOneFrame) {
  auto [q, rx] = OutQueue::make();
  ASSERT_TRUE(q.push_video({9, 8, 7}, true));
  auto item = rx.recv_blocking();
  ASSERT_TRUE(item);
  const auto& video = std::get<OutItem::Video>(item->value);
  EXPECT_EQ(video.bytes, (wire::Bytes{1, 0, 0, 0, 3, 9, 8, 7}));
  EXPECT_TRUE(video.key);
}

TEST(OutQueueTest, PayloadLimitIsInclusive) {
  auto [q, rx] = OutQueue::make();
  // A payload of exactly the limit is accepted, and one byte more is refused without queuing
  // anything.
  EXPECT_TRUE(q.push_video(wire::Bytes(kVideoPayloadLimit), false));
  EXPECT_FALSE(q.push_video(wire::Bytes(kVideoPayloadLimit + 1), false));
  EXPECT_EQ(q.queued_video(), 1u);
  q.close();
  EXPECT_EQ(describe(rx.recv_blocking()), "video 8388608");
  EXPECT_EQ(describe(rx.recv_blocking()), "nothing");
}

// Three videos fill the video room and a fourth is refused, yet a frame and a fatal pushed
// afterwards still queue, and everything leaves in the order it went in.
TEST(OutQueueTest, AtMostThreePicturesWaitButFramesAndFatalsAlwaysGo) {
  auto [q, rx] = OutQueue::make();
  EXPECT_TRUE(q.push_video(wire::Bytes(1), false));
  EXPECT_TRUE(q.push_video(wire::Bytes(2), true));
  EXPECT_TRUE(q.push_video(wire::Bytes(3), false));
  EXPECT_FALSE(q.push_video(wire::Bytes(4), true));
  EXPECT_EQ(q.queued_video(), 3u);
  q.push(OutItem::Frame{event_frame("e")});
  q.push_fatal("gave up");
  EXPECT_EQ(describe(rx.recv_blocking()), "video 1");
  // The count falls as soon as a video item is received, freeing room for one more.
  EXPECT_EQ(q.queued_video(), 2u);
  // Taking one makes room for the next.
  EXPECT_TRUE(q.push_video(wire::Bytes(5), false));
  EXPECT_FALSE(q.push_video(wire::Bytes(6), false));
  q.close();
  std::vector<std::string> rest;
  while (auto item = rx.recv_blocking()) rest.push_back(describe(item));
  EXPECT_EQ(rest, (std::vector<std::string>{"key 2", "video 3", "frame e", "fatal gave up", "video 5"}));
  EXPECT_EQ(q.queued_video(), 0u);
}

// A second close adds no second end marker, and every push after close is dropped, with push_video
// reporting false.
TEST(OutQueueTest, CloseQueuesOneEndAndLaterPushesAreDropped) {
  auto [q, rx] = OutQueue::make();
  q.push_fatal("before");
  q.close();
  q.close();
  q.push_fatal("after");
  q.push(OutItem::Frame{event_frame("after")});
  EXPECT_FALSE(q.push_video(wire::Bytes(1), true));
  // The fatal text and a single end marker.
  EXPECT_EQ(rx.waiting(), 2u);
  EXPECT_EQ(describe(rx.recv_blocking()), "fatal before");
  EXPECT_FALSE(rx.finished());
  EXPECT_EQ(describe(rx.recv_blocking()), "nothing");
  EXPECT_TRUE(rx.finished());
  // Once finished, receives return at once without touching the channel;
  // the producer is still alive, so a wait on the channel would never end.
  EXPECT_EQ(describe(rx.recv_blocking()), "nothing");
  Runtime rt;
  EXPECT_EQ(describe(block_on(rt, rx.recv())), "nothing");
}

// The copy and the moved-to producer both go out of scope at the closing brace, leaving no
// producer; the receiver drains what was queued and then sees the end.
TEST(OutQueueTest, AllProducersGoneWithoutClose) {
  auto [q, rx] = OutQueue::make();
  {
    auto other = q;
    other.push(OutItem::Frame{event_frame("1")});
    q.push_video(wire::Bytes(2), false);
    auto moved = std::move(q);
  }
  EXPECT_EQ(describe(rx.recv_blocking()), "frame 1");
  EXPECT_EQ(describe(rx.recv_blocking()), "video 2");
  EXPECT_EQ(describe(rx.recv_blocking()), "nothing");
  EXPECT_TRUE(rx.finished());
}

// With the receiver gone, push_video reports false and counts nothing, while fatal pushes and
// repeated closes still return.
TEST(OutQueueTest, ConsumerGone) {
  auto made = OutQueue::make();
  OutQueue q = std::move(made.first);
  { auto rx = std::move(made.second); }
  EXPECT_FALSE(q.push_video(wire::Bytes(1), true));
  EXPECT_FALSE(q.push_video(wire::Bytes(1), true));
  EXPECT_EQ(q.queued_video(), 0u);
  q.push_fatal("nobody hears this");
  q.close();
  q.close();
}

// Four threads push 2000 frames each, labelled producer:index. The closer thread closes only after
// joining them all, so the receiver sees all 8000 items before the end.
TEST(OutQueueTest, OrderIsKeptAcrossProducers) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto [q, rx] = OutQueue::make();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, q = q]() mutable {
      for (int i = 0; i < kEach; ++i) q.push(OutItem::Frame{event_frame(std::to_string(p) + ":" + std::to_string(i))});
    });
  }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    q.close();
  });
  while (auto item = rx.recv_blocking()) {
    const auto& bytes = std::get<OutItem::Frame>(item->value).bytes;
    std::string text(bytes.begin() + 5, bytes.end());
    int p = std::stoi(text.substr(0, text.find(':')));
    int i = std::stoi(text.substr(text.find(':') + 1));
    // Each producer's items arrive in the order it sent them.
    EXPECT_EQ(i, next[p]);
    next[p] = i + 1;
    ++total;
  }
  closer.join();
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(OutQueueTest, EndStaysLastWhileProducersRace) {
  // Producers push while another thread closes: whatever got in before the
  // close arrives, then the end, and nothing after it.
  for (int round = 0; round < 20; ++round) {
    auto [q, rx] = OutQueue::make();
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([q = q]() mutable {
        for (int i = 0; i < 200; ++i) {
          q.push_fatal("x");
          q.push_video(wire::Bytes(1), false);
        }
      });
    }
    // This close may land before, among or after the producers' pushes; each round checks only
    // what follows the end.
    q.close();
    for (auto& t : producers) t.join();
    while (rx.recv_blocking()) {
    }
    EXPECT_TRUE(rx.finished());
    // Producers are still alive here (q): nothing may follow the end marker.
    EXPECT_EQ(rx.waiting(), 0u);
  }
}

TEST(OutQueueTest, AwaitableReceiveWaitsForTheNextItem) {
  Runtime rt;
  auto [q, rx] = OutQueue::make();
  // Each co_await suspends until an item or the end arrives, and an empty item means the end.
  auto drain = [](OutReceiver* rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto item = co_await rx->recv();
      if (!item) break;
      out.push_back(describe(item));
    }
    co_return out;
  };
  // The drain runs on its own strand while a plain thread produces, so the awaitable receive has
  // to wait across threads.
  auto fut = asio::co_spawn(rt.new_strand(), drain(&rx), asio::use_future);
  std::thread producer([q = q]() mutable {
    q.push(OutItem::Frame{event_frame("a")});
    q.push_video(wire::Bytes(7), true);
    q.push_fatal("done");
    q.close();
  });
  producer.join();
  EXPECT_EQ(fut.get(), (std::vector<std::string>{"frame a", "key 7", "fatal done"}));
  EXPECT_EQ(q.queued_video(), 0u);
}

}  // namespace
}  // namespace hoplark::host
