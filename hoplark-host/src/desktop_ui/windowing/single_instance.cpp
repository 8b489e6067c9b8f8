/*
 * Picks the single-instance outcome from one mutex call. When another process already has the
 * name, it also runs a bounded search for the first instance's host window.
 */
#include "windowing/single_instance.h"

#include <fmt/format.h>

namespace hoplark::host {

namespace {

constexpr std::uint32_t kAlreadyExists = 183;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kInvalidHandle = 6;

// Polls every kFindWindowPause until kFindWindowLimit has passed. Finding the window gives
// Running; running out of time gives Starting, meaning the name is held but no window of the class
// has appeared yet.
SingleInstance find_first(InstanceSystem& system, std::string_view class_name) {
  const auto start = system.now();
  for (;;) {
    if (const auto window = system.find_window(class_name); window != 0) {
      return {.kind = SingleInstance::Kind::Running, .window = window};
    }
    if (system.now() - start >= kFindWindowLimit) return {.kind = SingleInstance::Kind::Starting};
    system.sleep_for(kFindWindowPause);
  }
}

}  // namespace

SingleInstance claim_single_instance(InstanceSystem& system, const LogSink& log, std::string_view mutex_name,
                                     std::string_view class_name) {
  const auto mutex = system.create_mutex(mutex_name);
  if (mutex.made) {
    // A handle with no already-exists error means this call created the mutex; the handle stays
    // open as the claim.
    if (mutex.error != kAlreadyExists) return {.kind = SingleInstance::Kind::First};
    // An existing mutex opened here is no claim, so its handle is closed before the owner is
    // looked for.
    system.close_mutex();
    return find_first(system, class_name);
  }
  switch (mutex.error) {
    // Access denied is treated like an existing mutex, so the search for the first window runs.
    case kAccessDenied:
      return find_first(system, class_name);
    case kInvalidHandle:
      log(
          fmt::format("one instance: the name {} is held by something that is not Hoplark's mutex (error {}): "
                      "Hoplark does not start",
                      mutex_name, mutex.error));
      return {.kind = SingleInstance::Kind::Refused};
    // Any other error still starts the app, so an unexpected failure cannot keep it from running.
    default:
      log(fmt::format("one instance: Windows could not make the mutex {} (error {}): starting as the first", mutex_name,
                      mutex.error));
      return {.kind = SingleInstance::Kind::First};
  }
}

}  // namespace hoplark::host
