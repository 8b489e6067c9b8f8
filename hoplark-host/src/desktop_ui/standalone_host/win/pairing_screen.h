// The standalone host's one pairing window, on the user-interface thread
// that owns it: opened out of screen captures, given new codes, closed.
#pragma once

#include <cstdint>
#include <optional>

#include "pairing/win/pairing_window.h"
#include "standalone_host/host_app.h"

namespace hoplark::host::win {

class PairingScreen {
 public:
  bool is_open() const { return window_.has_value(); }
  // Unprotected when Windows would keep the window out of no screen capture;
  // no window stays open then.
  PairingOpened open(const PairingCode& code);
  void show_code(const PairingCode& code);
  void bring_to_front();
  void show_expired();
  void apply_dpi(std::uint32_t dpi, ScreenRect rect);
  void close() { PairingWindow::close(window_); }

 private:
  std::optional<PairingWindow> window_;
};

}  // namespace hoplark::host::win
