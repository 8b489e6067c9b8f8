// What the installer draws once per scale (the card with its shadows, fill,
// highlight and border), the pixmaps every frame is composed in, and the
// drawing caches: text masks, Mark sprites and the frond shade.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "draw/raster.h"
#include "text/render.h"

namespace hoplark::setup {

// A Mark picture resampled to one pixel size with its shadow around it.
struct MarkSprite {
  look::Pixmap pixmap;
  int margin = 0;  // the picture's top-left corner inside the sprite, in pixels
};

class Chrome {
 public:
  // A pixmap or mask of the window's size that cannot be made leaves nothing
  // to show: the installer stops, saying kWindowSizeNotSane (see
  // stop_installer).
  static Chrome build(float scale);

  // The window's size in device pixels at a scale.
  static int width_at(float scale);
  static int height_at(float scale);

  float scale;
  look::Pixmap decoration;
  look::Pixmap frame;
  look::Mask card_mask;
  look::Pixmap scratch;
  std::optional<look::Pixmap> mark_image;
  // `decoration` with the fronds stamped on, and the animation step it shows.
  struct FrondLayer {
    look::Pixmap pixmap;
    long long step;
  };
  std::optional<FrondLayer> frond_layer;
  look::TextCache text_cache;
  std::map<int, MarkSprite> mark_sprites;
};

// The embedded Mark picture (a PNG).
std::span<const std::uint8_t> mark_picture();

// What the installer says when it cannot make pictures of its window's size.
inline constexpr std::string_view kWindowSizeNotSane = "the window's size is sane";
// The exit code of an installer that stopped on a fault of its own.
inline constexpr int kStoppedExitCode = 3;

// Ends the installer at once: the message goes to the standard error stream
// (seen when it runs from a console or under Wine) and the process exits with
// kStoppedExitCode, without running anything else.
[[noreturn]] void stop_installer(std::string_view message);

}  // namespace hoplark::setup
