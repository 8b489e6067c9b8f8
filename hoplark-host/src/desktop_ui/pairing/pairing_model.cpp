/*
 * Pure calculations for the pairing window, with no Windows calls: a code's lifetime from
 * milliseconds and back as a timer period, the paired text, font heights and the window's layout
 * scaled from lengths designed at 96 DPI, the QR code's module rectangles, what the card shows,
 * and which window messages become which app events.
 */
#include "pairing/pairing_model.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "state/display_text.h"

namespace hoplark::host {

namespace {

std::int32_t held_scale(std::uint32_t dpi) {
  // DPI below 96 is taken as 96, so nothing shrinks under its design size; the top bound keeps the
  // cast to int32 exact.
  return static_cast<std::int32_t>(std::clamp<std::uint32_t>(dpi, 96, 1u << 20));
}

// A design length at 96 DPI scaled to S.
std::int32_t scaled(std::int32_t s, std::int32_t length) {
  // Computed in 64 bits; at S 144 a length of 20 becomes 30.
  return static_cast<std::int32_t>(static_cast<std::int64_t>(s) * length / 96);
}

}  // namespace

CodeLifetime lifetime_of_ms(std::uint64_t ms) {
  // 90500 ms gives 90 seconds and 500,000,000 nanoseconds.
  return CodeLifetime{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

std::uint32_t timer_period_ms(CodeLifetime lifetime) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t extra = lifetime.nanos / 1'000'000;
  // Saturates at the uint32 maximum, checking seconds before the multiplication can overflow; {90
  // s, 500,000,000 ns} gives 90500, and 0 becomes 1.
  if (lifetime.seconds > kMax / 1000) return static_cast<std::uint32_t>(kMax);
  const std::uint64_t ms = lifetime.seconds * 1000 + extra;
  if (ms > kMax) return static_cast<std::uint32_t>(kMax);
  return ms == 0 ? 1 : static_cast<std::uint32_t>(ms);
}

std::string_view affinity_name(DisplayAffinity affinity) {
  return affinity == DisplayAffinity::ExcludeFromCapture ? "ExcludeFromCapture" : "Monitor";
}

std::string paired_text(std::string_view phone_name) {
  return fmt::format("{} is paired.", shorten_display_text(phone_name));
}

std::int32_t heading_font_height(std::uint32_t dpi) {
  return scaled(held_scale(dpi), 20);
}

std::int32_t body_font_height(std::uint32_t dpi) {
  return scaled(held_scale(dpi), 15);
}

std::int32_t text_measuring_width(std::uint32_t dpi) {
  return scaled(held_scale(dpi), 304);
}

PairingLayout pairing_layout(std::uint32_t dpi, std::int32_t heading_height, std::int32_t note_height) {
  // At 96 DPI: width 360, margin 28, corner 12, top 24, gap 16, and a 280-pixel card 40 in from
  // each side. The status text ends just above the card's middle and the button starts just below
  // it, each middle_gap away.
  PairingLayout l;
  const std::int32_t s = held_scale(dpi);
  l.scale = s;
  l.width = scaled(s, 360);
  l.margin = scaled(s, 28);
  l.corner = s / 8;
  const std::int32_t top = s / 4;
  const std::int32_t gap = s / 6;
  const std::int32_t side = scaled(s, 280);
  const std::int32_t middle_gap = s / 16;
  l.heading = {l.margin, top, l.width - l.margin, top + heading_height};
  l.card.left = (l.width - side) / 2;
  l.card.top = top + heading_height + gap;
  l.card.right = l.card.left + side;
  l.card.bottom = l.card.top + side;
  const std::int32_t middle = (l.card.top + l.card.bottom) / 2;
  l.status = {l.card.left, middle - middle_gap - note_height, l.card.right, middle - middle_gap};
  l.note = {l.margin, l.card.bottom + gap, l.width - l.margin, l.card.bottom + gap + note_height};
  l.client_height = l.card.bottom + gap + note_height + top;
  const std::int32_t button_width = scaled(s, 150);
  l.button.left = (l.width - button_width) / 2;
  l.button.top = middle + middle_gap;
  l.button.right = l.button.left + button_width;
  l.button.bottom = l.button.top + s / 3;
  return l;
}

std::vector<PixelRect> qr_module_rects(const std::vector<std::uint8_t>& modules, int side, const PixelRect& card,
                                       std::uint32_t dpi) {
  std::vector<PixelRect> rects;
  if (side <= 0) return rects;
  const std::int64_t n = side;
  // Each module is dpi × 248 / 96 / side pixels, at least 1, and the code is centred in the card:
  // at 96 DPI a side of 31 gives 8-pixel modules, 248 pixels in all, 16 in from a 280-pixel card.
  // Modules are row-major, only nonzero ones get a rectangle, and entries past side × side are
  // ignored.
  const std::int64_t d = std::max<std::uint32_t>(dpi, 1);
  const std::int64_t m = std::max<std::int64_t>(d * 248 / 96 / n, 1);
  const std::int64_t x0 = card.left + (card.right - card.left - m * n) / 2;
  const std::int64_t y0 = card.top + (card.bottom - card.top - m * n) / 2;
  const std::size_t count = std::min(modules.size(), static_cast<std::size_t>(n * n));
  for (std::size_t i = 0; i < count; ++i) {
    if (modules[i] == 0) continue;
    const std::int64_t row = static_cast<std::int64_t>(i) / n;
    const std::int64_t column = static_cast<std::int64_t>(i) % n;
    rects.push_back({static_cast<std::int32_t>(x0 + column * m), static_cast<std::int32_t>(y0 + row * m),
                     static_cast<std::int32_t>(x0 + (column + 1) * m), static_cast<std::int32_t>(y0 + (row + 1) * m)});
  }
  return rects;
}

CardContent card_content(bool has_status, bool expired, int side) {
  // The status takes precedence; a code with no modules shows as expired.
  if (has_status) return CardContent::Status;
  if (expired || side <= 0) return CardContent::Expired;
  return CardContent::Code;
}

PairingMessageStep pairing_message_step(std::uint32_t message, std::uint64_t wparam, const ScreenRect& suggested) {
  constexpr std::uint32_t kWmClose = 0x10;
  switch (message) {
    case kWmClose:
      return {true, std::nullopt, AppEvent::of(AppEventKind::ClosePairing)};
    case kWmCommand:
      // WM_COMMAND carries the control id in wparam's low word, WM_DPICHANGED the new DPI.
      if ((wparam & 0xFFFF) == kNewCodeButtonId) return {true, std::nullopt, AppEvent::of(AppEventKind::NewCode)};
      return {};
    case kWmTimer:
      if (wparam == kCodeTimer) return {true, kCodeTimer, AppEvent::of(AppEventKind::CodeExpired)};
      if (wparam == kPairedTimer) return {true, kPairedTimer, AppEvent::of(AppEventKind::ClosePairing)};
      return {};
    case kWmDpiChanged:
      return {true, std::nullopt, AppEvent::dpi_changed(static_cast<std::uint32_t>(wparam & 0xFFFF), suggested)};
    default:
      return {};
  }
}

}  // namespace hoplark::host
