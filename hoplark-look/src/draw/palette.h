// The installer's colours, named once for the kit's buttons and the
// screens' pictures and chrome, so that a shade changes in one place.
#pragma once

#include "draw/color.h"

namespace hoplark::look::palette {

// Titles, the hovered close cross and secondary label, and the shadows under
// the card's contents.
inline constexpr Color kInk = Color::hex(0x0C2A1A);
// Body text, and the drooping figure's lower colour.
inline constexpr Color kBody = Color::hex(0x405748);
// The card and the labels that sit on a green fill.
inline constexpr Color kCard = Color::hex(0xEDF1EA);
inline constexpr Color kPrimaryLabel = Color::hex(0xF7FAF5);
inline constexpr Color kWhite = Color::hex(0xFFFFFF);
// A secondary button's hovered and pressed fills.
inline constexpr Color kHover = Color::hex(0xE1E8DC);
inline constexpr Color kPressed = Color::hex(0xD3DCCD);
// The soft light across the card's top.
inline constexpr Color kHighlight = Color::hex(0xFFFADE);
// The keyboard focus ring.
inline constexpr Color kFocus = Color::hex(0x0A5FC2);
// The shadows under the card and the buttons, and under the Mark.
inline constexpr Color kShadow = Color::hex(0x021A0C);
inline constexpr Color kMarkShadow = Color::hex(0x021E10);
// The greens, darkest first: a button's base and side, the brand green of
// strokes, faces and fills, the Done screen's glow, and the live figure's
// and the progress fill's bright end.
inline constexpr Color kButtonBase = Color::hex(0x062614);
inline constexpr Color kDarkGreen = Color::hex(0x17703F);
inline constexpr Color kGreen = Color::hex(0x1F8A51);
inline constexpr Color kGlow = Color::hex(0x30D158);
inline constexpr Color kBrightGreen = Color::hex(0x00CB7F);
// The live figure's lower colour.
inline constexpr Color kTeal = Color::hex(0x00494E);

}  // namespace hoplark::look::palette
