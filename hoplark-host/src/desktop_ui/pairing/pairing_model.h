// The pairing window's decisions, kept apart from the calls into Windows: its
// texts, the layout at any DPI, where each QR module goes, how a code's
// lifetime becomes a timer, what the card shows, and which window messages
// become events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windowing/window_events.h"

namespace hoplark::host {

inline constexpr std::string_view kPairingTitle = "Pair a phone";
inline constexpr std::string_view kPairingNewCode = "Show a new code";
inline constexpr std::string_view kPairingHeading = "Scan this with Hoplark on your iPhone";
inline constexpr std::string_view kPairingNote = "This code works once and expires in 2 minutes.";
inline constexpr std::string_view kPairingExpired = "That code expired.";
inline constexpr std::string_view kPairingUnsafe = "Hoplark can't show the pairing code safely on this PC.";

// The control id of the "Show a new code" button and the window's two timers.
inline constexpr std::uint32_t kNewCodeButtonId = 1;
inline constexpr std::uintptr_t kCodeTimer = 1;
inline constexpr std::uintptr_t kPairedTimer = 2;
inline constexpr std::uint32_t kPairedCloseMs = 2500;

// How long a pairing code lives.
struct CodeLifetime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const CodeLifetime&, const CodeLifetime&) = default;
};

// The lifetime of a code the service says expires in `ms`.
CodeLifetime lifetime_of_ms(std::uint64_t ms);
// The code timer's period: the lifetime in whole milliseconds, held to
// 1..4,294,967,295.
std::uint32_t timer_period_ms(CodeLifetime lifetime);

// How the window is kept out of screen captures.
enum class DisplayAffinity { ExcludeFromCapture, Monitor };
// "ExcludeFromCapture" or "Monitor", for log lines.
std::string_view affinity_name(DisplayAffinity affinity);

// "{name} is paired." with the name shortened for display.
std::string paired_text(std::string_view phone_name);

struct PixelRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The window's lengths at one DPI; below 96 DPI it is laid out as at 96.
struct PairingLayout {
  std::int32_t scale = 96;  // max(dpi, 96)
  std::int32_t width = 0;   // client width
  std::int32_t client_height = 0;
  std::int32_t margin = 0;  // text margin
  PixelRect heading;
  PixelRect card;
  std::int32_t corner = 0;  // the card's corner ellipse, both ways
  PixelRect status;         // the one line in the card, above the button's place
  PixelRect note;
  PixelRect button;
  friend bool operator==(const PairingLayout&, const PairingLayout&) = default;
};

// Character heights of the two fonts (the fonts are made with the negative).
std::int32_t heading_font_height(std::uint32_t dpi);
std::int32_t body_font_height(std::uint32_t dpi);
inline constexpr std::int32_t kHeadingWeight = 600;
inline constexpr std::int32_t kBodyWeight = 400;
// The width the heading and the note are measured in.
std::int32_t text_measuring_width(std::uint32_t dpi);

// `heading_height` and `note_height` are the measured heights of the heading
// and the note texts.
PairingLayout pairing_layout(std::uint32_t dpi, std::int32_t heading_height, std::int32_t note_height);

// The rectangles of the dark modules of a `side` × `side` matrix centred in
// the card, sized from the window's own DPI (not held at 96).
std::vector<PixelRect> qr_module_rects(const std::vector<std::uint8_t>& modules, int side, const PixelRect& card,
                                       std::uint32_t dpi);

// What the card shows, first match wins.
enum class CardContent { Status, Expired, Code };
CardContent card_content(bool has_status, bool expired, int side);

// What the pairing window's procedure does with one message.
struct PairingMessageStep {
  bool handled = false;                // false: DefWindowProcW
  std::optional<std::uintptr_t> kill;  // a timer to kill first
  std::optional<AppEvent> event;       // the event to queue
  friend bool operator==(const PairingMessageStep&, const PairingMessageStep&) = default;
};
inline constexpr std::uint32_t kWmCommand = 0x0111;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmDpiChanged = 0x02E0;
// `suggested` is the rectangle WM_DPICHANGED's lParam points to (unused otherwise).
PairingMessageStep pairing_message_step(std::uint32_t message, std::uint64_t wparam, const ScreenRect& suggested);

}  // namespace hoplark::host
