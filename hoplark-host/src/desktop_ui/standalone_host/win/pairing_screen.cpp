/*
 * Holds at most one pairing window: `open` keeps it only when it could be shown, and every other
 * call does nothing while no window is held.
 */
#include "standalone_host/win/pairing_screen.h"

#include <variant>

namespace hoplark::host::win {

PairingOpened PairingScreen::open(const PairingCode& code) {
  auto opened = PairingWindow::open(code.link, code_lifetime(code.lifetime));
  if (opened) {
    window_.emplace(std::move(opened->window));
    return {PairingOpened::Kind::Shown, 0};
  }
  // A window failure carries its HRESULT; any other error is reported as Unprotected, and no
  // window is kept.
  if (const auto* failure = std::get_if<WindowFailure>(&opened.error())) {
    return {PairingOpened::Kind::Failed, failure->hresult};
  }
  return {PairingOpened::Kind::Unprotected, 0};
}

void PairingScreen::show_code(const PairingCode& code) {
  if (window_) window_->show_code(code.link, code_lifetime(code.lifetime));
}

void PairingScreen::bring_to_front() {
  if (window_) window_->raise();
}

void PairingScreen::show_expired() {
  if (window_) window_->show_expired();
}

void PairingScreen::apply_dpi(std::uint32_t dpi, ScreenRect rect) {
  if (window_) window_->apply_dpi(dpi, POINT{rect.left, rect.top});
}

}  // namespace hoplark::host::win
