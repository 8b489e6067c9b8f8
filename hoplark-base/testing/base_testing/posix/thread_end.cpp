#include "base_testing/thread_end.h"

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

}  // namespace hoplark::base_testing
