#include "base/crash_exit.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace hoplark {

namespace {

// Read in a signal handler: a lock-free atomic is safe there.
std::atomic<int> g_crash_code{1};
std::atomic<void (*)(int)> g_witness{nullptr};

[[noreturn]] void end_with_crash_code() {
  const int code = g_crash_code.load(std::memory_order_relaxed);
  if (auto* witness = g_witness.load(std::memory_order_acquire)) witness(code);
  detail::end_process_now(code);
}

extern "C" void on_abort_signal(int) {
  end_with_crash_code();
}

// Never freed: the watchdog thread may still wait on it while the process
// ends.
struct Watchdog {
  std::chrono::milliseconds limit;
  std::mutex lock;
  std::condition_variable armed_changed;
  bool armed = false;
};
std::atomic<Watchdog*> g_watchdog{nullptr};

void watch(Watchdog* dog) {
  {
    std::unique_lock held(dog->lock);
    dog->armed_changed.wait(held, [&] { return dog->armed; });
  }
  // Nothing here takes a lock the crash may hold: the report had its time.
  std::this_thread::sleep_for(dog->limit);
  end_with_crash_code();
}

// The default handler would say what ended the process before it aborts;
// this one says it too, then ends the process with the role's code.
void on_terminate() {
  begin_crash_report();
  std::string what = "terminate was called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what += std::string(" after an exception: ") + x.what();
    } catch (...) {
      what += " after an unknown exception";
    }
  }
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  crash_exit();
}

}  // namespace

void install_crash_exit(int code) {
  g_crash_code.store(code, std::memory_order_relaxed);
  detail::quiet_crash_reports();
  std::signal(SIGABRT, on_abort_signal);
  std::set_terminate(on_terminate);
}

void crash_exit() {
  end_with_crash_code();
}

void start_crash_report_watchdog(std::chrono::milliseconds limit) {
  auto* dog = new Watchdog{limit, {}, {}, false};
  Watchdog* none = nullptr;
  if (!g_watchdog.compare_exchange_strong(none, dog, std::memory_order_acq_rel)) {
    delete dog;
    return;
  }
  try {
    std::thread(watch, dog).detach();
  } catch (...) {
    // No thread to be had: the report runs without a limit, as before.
  }
}

void begin_crash_report() {
  auto* dog = g_watchdog.load(std::memory_order_acquire);
  if (dog == nullptr) return;
  std::lock_guard held(dog->lock);
  dog->armed = true;
  dog->armed_changed.notify_all();
}

void set_crash_exit_witness(void (*witness)(int code)) {
  g_witness.store(witness, std::memory_order_release);
}

namespace detail {

std::uint32_t crash_error_mode(std::uint32_t inherited) {
  // SEM_NOGPFAULTERRORBOX keeps Windows Error Reporting away from a fault
  // altogether, and with it the Application Error event that names the
  // faulting module and place, the only trace such a fault leaves; a parent
  // that set it for itself passes it on, so it is taken out. The other
  // inherited flags stay (an alignment-fault flag cannot be taken back).
  return (inherited & ~kNoGpFaultErrorBox) | kFailCriticalErrors | kNoOpenFileErrorBox;
}

}  // namespace detail

}  // namespace hoplark
