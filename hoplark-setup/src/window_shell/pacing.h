// How the installer's window paces its frames and where it places itself:
// the choice between animating at the compositor's pace, presenting now or
// waiting, and the window's rectangle for a monitor's work area and scale.
#pragma once

#include <cstdint>

#include "state_machine/app.h"

namespace hoplark::setup {

// A wait without limit.
constexpr std::uint32_t kWaitForever = 0xFFFFFFFF;

struct FrameWait {
  enum class Kind : std::uint8_t { Animate, PresentNow, Wait };
  Kind kind = Kind::Wait;
  std::uint32_t ms = kWaitForever;  // for Wait
  friend bool operator==(const FrameWait&, const FrameWait&) = default;
};

FrameWait next_frame_wait(const App& app, bool minimised, SceneTime now);

// The scale of a DPI: clamped to 96..480, divided by 96.
float scale_for_dpi(std::uint32_t dpi);

struct ScreenRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct WindowPlacement {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

// The window whose card is centred in the work area.
WindowPlacement place_window(const ScreenRect& work, float scale);

// Whether a point in window units lies on the card's top band, which drags
// the window (outside the close button's square).
bool in_caption(float x, float y);

}  // namespace hoplark::setup
