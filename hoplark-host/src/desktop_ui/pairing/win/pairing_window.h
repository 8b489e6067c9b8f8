// The pairing window: one pairing code as a QR symbol on a white card, drawn
// with GDI at its monitor's DPI, with a "Show a new code" button once the
// code expired. Its procedure only queues AppEvents on the UI thread; the
// owner reacts to them with the operations below. The window carries the
// one-time secret, so every way of showing it keeps it out of screen captures.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/log.h"
#include "control/control.h"
#include "pairing/pairing_model.h"
#include "windowing/win/app_windows.h"

namespace hoplark::host::win {

// A Windows call failed while the window was made: its HRESULT.
struct WindowFailure {
  std::uint32_t hresult = 0;
};

// Windows would keep the window out of no screen capture. The window has
// been closed by then; the code must not stay on offer.
struct CaptureRefused {};

class PairingWindow;

struct OpenedPairingWindow;
using OpenFailure = std::variant<WindowFailure, CaptureRefused>;

class PairingWindow {
 public:
  // Makes the window, hidden, with the code's QR symbol. All operations run on
  // the thread that made it, which runs its message loop and owns its event
  // queue. At most one pairing window per thread.
  static std::expected<PairingWindow, WindowFailure> create(std::string_view link, CodeLifetime lifetime);

  // Makes the window and shows it kept out of screen captures, with the code
  // timer running (the standalone host's way). On CaptureRefused the window
  // is already closed and the caller must take its code off offer (through
  // its own core) and tell the user with show_unsafe_code_message(); the
  // secret has not been on the screen.
  static std::expected<OpenedPairingWindow, OpenFailure> open(std::string_view link, CodeLifetime lifetime);

  // Shows a window made by create() kept out of screen captures (the pairing
  // command's way). On refusal the code has been taken off offer through the
  // control pipe (the outcome written to `log`), the window closed, the slot
  // emptied and the message box shown. An empty slot is refused the same way.
  static std::expected<DisplayAffinity, CaptureRefused> show_protected(std::optional<PairingWindow>& slot,
                                                                       const LogSink& log);

  // The pairing command's window loop: returns once the window is closed
  // (the slot is empty then). `status` is filled by the watch thread; null
  // when there is none. `known` are the ids of the phones paired before.
  static void run(std::optional<PairingWindow>& slot, StatusSlot* status, const std::vector<std::string>& known,
                  const LogSink& log);

  // A fresh code in an open window: back to showing the code, timer 1 armed anew.
  void show_code(std::string_view link, CodeLifetime lifetime);
  // Shows the window and brings it to the front (the standalone host, when a
  // new code comes for a window already open).
  void raise();
  // "{name} is paired."; the window closes 2.5 s later through ClosePairing.
  void show_paired(std::string_view phone_name);
  // "That code expired." and the "Show a new code" button, focused.
  void show_expired();
  // Fonts, size, place and button for `dpi`; with no point the window is
  // centred in the primary monitor's work area.
  void apply_dpi(std::uint32_t dpi, std::optional<POINT> top_left);
  // Kills the timers, destroys the window and frees the drawing state.
  void teardown();
  // Tears the slot's window down and frees its icons; the slot is then empty.
  static void close(std::optional<PairingWindow>& slot);

  HWND handle() const { return window_; }

  PairingWindow(PairingWindow&& o) noexcept;
  PairingWindow& operator=(PairingWindow&& o) noexcept;
  PairingWindow(const PairingWindow&) = delete;
  PairingWindow& operator=(const PairingWindow&) = delete;
  // A window still open is torn down.
  ~PairingWindow();

 private:
  PairingWindow() = default;
  void arm_code_timer() const;
  void show_front() const;

  std::vector<OwnedIcon> icons_;
  CodeLifetime lifetime_;
  HWND window_ = nullptr;
  HWND button_ = nullptr;
};

struct OpenedPairingWindow {
  PairingWindow window;
  DisplayAffinity affinity;
};

// The message box "Hoplark can't show the pairing code safely on this PC."
// titled "Pair a phone".
void show_unsafe_code_message();

// The message box of the pairing command and window: no owner, titled "Pair a phone".
void show_pairing_message(std::string_view text);

LRESULT CALLBACK pairing_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace hoplark::host::win
