/*
 * Tests EventQueue: each send queues one event and wakes the window once, and drain returns
 * everything queued in arrival order, then leaves the queue empty. Under concurrent senders, each
 * sender's order survives. A job holding its own shared_ptr keeps the queue alive after the
 * window's reference goes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "model/event_queue.h"

namespace hoplark::setup {
namespace {

// Counts the wakes of the one window the tests use.
class CountingWake : public WindowWake {
 public:
  void wake(WindowHandle window) override {
    // Every send in these tests passes this handle, so the wake must receive it unchanged.
    EXPECT_EQ(window, reinterpret_cast<WindowHandle>(0x1234));
    wakes.fetch_add(1);
  }
  std::atomic<int> wakes{0};
};

TEST(EventQueueTest, DrainsInArrivalOrderAndWakesOncePerSend) {
  auto wake = std::make_shared<CountingWake>();
  auto queue = std::make_shared<EventQueue>(wake);
  auto window = reinterpret_cast<WindowHandle>(0x1234);

  EventQueue::send(queue, window, install_event::Started{u"C:\\T\\install.log", "Temp\\X\\install.log"});
  EventQueue::send(queue, window, install_event::Progress{InstallPhase::CopyingFiles});
  EventQueue::send(queue, window, install_event::Finished{0});
  EXPECT_EQ(wake->wakes.load(), 3);

  auto events = EventQueue::drain(*queue);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<install_event::Started>(events[0]).log_path, u"C:\\T\\install.log");
  EXPECT_EQ(std::get<install_event::Progress>(events[1]).phase, InstallPhase::CopyingFiles);
  EXPECT_EQ(std::get<install_event::Finished>(events[2]).exit_code, 0u);
  EXPECT_TRUE(EventQueue::drain(*queue).empty());
}

TEST(EventQueueTest, KeepsEverySenderOrderUnderConcurrency) {
  auto wake = std::make_shared<CountingWake>();
  auto queue = std::make_shared<EventQueue>(wake);
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([queue, s] {
      for (int i = 0; i < kEach; ++i) {
        EventQueue::send(queue, reinterpret_cast<WindowHandle>(0x1234),
                         install_event::Failed{static_cast<std::uint32_t>(s * kEach + i)});
      }
    });
  }
  std::vector<InstallEvent> got;
  // Draining runs while the senders still send, until all 4 × 500 = 2000 events arrive; the thread
  // yields after a drain that leaves some missing.
  while (got.size() < kSenders * kEach) {
    for (auto& e : EventQueue::drain(*queue)) got.push_back(std::move(e));
    if (got.size() < kSenders * kEach) std::this_thread::yield();
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(wake->wakes.load(), kSenders * kEach);
  // Each code is s × 500 + i. For example, 1503 gives sender 3 (1503 / 500) and index 3 (1503 %
  // 500). Each index must exceed that sender's previous one, and the start at -1 admits index 0.
  std::vector<int> last(kSenders, -1);
  for (const auto& e : got) {
    auto code = static_cast<int>(std::get<install_event::Failed>(e).code);
    EXPECT_GT(code % kEach, last[code / kEach]);
    last[code / kEach] = code % kEach;
  }
}

TEST(EventQueueTest, TheJobsReferenceKeepsTheQueue) {
  auto queue = std::make_shared<EventQueue>(nullptr);
  InstallJob job{queue, nullptr, {}, Version{0, 4, 3}};
  std::weak_ptr<EventQueue> watch = queue;
  queue.reset();  // the window lets go first
  EventQueue::send(job.queue, job.window, install_event::Cancelled{});
  EXPECT_EQ(EventQueue::drain(*job.queue).size(), 1u);
  // Once the job's reference goes, nothing else owns the queue.
  job.queue.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace hoplark::setup
