// Keeps the PC from sleeping while the keep-reachable setting is on and the
// PC runs on mains power, through one system power request that is set or
// cleared each time its owner asks it to look again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"

namespace hoplark::host {

// The power status bytes as the system reports them.
struct PowerStatus {
  std::uint8_t ac_line_status = 0;
  std::uint8_t battery_flag = 0;
  std::uint8_t battery_life_percent = 0;
};

// On battery only when read, AC line off and a battery present (flag below
// 128, or 255 for unknown); an unreadable status counts as mains power.
bool on_battery(const std::optional<PowerStatus>& status);

// The status's text for log lines.
std::string power_source(const std::optional<PowerStatus>& status);

// The system's power request and power status; failures are HRESULTs.
class PowerRequests {
 public:
  virtual ~PowerRequests() = default;
  // Makes the request with the reason text; an HRESULT when it fails.
  virtual std::optional<std::uint32_t> create(const std::string& reason) = 0;
  virtual std::optional<PowerStatus> read_status() = 0;
  virtual std::optional<std::uint32_t> set() = 0;
  virtual std::optional<std::uint32_t> clear() = 0;
  virtual void close() = 0;
};

// This platform's power requests (Windows), or a stand-in that has none.
std::unique_ptr<PowerRequests> system_power_requests();

class KeepAwake {
 public:
  // Makes the request and applies `keep_reachable` at once.
  KeepAwake(bool keep_reachable, LogSink log, std::unique_ptr<PowerRequests> power = system_power_requests());
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // The owner's keep-reachable setting; stored here before apply().
  bool setting = false;
  bool holding() const { return holding_; }
  // Reads the power status and sets or clears the request to match.
  void apply();

 private:
  std::unique_ptr<PowerRequests> power_;  // null when no request could be made
  LogSink log_;
  bool holding_ = false;
};

}  // namespace hoplark::host
