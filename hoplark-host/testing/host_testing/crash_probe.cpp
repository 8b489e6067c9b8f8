// A test program, never installed: the executable's dispatch with roles that
// crash, so that the tests see how each role's crash ends the process.
//   hoplark_crash_probe <kind> <a role's arguments>
// The kinds: abort, assert, terminate; thread lets an exception escape a
// thread of the role's own; access-violation writes where nothing is
// mapped; fastfail ends the way a fail-fast does (Windows only); log-held
// terminates while another thread holds the lock of the log the service's
// panic hook writes to. Started by the service control manager, the service
// role crashes in its service thread when told to (host_testing/crash_service.h).
// With HOPLARK_CRASH_WITNESS naming a file, the crash exit writes the code
// it ends with there, so that a test tells its end from the C runtime's.
#undef NDEBUG
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crash_exit.h"
#include "base/log.h"
#include "host_testing/crash_service.h"
#include "startup/startup.h"

namespace {

using namespace std::chrono_literals;

std::string_view g_how;

// The watchdog's time in the probe: short, since a case that holds the
// log's lock always waits it out, and whichever of the hook and the
// watchdog ends the process, it ends with the same code.
constexpr auto kReportLimit = 1s;

// The log the service role's hook writes to: a write takes its lock.
std::mutex g_log_lock;

struct LockedLog final : hoplark::LogSink::Impl {
  void write(std::string_view) override { std::lock_guard held(g_log_lock); }
};

// Takes the log's lock on a thread that never lets go of it.
std::mutex g_hold_lock;
std::condition_variable g_hold_changed;
bool g_held = false;

void hold_the_log() {
  std::thread([] {
    g_log_lock.lock();
    std::unique_lock l(g_hold_lock);
    g_held = true;
    g_hold_changed.notify_all();
    g_hold_changed.wait(l, [] { return false; });
  }).detach();
  std::unique_lock l(g_hold_lock);
  g_hold_changed.wait(l, [] { return g_held; });
}

[[noreturn]] void crash() {
  if (g_how == "abort") std::abort();
  if (g_how == "assert") {
    volatile bool holds = false;
    assert(holds);
  }
  if (g_how == "terminate") std::terminate();
  if (g_how == "thread") {
    std::thread([] { throw std::runtime_error("escaped a thread"); }).join();
  }
  if (g_how == "access-violation") {
    // Not null: the compiler may not see through it and put a trap there.
    volatile std::uintptr_t nowhere = 16;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
  }
  if (g_how == "fastfail") hoplark::host::host_testing::fail_fast();
  if (g_how == "log-held") {
    hold_the_log();
    std::terminate();
  }
  std::_Exit(100);  // an unknown kind: a code no role's crash has
}

void witness(int code) {
  if (const char* path = std::getenv("HOPLARK_CRASH_WITNESS")) {
    if (std::FILE* f = std::fopen(path, "w")) {
      std::fprintf(f, "%d\n", code);
      std::fclose(f);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hoplark::host;
  if (argc < 2) return 100;
  g_how = argv[1];
  hoplark::set_crash_exit_witness(witness);
  Roles roles;
  roles.forget_everything = []() -> int { crash(); };
  roles.helper = [](std::string_view) -> int { crash(); };
  roles.service = [] {
    static const hoplark::LogSink log(std::make_shared<LockedLog>());
    return host_testing::crash_as_service(crash, log, kReportLimit);
  };
  roles.pair = []() -> int { crash(); };
  roles.user_app = [](bool) -> int { crash(); };
  roles.prepare = prepare_for_crashes;
  ProgramOutput output{[](std::string_view) {}, [](std::string_view) {}};
  std::vector<std::string_view> args(argv + 2, argv + argc);
  return dispatch_program(args, roles, output, false);
}
