/*
 * Builds, shows and updates the pairing window with Win32 and GDI, while layout, card content and
 * message handling are decided by the pairing model. A per-thread PaintState holds the QR modules,
 * the status line and the two fonts. create() installs it, show_code, show_paired, show_expired
 * and apply_dpi change it, and teardown() frees it, so WM_PAINT can draw without a pointer to the
 * PairingWindow. Other messages go through pairing_message_step and become queued AppEvents. The
 * pairing loop answers those events through WindowView, which calls back into these operations.
 * Both ways of showing the window set capture protection first, and close the window when Windows
 * refuses it.
 */
#include "pairing/win/pairing_window.h"

#include <utility>

#include "base/win/handles.h"
#include "pairing/pair_steps.h"
#include "pairing/qr_bitmap.h"
#include "windowing/win/app_windows.h"
#include "windowing/win/window_icons.h"

namespace hoplark::host::win {

namespace {

using hoplark::win::last_hresult;
using hoplark::win::wide_of;

// The class is registered once per process and named again by each window created.
constexpr wchar_t kClassName[] = L"HoplarkPairing";
// apply_dpi passes this same style to AdjustWindowRectExForDpi, so the frame is sized for exactly
// these borders and caption.
constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// What WM_PAINT draws. The window procedure reaches it through the thread,
// so it lives beside the window rather than inside PairingWindow; a plain
// pointer, freed explicitly, because a thread_local with a destructor is not
// safe on this platform.
struct PaintState {
  QrBitmap qr;
  std::optional<std::string> status;
  HFONT heading = nullptr;
  HFONT body = nullptr;
  // show_expired sets this, and show_code and show_paired clear it; card_content weighs it
  // together with status and the QR side.
  bool expired = false;

  PaintState() = default;
  PaintState(const PaintState&) = delete;
  PaintState& operator=(const PaintState&) = delete;
  ~PaintState() {
    if (heading != nullptr) DeleteObject(heading);
    if (body != nullptr) DeleteObject(body);
  }

  // Empties the modules (wiping them) and keeps the side.
  void drop_modules() {
    // Moving the bitmap into a scoped temporary makes that temporary's destructor wipe the module
    // bytes at once; only the side is carried over into an empty bitmap.
    const int side = qr.side;
    { QrBitmap gone = std::move(qr); }
    qr = QrBitmap(side, {});
  }
};

// This thread's one paint state, owned through this pointer; it is null before create() and after
// teardown(), and paint() then draws nothing.
thread_local PaintState* t_paint = nullptr;

// Frees the previous state, which deletes its fonts, and installs the new one; passing null just
// frees it.
void replace_paint_state(PaintState* state) {
  delete std::exchange(t_paint, state);
}

HFONT make_font(std::int32_t height, std::int32_t weight) {
  // The height is negated so GDI matches it against the character height rather than the cell
  // height.
  return CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, L"Segoe UI");
}

RECT rect_of(const PixelRect& r) {
  return RECT{r.left, r.top, r.right, r.bottom};
}

std::int32_t measure_text_height(HWND window, HFONT font, std::string_view text, std::uint32_t dpi) {
  const std::wstring wide = wide_of(text);
  // The width is fixed and the height starts at zero; DT_CALCRECT grows the bottom to fit the
  // wrapped text, so bottom minus top is the text's height.
  RECT r{0, 0, text_measuring_width(dpi), 0};
  HDC dc = GetDC(window);
  // Without a device context the height is reported as 0.
  if (dc == nullptr) return 0;
  HGDIOBJ previous = SelectObject(dc, font);
  DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &r, DT_NOPREFIX | DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
  SelectObject(dc, previous);
  ReleaseDC(window, dc);
  return r.bottom - r.top;
}

void draw_centered_text(HDC dc, HFONT font, std::string_view text, const PixelRect& box, int colour) {
  const std::wstring wide = wide_of(text);
  RECT r = rect_of(box);
  SetTextColor(dc, GetSysColor(colour));
  HGDIOBJ previous = SelectObject(dc, font);
  DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &r, DT_NOPREFIX | DT_WORDBREAK | DT_CENTER);
  SelectObject(dc, previous);
}

void fill_qr_modules(HDC dc, const PaintState& state, const PixelRect& card, std::uint32_t dpi, HBRUSH brush) {
  for (const PixelRect& module : qr_module_rects(state.qr.modules, state.qr.side, card, dpi)) {
    RECT r = rect_of(module);
    FillRect(dc, &r, brush);
  }
}

void paint(HWND window, std::uint32_t dpi, HDC dc) {
  const PaintState* state = t_paint;
  if (state == nullptr) return;
  // The layout is recomputed on every paint from texts measured with the current fonts, so it
  // agrees with the sizes apply_dpi gave the window.
  const PairingLayout l = pairing_layout(dpi, measure_text_height(window, state->heading, kPairingHeading, dpi),
                                         measure_text_height(window, state->body, kPairingNote, dpi));
  SetBkMode(dc, TRANSPARENT);
  draw_centered_text(dc, state->heading, kPairingHeading, l.heading, COLOR_WINDOWTEXT);
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  HBRUSH black = CreateSolidBrush(RGB(0, 0, 0));
  HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
  HGDIOBJ old_brush = SelectObject(dc, white);
  // With the null pen GDI leaves the right and bottom edges out of the fill, so one pixel is added
  // to make the white card cover its whole rectangle.
  RoundRect(dc, l.card.left, l.card.top, l.card.right + 1, l.card.bottom + 1, l.corner, l.corner);
  SelectObject(dc, old_brush);
  SelectObject(dc, old_pen);
  // Only one of three things is drawn: the status line, the expired text, or the QR modules with
  // the grey note.
  switch (card_content(state->status.has_value(), state->expired, state->qr.side)) {
    case CardContent::Status:
      draw_centered_text(dc, state->body, *state->status, l.status, COLOR_WINDOWTEXT);
      break;
    case CardContent::Expired:
      draw_centered_text(dc, state->body, kPairingExpired, l.status, COLOR_WINDOWTEXT);
      break;
    case CardContent::Code:
      fill_qr_modules(dc, *state, l.card, dpi, black);
      draw_centered_text(dc, state->body, kPairingNote, l.note, COLOR_GRAYTEXT);
      break;
  }
  // The brushes exist only for this paint; the white one was deselected above before deletion.
  DeleteObject(white);
  DeleteObject(black);
}

// Keeps the window out of screen captures: left out of them where Windows
// can, else shown only on the monitor; none when Windows does neither.
std::optional<DisplayAffinity> protect_from_capture(HWND window) {
  // Exclusion is tried first; if Windows refuses it, the monitor-only affinity is tried, and if
  // both fail the callers do not show the window.
  if (SetWindowDisplayAffinity(window, WDA_EXCLUDEFROMCAPTURE)) return DisplayAffinity::ExcludeFromCapture;
  if (SetWindowDisplayAffinity(window, WDA_MONITOR)) return DisplayAffinity::Monitor;
  return std::nullopt;
}

ControlConnector pipe_connector() {
  return [] { return ControlClient::connect(); };
}

// The window as the pairing command's loop drives it.
class WindowView final : public PairingView {
 public:
  // Holds the caller's slot by reference, so once close() empties it every call here does nothing.
  explicit WindowView(std::optional<PairingWindow>& slot) : slot_(slot) {}
  void show_code(const PairCode& code) override {
    if (slot_) slot_->show_code(code.url, code.lifetime);
  }
  void show_paired(std::string_view name) override {
    if (slot_) slot_->show_paired(name);
  }
  void show_expired() override {
    if (slot_) slot_->show_expired();
  }
  void apply_dpi(std::uint32_t dpi, std::int32_t left, std::int32_t top) override {
    if (slot_) slot_->apply_dpi(dpi, POINT{left, top});
  }
  void message(std::string_view text) override { show_pairing_message(text); }

 private:
  std::optional<PairingWindow>& slot_;
};

}  // namespace

std::expected<PairingWindow, WindowFailure> PairingWindow::create(std::string_view link, CodeLifetime lifetime) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (instance == nullptr) return std::unexpected(WindowFailure{last_hresult()});
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = pairing_window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
  wc.lpszClassName = kClassName;
  // A second registration in the same process fails harmlessly.
  (void)RegisterClassExW(&wc);

  // The state is installed before the window exists so that apply_dpi below can swap its fonts;
  // the 96 DPI fonts are placeholders. Any earlier state on this thread is freed here.
  auto* state = new PaintState;
  state->qr = qr_bitmap(link);
  state->heading = make_font(heading_font_height(96), kHeadingWeight);
  state->body = make_font(body_font_height(96), kBodyWeight);
  replace_paint_state(state);

  const std::wstring title = wide_of(kPairingTitle);
  HWND window =
      CreateWindowExW(0, kClassName, title.c_str(), kWindowStyle, 0, 0, 360, 400, nullptr, nullptr, instance, nullptr);
  // The error is read first, and the state just installed is freed again after that.
  if (window == nullptr) {
    const std::uint32_t failure = last_hresult();
    replace_paint_state(nullptr);
    return std::unexpected(WindowFailure{failure});
  }
  PairingWindow out;
  out.window_ = window;
  out.lifetime_ = lifetime;
  const std::wstring button_text = wide_of(kPairingNewCode);
  // The button is made without WS_VISIBLE, so it stays hidden until show_expired; if it cannot be
  // made, button_ stays null and every use checks for that.
  out.button_ = CreateWindowExW(0, L"BUTTON", button_text.c_str(), WS_CHILD | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 150,
                                32, window, reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(kNewCodeButtonId)),
                                instance, nullptr);
  const std::uint32_t dpi = GetDpiForWindow(window);
  out.icons_ = load_window_icons(window, dpi);
  // Replaces the 360 × 400 creation size with the DPI layout and centres the window on the primary
  // monitor's work area.
  out.apply_dpi(dpi, std::nullopt);
  return out;
}

std::expected<OpenedPairingWindow, OpenFailure> PairingWindow::open(std::string_view link, CodeLifetime lifetime) {
  auto made = create(link, lifetime);
  if (!made) return std::unexpected(OpenFailure{made.error()});
  std::optional<PairingWindow> slot(std::move(*made));
  // The window is still hidden here, so when protection is refused it is closed without the code
  // ever reaching the screen.
  const auto affinity = protect_from_capture(slot->window_);
  if (!affinity) {
    close(slot);
    return std::unexpected(OpenFailure{CaptureRefused{}});
  }
  // Arms the code timer as the window appears, so the lifetime counts from when the code is first
  // shown.
  slot->show_front();
  return OpenedPairingWindow{std::move(*slot), *affinity};
}

std::expected<DisplayAffinity, CaptureRefused> PairingWindow::show_protected(std::optional<PairingWindow>& slot,
                                                                             const LogSink& log) {
  if (slot) {
    if (const auto affinity = protect_from_capture(slot->window_)) {
      slot->show_front();
      return *affinity;
    }
  }
  // The code is withdrawn through the control pipe before the window goes; an empty slot takes
  // this same path.
  cancel_pair_code(pipe_connector(), log);
  close(slot);
  show_unsafe_code_message();
  return std::unexpected(CaptureRefused{});
}

void PairingWindow::run(std::optional<PairingWindow>& slot, StatusSlot* status, const std::vector<std::string>& known,
                        const LogSink& log) {
  WindowView view(slot);
  PairingLoop loop(view, status, known, pipe_connector(), log);
  // The loop's handler answers true when the window is done.
  run_window_event_loop([&](const AppEvent& event) { return !loop.handle(event); });
  close(slot);
}

void PairingWindow::arm_code_timer() const {
  // SetTimer with an id already in use on this window replaces that timer, so each call restarts
  // the full period.
  SetTimer(window_, kCodeTimer, timer_period_ms(lifetime_), nullptr);
}

void PairingWindow::show_front() const {
  arm_code_timer();
  ShowWindow(window_, SW_SHOW);
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
}

void PairingWindow::show_code(std::string_view link, CodeLifetime lifetime) {
  if (PaintState* state = t_paint) {
    // The old code's modules are wiped before the new link is encoded. The status and expired flag
    // are then cleared, so neither of them takes precedence over the code.
    state->drop_modules();
    state->qr = qr_bitmap(link);
    state->status.reset();
    state->expired = false;
  }
  if (button_ != nullptr) ShowWindow(button_, SW_HIDE);
  lifetime_ = lifetime;
  arm_code_timer();
  InvalidateRect(window_, nullptr, TRUE);
}

void PairingWindow::raise() {
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
}

void PairingWindow::show_paired(std::string_view phone_name) {
  if (PaintState* state = t_paint) {
    state->status = paired_text(phone_name);
    state->drop_modules();
    state->expired = false;
  }
  // The code timer is killed so that an expiry cannot replace the paired text.
  KillTimer(window_, kCodeTimer);
  if (button_ != nullptr) ShowWindow(button_, SW_HIDE);
  SetTimer(window_, kPairedTimer, kPairedCloseMs, nullptr);
  InvalidateRect(window_, nullptr, TRUE);
}

void PairingWindow::show_expired() {
  if (PaintState* state = t_paint) {
    state->expired = true;
    state->drop_modules();
  }
  KillTimer(window_, kCodeTimer);
  // Only here does the button become visible; focusing it lets the keyboard press it at once.
  if (button_ != nullptr) {
    ShowWindow(button_, SW_SHOW);
    SetFocus(button_);
  }
  InvalidateRect(window_, nullptr, TRUE);
}

void PairingWindow::apply_dpi(std::uint32_t dpi, std::optional<POINT> top_left) {
  HFONT heading = make_font(heading_font_height(dpi), kHeadingWeight);
  HFONT body = make_font(body_font_height(dpi), kBodyWeight);
  // Both texts are measured with the new fonts before the old ones are deleted, because the layout
  // needs their heights at this DPI.
  const std::int32_t h1 = measure_text_height(window_, heading, kPairingHeading, dpi);
  const std::int32_t h2 = measure_text_height(window_, body, kPairingNote, dpi);
  PaintState* state = t_paint;
  // Without a paint state the new fonts would have no owner, so they are deleted right away.
  if (state != nullptr) {
    if (state->heading != nullptr) DeleteObject(state->heading);
    if (state->body != nullptr) DeleteObject(state->body);
    state->heading = heading;
    state->body = body;
  } else {
    DeleteObject(heading);
    DeleteObject(body);
  }
  // The layout gives the client size; the frame rectangle is then grown by the caption and borders
  // for this DPI.
  const PairingLayout l = pairing_layout(dpi, h1, h2);
  RECT frame{0, 0, l.width, l.client_height};
  (void)AdjustWindowRectExForDpi(&frame, kWindowStyle, FALSE, 0, dpi);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  POINT place{0, 0};
  if (top_left) {
    place = *top_left;
  } else {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    // Example: a work area 1920 wide starting at 0 and a frame 400 wide give x = 0 + (1920 − 400)
    // / 2 = 760. If the monitor info cannot be read, the window goes to 0, 0.
    if (GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info)) {
      const RECT& work = info.rcWork;
      place.x = work.left + (work.right - work.left - width) / 2;
      place.y = work.top + (work.bottom - work.top - height) / 2;
    }
  }
  SetWindowPos(window_, nullptr, place.x, place.y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  if (button_ != nullptr) {
    SetWindowPos(button_, nullptr, l.button.left, l.button.top, l.button.right - l.button.left,
                 l.button.bottom - l.button.top, SWP_NOZORDER | SWP_NOACTIVATE);
    // The button gets the body font at the new size, because its previous font was deleted above
    // when the state took the new ones.
    if (state != nullptr) SendMessageW(button_, WM_SETFONT, reinterpret_cast<WPARAM>(state->body), TRUE);
  }
  InvalidateRect(window_, nullptr, TRUE);
}

void PairingWindow::teardown() {
  // A moved-from or already torn-down object has a null handle, so a repeat call returns here and
  // frees no paint state.
  if (window_ == nullptr) return;
  KillTimer(window_, kCodeTimer);
  KillTimer(window_, kPairedTimer);
  DestroyWindow(std::exchange(window_, nullptr));
  button_ = nullptr;
  // Frees this thread's paint state, which wipes the QR modules through the bitmap's destructor
  // and deletes the fonts.
  replace_paint_state(nullptr);
}

void PairingWindow::close(std::optional<PairingWindow>& slot) {
  if (!slot) return;
  slot->teardown();
  slot->icons_.clear();
  slot.reset();
}

// The moved-from object is left with null handles, so its destructor does nothing.
PairingWindow::PairingWindow(PairingWindow&& o) noexcept
    : icons_(std::move(o.icons_)),
      lifetime_(o.lifetime_),
      window_(std::exchange(o.window_, nullptr)),
      button_(std::exchange(o.button_, nullptr)) {}

PairingWindow& PairingWindow::operator=(PairingWindow&& o) noexcept {
  if (this != &o) {
    // The window this object held is torn down, and the thread's paint state with it, before the
    // other object's handles are taken.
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

void show_pairing_message(std::string_view text) {
  const std::wstring wide = wide_of(text);
  const std::wstring title = wide_of(kPairingTitle);
  MessageBoxW(nullptr, wide.c_str(), title.c_str(), MB_ICONINFORMATION | MB_SETFOREGROUND);
}

void show_unsafe_code_message() {
  show_pairing_message(kPairingUnsafe);
}

LRESULT CALLBACK pairing_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_PAINT is handled here because it needs the device context; pairing_message_step decides
  // every other message.
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    paint(window, GetDpiForWindow(window), dc);
    EndPaint(window, &ps);
    return 0;
  }
  // This stays default-constructed unless the message is WM_DPICHANGED with a rectangle, the only
  // case that reads it.
  ScreenRect suggested;
  if (message == WM_DPICHANGED && lparam != 0) {
    const RECT* r = reinterpret_cast<const RECT*>(lparam);
    suggested = ScreenRect{r->left, r->top, r->right, r->bottom};
  }
  const PairingMessageStep step = pairing_message_step(message, wparam, suggested);
  if (!step.handled) return DefWindowProcW(window, message, wparam, lparam);
  // The timer the step names is killed before its event is queued, so it cannot fire again while
  // the event waits.
  if (step.kill) KillTimer(window, *step.kill);
  if (step.event) state::push_window_event(*step.event);
  return 0;
}

}  // namespace hoplark::host::win
