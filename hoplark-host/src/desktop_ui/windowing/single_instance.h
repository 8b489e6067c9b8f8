// One app of a kind per Windows session: a named mutex is the claim, and a
// second launch finds the first instance's host window by its class to hand
// over to it. The decisions run over a small system interface so that every
// outcome can be shown without Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/log.h"

namespace hoplark::host {

struct SingleInstance {
  enum class Kind { First, Running, Starting, Refused };
  Kind kind = Kind::First;
  std::uintptr_t window = 0;  // Running: the first instance's host window
  friend bool operator==(const SingleInstance&, const SingleInstance&) = default;
};

class InstanceSystem {
 public:
  struct Mutex {
    bool made = false;        // a valid handle came back
    std::uint32_t error = 0;  // the Windows error code after the call, 0 for none
  };
  virtual ~InstanceSystem() = default;
  // CreateMutexW(no attributes, not owned, name) after SetLastError(0); a made
  // handle stays held until close_mutex.
  virtual Mutex create_mutex(std::string_view name) = 0;
  virtual void close_mutex() = 0;
  // FindWindowW(class, no title): the window, or 0.
  virtual std::uintptr_t find_window(std::string_view class_name) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds time) = 0;
};

inline constexpr std::chrono::milliseconds kFindWindowPause{50};
inline constexpr std::chrono::seconds kFindWindowLimit{2};

// Never fails: every Windows failure maps to an outcome. Holding the mutex of
// a First outcome is the claim, so it is never closed.
SingleInstance claim_single_instance(InstanceSystem& system, const LogSink& log, std::string_view mutex_name,
                                     std::string_view class_name);

}  // namespace hoplark::host
