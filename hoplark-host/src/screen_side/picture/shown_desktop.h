// The name of the desktop the phone has seen a picture of, shared between the
// video thread (which fills and empties it) and the input thread (which drops
// input meant for a desktop the phone has not seen).
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace hoplark::host {

class ShownDesktopSlot {
 public:
  void set(std::optional<std::string> name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return name_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> name_;
};

}  // namespace hoplark::host
