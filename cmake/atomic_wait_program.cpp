// A Windows program for the self-test of cmake/check-atomic-waits: a stop
// callback that the stopping thread runs while its owner may be leaving it,
// whose end waits on libstdc++'s atomic wait. The check must refuse it.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>

int main() {
  std::stop_source source;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread sleeper([&] {
    std::stop_callback on_stop(source.get_token(), [&] {
      std::lock_guard lock(mu);
      stopped = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return stopped; });
  });
  source.request_stop();
  sleeper.join();
  std::puts(stopped ? "stopped" : "slept");
  return 0;
}
