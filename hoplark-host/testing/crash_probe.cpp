// A test program, never installed: the executable's dispatch with roles that
// crash, so that the tests see how each role's crash ends the process.
//   hoplark_crash_probe <abort|assert|terminate|thread> <a role's arguments>
// "thread" lets an exception escape a thread of the role's own. Started by
// the service control manager, the service role crashes in its service
// thread when told to (testing/crash_service.h).
#undef NDEBUG
#include <cassert>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "startup/startup.h"
#include "testing/crash_service.h"

namespace {

std::string_view g_how;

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
  std::_Exit(100);  // an unknown kind: a code no role's crash has
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hoplark::host;
  if (argc < 2) return 100;
  g_how = argv[1];
  Roles roles;
  roles.forget_everything = []() -> int { crash(); };
  roles.helper = [](std::string_view) -> int { crash(); };
  roles.service = [] { return testing::crash_as_service(crash); };
  roles.pair = []() -> int { crash(); };
  roles.user_app = [](bool) -> int { crash(); };
  roles.prepare = prepare_for_crashes;
  ProgramOutput output{[](std::string_view) {}, [](std::string_view) {}};
  std::vector<std::string_view> args(argv + 2, argv + argc);
  return dispatch_program(args, roles, output, false);
}
