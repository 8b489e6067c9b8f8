/*
 * Holds the system power request while the setting is on and the PC is not on battery. The
 * constructor makes the request once, and each apply reads the power status and sets or clears the
 * request only when the wanted state differs from holding_. The destructor clears a held request
 * and closes it.
 */
#include "service/keep_awake.h"

#include <fmt/format.h>

#include "base/error.h"

namespace hoplark::host {

bool on_battery(const std::optional<PowerStatus>& status) {
  if (!status) return false;
  return status->ac_line_status == 0 && (status->battery_flag < 128 || status->battery_flag == 255);
}

std::string power_source(const std::optional<PowerStatus>& status) {
  if (!status) return "the power status unknown (GetSystemPowerStatus failed), counted as on mains power";
  // A percentage of 255 or more is written as unknown.
  std::string battery = status->battery_life_percent < 255 ? fmt::format("{} percent", status->battery_life_percent)
                                                           : std::string("unknown");
  return fmt::format("{} (AC line status {}, battery flag {}, battery {})",
                     on_battery(status) ? "on battery" : "on mains power", status->ac_line_status, status->battery_flag,
                     battery);
}

KeepAwake::KeepAwake(bool keep_reachable, LogSink log, std::unique_ptr<PowerRequests> power)
    : setting(keep_reachable), power_(std::move(power)), log_(std::move(log)) {
  if (power_) {
    if (auto failed = power_->create("Hoplark keeps this PC reachable")) {
      log_(fmt::format("keep awake: no power request ({}): this PC may sleep", hex_code(*failed)));
      // Dropping the request turns every later apply into a no-op.
      power_.reset();
    }
  }
  apply();
}

KeepAwake::~KeepAwake() {
  if (!power_) return;
  if (holding_) {
    (void)power_->clear();
    holding_ = false;
    log_("keep awake: released, keep awake ended");
  }
  power_->close();
}

void KeepAwake::apply() {
  if (!power_) return;
  auto status = power_->read_status();
  bool wanted = setting && !on_battery(status);
  if (wanted && !holding_) {
    if (auto failed = power_->set()) {
      log_(fmt::format("keep awake: could not hold ({}), tried again at the next change", hex_code(*failed)));
      // holding_ stays false, so the next apply tries the set again.
      return;
    }
    holding_ = true;
    log_(fmt::format("keep awake: holding, the setting on and {}", power_source(status)));
  } else if (!wanted && holding_) {
    std::string reason = setting ? power_source(status) : std::string("the setting off");
    if (auto failed = power_->clear()) {
      log_(fmt::format("keep awake: could not release ({}), {}: still held, tried again at the next change",
                       hex_code(*failed), reason));
      // holding_ stays true, so the next apply tries the clear again.
      return;
    }
    holding_ = false;
    log_(fmt::format("keep awake: released, {}", reason));
  }
}

}  // namespace hoplark::host
