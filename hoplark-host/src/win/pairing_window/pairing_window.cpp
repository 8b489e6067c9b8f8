/*
 * Gives PairingWindow and its free functions bodies that refuse or do nothing: create and open
 * always return a failure with one fixed code, show_protected and run empty the caller's slot, the
 * display, DPI and timer members return at once, the message functions show nothing, and
 * pairing_window_proc passes every message to DefWindowProcW. Moves still hand over the icons,
 * lifetime and both handles, so window_ and button_ stay with one object.
 */
#include "win/pairing_window/pairing_window.h"

namespace hoplark::host::win {

std::expected<PairingWindow, WindowFailure> PairingWindow::create(std::string_view, CodeLifetime) {
  return std::unexpected(WindowFailure{0x80004001});
}

std::expected<OpenedPairingWindow, OpenFailure> PairingWindow::open(std::string_view, CodeLifetime) {
  return std::unexpected(OpenFailure{WindowFailure{0x80004001}});
}

std::expected<DisplayAffinity, CaptureRefused> PairingWindow::show_protected(std::optional<PairingWindow>& slot,
                                                                             const LogSink&) {
  // Resetting the slot destroys any window it held, and that destructor runs teardown, before
  // capture is refused.
  slot.reset();
  return std::unexpected(CaptureRefused{});
}

void PairingWindow::run(std::optional<PairingWindow>& slot, StatusSlot*, const std::vector<std::string>&,
                        const LogSink&) {
  slot.reset();
}

void PairingWindow::show_code(std::string_view, CodeLifetime) {}
void PairingWindow::raise() {}
void PairingWindow::show_paired(std::string_view) {}
void PairingWindow::show_expired() {}
void PairingWindow::apply_dpi(std::uint32_t, std::optional<POINT>) {}
void PairingWindow::teardown() {}
void PairingWindow::close(std::optional<PairingWindow>& slot) {
  slot.reset();
}
void PairingWindow::arm_code_timer() const {}
void PairingWindow::show_front() const {}

// Exchanging the handles for nullptr leaves the moved-from object with null handles, so only this
// object holds them.
PairingWindow::PairingWindow(PairingWindow&& o) noexcept
    : icons_(std::move(o.icons_)),
      lifetime_(o.lifetime_),
      window_(std::exchange(o.window_, nullptr)),
      button_(std::exchange(o.button_, nullptr)) {}
PairingWindow& PairingWindow::operator=(PairingWindow&& o) noexcept {
  if (this != &o) {
    // This object's own window is torn down before its handles are overwritten; the self-move
    // check keeps it from tearing down the handles it is about to take.
    teardown();
    icons_ = std::move(o.icons_);
    lifetime_ = o.lifetime_;
    window_ = std::exchange(o.window_, nullptr);
    button_ = std::exchange(o.button_, nullptr);
  }
  return *this;
}
PairingWindow::~PairingWindow() {
  teardown();
}

void show_unsafe_code_message() {}
void show_pairing_message(std::string_view) {}

LRESULT CALLBACK pairing_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace hoplark::host::win
