#include <pthread.h>

#include <string>
#include <string_view>

#include "base/runtime.h"

namespace hoplark {

void set_thread_name(std::string_view name) {
  // Linux allows 15 bytes and a terminator.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace hoplark
