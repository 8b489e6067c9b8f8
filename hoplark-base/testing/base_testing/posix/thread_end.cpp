#include "base_testing/thread_end.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace hoplark::base_testing {
namespace {

struct ThreadEnd {
  std::promise<void>* ended = nullptr;
  ~ThreadEnd() {
    if (auto* p = std::exchange(ended, nullptr)) p->set_value();
  }
};
thread_local ThreadEnd t_thread_end;

}  // namespace

void set_when_thread_ends(std::promise<void>& ended) {
  t_thread_end.ended = &ended;
}

std::vector<std::uint64_t> process_threads() {
  std::vector<std::uint64_t> ids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) std::abort();
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] != '.') ids.push_back(std::stoull(e->d_name));
  }
  closedir(tasks);
  return ids;
}

bool wait_for_thread_end(std::uint64_t id, std::chrono::milliseconds limit) {
  // Linux has no wait for a thread that one did not make: its entry under
  // /proc is looked at until it goes.
  const std::string entry = "/proc/self/task/" + std::to_string(id);
  const auto until = std::chrono::steady_clock::now() + limit;
  struct stat st {};
  while (stat(entry.c_str(), &st) == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace hoplark::base_testing
