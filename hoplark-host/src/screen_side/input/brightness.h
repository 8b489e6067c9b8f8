// Brightness keys: a worker thread ("hoplark-brightness") with a small queue
// steps the built-in panel's brightness through WMI, so that the input
// thread never waits on it, and tells the input loop whether this PC has a
// panel whose brightness Windows can set. The WMI calls stand behind
// WmiSession; Windows implements it, tests fake it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace hoplark::host {

enum class PanelState : std::uint8_t {
  Unknown = 0,      // not read yet, or the last attempt failed
  Ready = 1,        // the last read succeeded
  Unsupported = 2,  // Windows reports no panel whose brightness it can set
};

struct WmiError {
  enum class Kind { NoPanel, Other };
  Kind kind = Kind::Other;
  std::string text;
  friend bool operator==(const WmiError&, const WmiError&) = default;
};

// "{step} failed (0x........)"; NoPanel for WBEM_E_NOT_SUPPORTED and
// WBEM_E_INVALID_CLASS, Other for every other HRESULT.
WmiError wmi_call_failed(std::string_view step, std::uint32_t hresult);

// The panel's CurrentBrightness from an integer property read as unsigned
// (none when the property is not an integer of 8, 16 or 32 bits): at most
// 100; 256 and above is "CurrentBrightness is not a number".
std::expected<std::uint8_t, WmiError> current_brightness_percent(std::optional<std::uint32_t> value);

struct PanelReading {
  std::uint8_t current = 0;          // percent, at most 100
  std::vector<std::uint8_t> levels;  // the levels the panel lists, at most 256
  friend bool operator==(const PanelReading&, const PanelReading&) = default;
};

// An open WMI connection to ROOT\WMI; dropping it closes it. Used only on
// the worker thread.
class WmiSession {
 public:
  virtual ~WmiSession() = default;
  virtual std::expected<PanelReading, WmiError> read_panel_brightness() = 0;
  virtual std::expected<void, WmiError> set_panel_brightness(std::uint8_t percent) = 0;
};

// Opens a WmiSession (WmiSession::connect); called on the worker thread.
using WmiConnect = std::function<std::expected<std::unique_ptr<WmiSession>, WmiError>()>;

// The level a key moves to: the next of the 17 targets (0, 6, 13, ... 94,
// 100 percent) up or down, met by the panel's listed levels (every whole
// percent when it lists none); none when no level lies that way.
std::optional<std::uint8_t> next_brightness_level(std::uint8_t current, std::span<const std::uint8_t> levels, bool up);

namespace detail {
struct BrightnessShared;
}

// The input sink's handle on the worker. Dropping it ends the worker's
// session: a waiting worker ends at once, a busy one drops what still waits.
class BrightnessWorker {
 public:
  // Starts the thread and queues the start-up probe.
  static BrightnessWorker start(LogSink log, WmiConnect connect, std::shared_ptr<const Clock> clock = system_clock());

  BrightnessWorker(BrightnessWorker&&) noexcept = default;
  BrightnessWorker& operator=(BrightnessWorker&&) noexcept;
  ~BrightnessWorker();

  // Queues one step without waiting; a full queue or an ended thread drops
  // it with a log line.
  void send(bool up);
  PanelState panel_state() const;

  static constexpr std::size_t kQueueCapacity = 8;

 private:
  BrightnessWorker(std::shared_ptr<detail::BrightnessShared> shared, LogSink log)
      : shared_(std::move(shared)), log_(std::move(log)) {}
  void queue(std::uint8_t message);
  void end_session();

  std::shared_ptr<detail::BrightnessShared> shared_;
  LogSink log_;
};

}  // namespace hoplark::host
