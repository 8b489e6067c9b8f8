#include "base/crash_exit.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

namespace hoplark {

namespace {

// Read in a signal handler: a lock-free atomic is safe there.
std::atomic<int> g_crash_code{1};

extern "C" void on_abort_signal(int) {
  detail::end_process_now(g_crash_code.load(std::memory_order_relaxed));
}

// The default handler would say what ended the process before it aborts;
// this one says it too, then ends the process with the role's code.
void on_terminate() {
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
  detail::end_process_now(g_crash_code.load(std::memory_order_relaxed));
}

}  // namespace hoplark
