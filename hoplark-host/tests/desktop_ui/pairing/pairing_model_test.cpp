/*
 * Checks the pairing window's model on its own, with no window created. It covers the pixel layout
 * and font sizes derived from a DPI and two measured text heights, and the placement of QR module
 * squares inside the card. It also covers turning a code's lifetime into a timer period, what the
 * card shows, the paired text, and which window messages become app events. Each test calls the
 * model functions with fixed inputs and compares the results with hand-worked pixel or millisecond
 * values. The QR placement tests build a real symbol through qr_bitmap to check centring and the
 * unpainted quiet zone.
 */
#include "pairing/pairing_model.h"

#include <gtest/gtest.h>

#include <string>

#include "pairing/qr_bitmap.h"

namespace hoplark::host {
namespace {

TEST(PairingLayout, EveryLengthAtFourDpis) {
  // The heading and the note as Windows would measure them.
  constexpr std::int32_t h1 = 27, h2 = 20;
  // One expected layout per DPI. card_left and button_left are horizontal centring offsets, for
  // example (360 − 280) / 2 = 40 and (360 − 150) / 2 = 105 at 96 DPI. measuring is the width less
  // both margins, 360 − 2 × 28 = 304.
  struct Case {
    std::uint32_t dpi;
    std::int32_t width, height, margin, top, gap, card_left, card_side, corner, button_left, button_width,
        button_height, middle_gap, heading_font, body_font, measuring;
  };
  const Case cases[] = {
      // Below 96 DPI the window is laid out as at 96.
      {72, 360, h1 + h2 + 360, 28, 24, 16, 40, 280, 12, 105, 150, 32, 6, 20, 15, 304},
      {96, 360, h1 + h2 + 360, 28, 24, 16, 40, 280, 12, 105, 150, 32, 6, 20, 15, 304},
      {144, 540, h1 + h2 + 540, 42, 36, 24, 60, 420, 18, 157, 225, 48, 9, 30, 22, 456},
      {192, 720, h1 + h2 + 720, 56, 48, 32, 80, 560, 24, 210, 300, 64, 12, 40, 30, 608},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    const PairingLayout l = pairing_layout(c.dpi, h1, h2);
    EXPECT_EQ(l.width, c.width);
    EXPECT_EQ(l.client_height, c.height);
    EXPECT_EQ(l.margin, c.margin);
    EXPECT_EQ(l.corner, c.corner);
    EXPECT_EQ(l.heading, (PixelRect{c.margin, c.top, c.width - c.margin, c.top + h1}));
    // The card starts one gap below the heading's bottom edge.
    const std::int32_t card_top = c.top + h1 + c.gap;
    EXPECT_EQ(l.card, (PixelRect{c.card_left, card_top, c.card_left + c.card_side, card_top + c.card_side}));
    // The status text ends middle_gap above the card's vertical centre and the button starts
    // middle_gap below it, so the two sit either side of the card's centre line.
    const std::int32_t middle = card_top + c.card_side / 2;
    EXPECT_EQ(l.status,
              (PixelRect{c.card_left, middle - c.middle_gap - h2, c.card_left + c.card_side, middle - c.middle_gap}));
    const std::int32_t note_top = card_top + c.card_side + c.gap;
    EXPECT_EQ(l.note, (PixelRect{c.margin, note_top, c.width - c.margin, note_top + h2}));
    // Checks the height from the other end as well: one top length below the note.
    EXPECT_EQ(l.client_height, note_top + h2 + c.top);
    EXPECT_EQ(l.button, (PixelRect{c.button_left, middle + c.middle_gap, c.button_left + c.button_width,
                                   middle + c.middle_gap + c.button_height}));
    EXPECT_EQ(heading_font_height(c.dpi), c.heading_font);
    EXPECT_EQ(body_font_height(c.dpi), c.body_font);
    EXPECT_EQ(text_measuring_width(c.dpi), c.measuring);
  }
}

// 120 DPI is 1.25 × 96, so most lengths scale exactly (360 → 450, 280 → 350, 24 → 30, 16 → 20) and
// only the button and the corner show truncation.
TEST(PairingLayout, OddDpisRoundDownAndTheButtonStaysCentred) {
  const PairingLayout l = pairing_layout(120, 33, 25);
  EXPECT_EQ(l.width, 450);
  EXPECT_EQ(l.card.right - l.card.left, 350);
  EXPECT_EQ(l.card.left, 50);
  EXPECT_EQ(l.button.right - l.button.left, 187);  // 120 × 150 / 96 = 187.5
  EXPECT_EQ(l.button.left, 131);                   // (450 − 187) / 2, truncated
  EXPECT_EQ(l.corner, 15);
  // Top 30 + heading 33 + gap 20 + card 350 + gap 20 + note 25 + bottom 30.
  EXPECT_EQ(l.client_height, 30 + 33 + 20 + 350 + 20 + 25 + 30);
}

// Smallest rectangle enclosing all the rects; it starts from front(), so the vector must not be
// empty.
PixelRect bounds(const std::vector<PixelRect>& rects) {
  PixelRect b = rects.front();
  for (const auto& r : rects) {
    b.left = std::min(b.left, r.left);
    b.top = std::min(b.top, r.top);
    b.right = std::max(b.right, r.right);
    b.bottom = std::max(b.bottom, r.bottom);
  }
  return b;
}

// In a 280-pixel card at 96 DPI the module size is floor(248 / 49) = 5, so the symbol spans 245
// pixels. The centring offset is (280 − 245) / 2 = 17, truncated, so module (0,0) starts at 40 +
// 17, 67 + 17.
TEST(QrModules, ASide49MatrixAt96DpiHasFivePixelModules17PixelsIn) {
  // A matrix whose only dark modules are its corners.
  const int side = 49;
  std::vector<std::uint8_t> modules(side * side, 0);
  modules.front() = 1;
  modules.back() = 1;
  const PixelRect card{40, 67, 320, 347};
  const auto rects = qr_module_rects(modules, side, card, 96);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0], (PixelRect{57, 84, 62, 89}));
  // Module (48,48) is the last one, 48 × 5 pixels from the symbol's origin on both axes.
  EXPECT_EQ(rects[1], (PixelRect{57 + 48 * 5, 84 + 48 * 5, 57 + 49 * 5, 84 + 49 * 5}));
}

TEST(QrModules, ATypicalLinkFillsTheCardCentredAtEveryDpi) {
  const std::string link =
      "hoplark://pair?k=" + std::string(64, 'a') + "&s=" + std::string(32, '7') + "&n=Ann%27s%20PC&v=1";
  const QrBitmap bitmap = qr_bitmap(link);
  ASSERT_GT(bitmap.side, 0);
  std::size_t dark = 0;
  for (auto m : bitmap.modules) dark += m != 0;
  struct Case {
    std::uint32_t dpi;
    int module;  // floor(floor(dpi × 248 / 96) / side)
  };
  // At 72 DPI the layout is the one for 96, yet the target still scales from the DPI given, 72 ×
  // 248 / 96 = 186, so the symbol is smaller inside the same 280-pixel card.
  for (const Case& c : {Case{72, 186 / bitmap.side}, Case{96, 248 / bitmap.side}, Case{144, 372 / bitmap.side},
                        Case{192, 496 / bitmap.side}}) {
    SCOPED_TRACE(c.dpi);
    const PairingLayout l = pairing_layout(c.dpi, 27, 20);
    const auto rects = qr_module_rects(bitmap.modules, bitmap.side, l.card, c.dpi);
    // Only dark modules become rectangles, one each.
    ASSERT_EQ(rects.size(), dark);
    for (const auto& r : rects) {
      ASSERT_EQ(r.right - r.left, c.module);
      ASSERT_EQ(r.bottom - r.top, c.module);
    }
    // The quiet zone is not painted: the dark modules start four modules in.
    const std::int32_t symbol = c.module * bitmap.side;
    // Centring truncates, as in the 49-module case.
    const std::int32_t x0 = l.card.left + (l.card.right - l.card.left - symbol) / 2;
    const std::int32_t y0 = l.card.top + (l.card.bottom - l.card.top - symbol) / 2;
    const PixelRect b = bounds(rects);
    EXPECT_EQ(b.left, x0 + 4 * c.module);
    EXPECT_EQ(b.top, y0 + 4 * c.module);
    EXPECT_EQ(b.right, x0 + symbol - 4 * c.module);
    EXPECT_EQ(b.bottom, y0 + symbol - 4 * c.module);
    // At these DPIs the symbol stays inside the card's horizontal bounds.
    EXPECT_GE(x0, l.card.left);
    EXPECT_LE(x0 + symbol, l.card.right);
  }
}

TEST(QrModules, NoMatrixNoRectanglesAndAtLeastOnePixel) {
  EXPECT_TRUE(qr_module_rects({}, 0, PixelRect{0, 0, 280, 280}, 96).empty());
  // More modules than target pixels: each still gets one pixel.
  std::vector<std::uint8_t> modules(300 * 300, 1);
  // 300 modules into a 248-pixel target give floor(248 / 300) = 0, raised to 1. The 300-pixel
  // symbol is then wider than the 280-pixel card, its offset is (280 − 300) / 2 = −10, and the
  // rectangles start left of and above the card.
  const auto rects = qr_module_rects(modules, 300, PixelRect{0, 0, 280, 280}, 96);
  ASSERT_EQ(rects.size(), modules.size());
  EXPECT_EQ(rects.back(), (PixelRect{-10 + 299, -10 + 299, -10 + 300, -10 + 300}));
}

// The period is seconds × 1000 + nanos / 1 000 000, truncated, at least 1, and saturating at 4 294
// 967 295. 4 294 967 s + 295 ms lands exactly on that maximum; one more millisecond, or an
// all-ones seconds count, stays there instead of wrapping.
TEST(CodeTimer, LifetimeToPeriod) {
  struct Case {
    CodeLifetime lifetime;
    std::uint32_t ms;
  };
  const Case cases[] = {
      {{120, 0}, 120000},
      {{120, 999'000'000}, 120999},
      {{3, 0}, 3000},
      {{0, 0}, 1},        // a zero period would never fire
      {{0, 999'999}, 1},  // under a millisecond
      {{4'294'967, 295'000'000}, 4'294'967'295u},
      {{4'294'967, 296'000'000}, 4'294'967'295u},
      {{4'294'968, 0}, 4'294'967'295u},
      {{~0ull, 999'999'999}, 4'294'967'295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timer_period_ms(c.lifetime), c.ms) << c.lifetime.seconds << " s " << c.lifetime.nanos << " ns";
  }
  // lifetime_of_ms goes the other way for whole milliseconds, so a round trip keeps 120 999 ms.
  EXPECT_EQ(lifetime_of_ms(120'999), (CodeLifetime{120, 999'000'000}));
  EXPECT_EQ(timer_period_ms(lifetime_of_ms(120'999)), 120'999u);
  EXPECT_EQ(lifetime_of_ms(0), (CodeLifetime{0, 0}));
}

// The status flag wins over everything else. Otherwise an expired code or a side of 0 shows
// Expired, and only a live code with a symbol shows Code.
TEST(PairingCard, WhatTheCardShows) {
  struct Case {
    bool status, expired;
    int side;
    CardContent content;
  };
  const Case cases[] = {
      {false, false, 41, CardContent::Code},   {false, true, 41, CardContent::Expired},
      {false, false, 0, CardContent::Expired},  // no symbol could be made for the link
      {true, false, 0, CardContent::Status},   {true, true, 41, CardContent::Status},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(card_content(c.status, c.expired, c.side), c.content) << c.status << c.expired << c.side;
  }
}

// Each control character becomes one space, so the newline and the bell give two. A 60-character
// name keeps its first 39 characters followed by an ellipsis.
TEST(PairingCard, ThePairedTextShortensThePhoneName) {
  EXPECT_EQ(paired_text("Ann's iPhone"), "Ann's iPhone is paired.");
  EXPECT_EQ(paired_text("Ann\n\x07iPhone"), "Ann  iPhone is paired.");
  EXPECT_EQ(paired_text(std::string(60, 'x')), std::string(39, 'x') + "\u2026 is paired.");
  EXPECT_EQ(affinity_name(DisplayAffinity::ExcludeFromCapture), "ExcludeFromCapture");
  EXPECT_EQ(affinity_name(DisplayAffinity::Monitor), "Monitor");
}

// A default-constructed step is expected for every message that the window does not turn into an
// event.
TEST(PairingMessages, WhichMessagesBecomeEvents) {
  const ScreenRect suggested{100, 50, 700, 750};
  struct Case {
    std::string what;
    std::uint32_t message;
    std::uint64_t wparam;
    PairingMessageStep step;
  };
  const auto event = [](AppEventKind k) { return AppEvent::of(k); };
  // For the command message only the low 16 bits of wparam count, so control 1 with notification
  // code 5 in the high word is still the button. For the DPI message both halves carry 144, and
  // the suggested rectangle passes through unchanged.
  const Case cases[] = {
      {"close box", 0x10, 0, {true, std::nullopt, event(AppEventKind::ClosePairing)}},
      {"the button", kWmCommand, 1, {true, std::nullopt, event(AppEventKind::NewCode)}},
      {"the button, with a notification code",
       kWmCommand,
       (5u << 16) | 1,
       {true, std::nullopt, event(AppEventKind::NewCode)}},
      {"another control", kWmCommand, 2, {}},
      {"the code's timer", kWmTimer, 1, {true, kCodeTimer, event(AppEventKind::CodeExpired)}},
      {"the paired timer", kWmTimer, 2, {true, kPairedTimer, event(AppEventKind::ClosePairing)}},
      {"another timer", kWmTimer, 3, {}},
      {"a new DPI", kWmDpiChanged, (144u << 16) | 144, {true, std::nullopt, AppEvent::dpi_changed(144, suggested)}},
      {"a paint", 0x0F, 0, {}},
      {"a key", 0x100, 13, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairing_message_step(c.message, c.wparam, suggested), c.step) << c.what;
  }
}

}  // namespace
}  // namespace hoplark::host
