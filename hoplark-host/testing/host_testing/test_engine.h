// An engine for tests: a thread that puts pictures of a given size on the
// session's queue at a given rate, in the form a phone receives them (the
// header, then an IDR slice for key frames and one non-IDR slice otherwise,
// each behind its 4-byte length; the SPS and PPS only in the "codec" event),
// with the "stream" and "codec" events first. It records what it is handed and can be
// told to fail, to give up with a fatal text, or never to let go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "video/avcc.h"
#include "wire/events.h"
#include "wire/frame.h"

namespace hoplark::host::host_testing {

struct TestEngineOptions {
  std::chrono::nanoseconds interval{std::chrono::milliseconds(33)};  // between pictures
  std::size_t picture_bytes = 4'000;
  std::size_t key_bytes = 12'000;
  // Other pictures vary in size over [picture_bytes, picture_bytes + spread),
  // the same sequence on every run.
  std::size_t picture_spread = 0;
  // A key frame every this many pictures besides the asked ones; 0: only asked.
  std::uint32_t key_every = 0;
  // Pictures start on a fixed schedule rather than an interval after the last
  // one, so the rate holds however long a picture takes to make.
  bool fixed_schedule = false;
  // Called on the engine's thread just before each picture is pushed, with its
  // sequence number and whether it is a key frame (benchmarks stamp times).
  std::function<void(std::uint32_t seq, bool key)> on_push;
  // Called at the start of every handle() on the calling thread; a test
  // stalls the engine's calls with it.
  std::function<void()> on_handle;
  std::optional<std::string> fail_start;  // start fails with this text
  std::optional<std::string> give_up;     // queue this fatal text after the first picture
  bool never_let_go = false;              // the thread count never falls to 0
  // Called on the engine's thread once it has stopped, before it lets go.
  std::function<void()> before_let_go;
  bool ignore_hold = false;  // keeps producing while told to hold
  std::uint32_t height = 720;
};

// What every engine of a test recorded, shared so the test can look after the
// session has dropped its engine.
struct TestEngineLog {
  // Waits until pred() holds; pred runs with `mu` held and is checked again
  // after every change. False when the limit passed first.
  bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, pred);
  }
  // Changes the log under its lock and wakes the waiters.
  template <class F>
  void note(F&& f) {
    std::lock_guard lock(mu);
    f();
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  std::vector<VideoSettings> started;
  std::vector<wire::PhoneMsg> handled;
  int key_frames = 0;
  std::vector<bool> holds;
  int stops = 0;
  std::vector<std::chrono::steady_clock::time_point> start_times;
  std::vector<std::chrono::steady_clock::time_point> let_go_times;
  // The thread counts of engines that never let go, kept alive past the
  // engines themselves (a dropped count would read as let go).
  std::vector<WatchSender<std::size_t>> held_counts;
};

class TestEngine final : public Engine {
 public:
  TestEngine(TestEngineOptions options, std::shared_ptr<TestEngineLog> log)
      : options_(std::move(options)), log_(std::move(log)) {
    auto [tx, rx] = make_watch<std::size_t>(0);
    threads_.emplace(std::move(tx));
  }
  ~TestEngine() override {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  Result<void> start(VideoSettings settings, OutQueue queue) override {
    if (started_) return fail("this engine was started before");
    started_ = true;
    log_->note([&] {
      log_->started.push_back(settings);
      log_->start_times.push_back(std::chrono::steady_clock::now());
    });
    if (options_.fail_start) return fail(*options_.fail_start);
    threads_->send(1);
    if (options_.never_let_go) log_->note([&] { log_->held_counts.push_back(*threads_); });
    thread_ = std::thread([this, settings, queue = std::move(queue)]() mutable { run(settings, std::move(queue)); });
    return {};
  }

  void handle(wire::PhoneMsg msg) override {
    if (options_.on_handle) options_.on_handle();
    log_->note([&] { log_->handled.push_back(std::move(msg)); });
  }
  void key_frame() override {
    want_key_ = true;
    log_->note([&] { ++log_->key_frames; });
  }
  void hold(bool on) override {
    holding_ = on && !options_.ignore_hold;
    log_->note([&] { log_->holds.push_back(on); });
  }
  void stop() override {
    if (stopped_.exchange(true)) return;
    log_->note([&] { ++log_->stops; });
    cv_.notify_all();
  }
  WatchReceiver<std::size_t> status() override { return threads_->subscribe(); }

  // Annex B access units as an encoder would give them.
  static std::vector<std::uint8_t> access_unit(bool key, std::size_t size) {
    std::vector<std::uint8_t> out;
    auto nal = [&out](std::initializer_list<std::uint8_t> head, std::size_t body) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), head);
      for (std::size_t i = 0; i < body; ++i) out.push_back(static_cast<std::uint8_t>(0x55 + (i % 7)));
    };
    if (key) {
      nal({0x67, 0x42, 0xc0, 0x1f}, 8);  // SPS, constrained baseline 3.1
      nal({0x68, 0xce, 0x3c, 0x80}, 0);  // PPS
      nal({0x65, 0x88}, size > 40 ? size - 40 : 1);
    } else {
      nal({0x41, 0x9a}, size > 8 ? size - 8 : 1);
    }
    return out;
  }

 private:
  void run(VideoSettings settings, OutQueue queue) {
    set_thread_name("hoplark-video");
    std::uint32_t width = settings.width;
    std::uint32_t height = options_.height;
    queue.push(OutItem::Frame{wire::Frame::event(wire::event_stream(width, height, settings.fps, settings.bitrate))});
    auto first = access_unit(true, options_.key_bytes);
    auto picture = video::annexb_to_avcc(first);
    if (picture.sps && picture.pps) {
      if (auto avcc = video::avcc_record(*picture.sps, *picture.pps)) {
        queue.push(OutItem::Frame{wire::Frame::event(wire::event_codec(*avcc, width, height))});
      }
    }
    auto begun = std::chrono::steady_clock::now();
    auto next = begun;
    std::uint32_t seq = 0;
    bool key = true;
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (!holding_ || key || want_key_) {
        if (want_key_.exchange(false)) key = true;
        if (options_.key_every != 0 && seq % options_.key_every == 0) key = true;
        auto au = access_unit(key, key ? options_.key_bytes : picture_size(seq));
        if (options_.on_push) options_.on_push(seq, key);
        auto header =
            wire::VideoHeader::for_picture(seq++, std::chrono::steady_clock::now() - begun, width, height, key).to_be();
        std::vector<std::uint8_t> payload(header.begin(), header.end());
        video::annexb_to_avcc_into(au, payload);
        // A picture the queue refuses makes the next one a key frame.
        key = !queue.push_video(std::move(payload), key);
        if (options_.give_up && seq == 1) {
          queue.push_fatal(*options_.give_up);
          break;
        }
      }
      if (options_.fixed_schedule) {
        next += options_.interval;
        cv_.wait_until(lock, next, [this] { return stopped_.load(); });
      } else {
        cv_.wait_for(lock, options_.interval, [this] { return stopped_.load(); });
      }
    }
    lock.unlock();
    queue.close();
    if (options_.before_let_go) options_.before_let_go();
    log_->note([&] { log_->let_go_times.push_back(std::chrono::steady_clock::now()); });
    if (!options_.never_let_go) threads_->send(0);
  }

  std::size_t picture_size(std::uint32_t seq) const {
    if (options_.picture_spread == 0) return options_.picture_bytes;
    std::uint32_t h = seq * 2654435761u;  // a fixed scatter of the sequence number
    return options_.picture_bytes + (h >> 8) % options_.picture_spread;
  }

  TestEngineOptions options_;
  std::shared_ptr<TestEngineLog> log_;
  std::optional<WatchSender<std::size_t>> threads_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> want_key_{false};
  std::atomic<bool> holding_{false};
  bool started_ = false;
};

// A factory whose engines share one log and one set of options.
inline EngineFactory test_engine_factory(std::shared_ptr<TestEngineOptions> options,
                                         std::shared_ptr<TestEngineLog> log) {
  return
      [options, log](const Phone&) -> std::unique_ptr<Engine> { return std::make_unique<TestEngine>(*options, log); };
}

}  // namespace hoplark::host::host_testing
