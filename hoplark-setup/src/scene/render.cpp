/*
 * Builds the window's frame from several layers. The static card backdrop is drawn once into
 * Chrome, the animated fronds are stamped over it, and the close button is added. The current
 * screen's elements go on top, with the replaced screen fading and sliding out beneath them during
 * a state change. Scene::render recomputes layouts each frame and gives every element a staggered
 * entrance on a clock counted from when its screen was shown, then passes each kind to its drawing
 * function. Chrome owns the reusable pixmaps, the text cache, the Mark sprites and the last frond
 * layer. Chrome::build must therefore succeed first, and render returns Chrome's frame, which the
 * next call overwrites.
 */
#include "scene/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "blur/blur.h"
#include "button/button.h"
#include "draw/easing.h"
#include "draw/paint.h"
#include "draw/palette.h"
#include "fronds/fronds.h"
#include "image/image.h"
#include "scene/install_status.h"
#include "scene/pictures.h"

namespace hoplark::setup {

using look::Color;
using look::CubicBezier;
using look::ease_over;
using look::Pixmap;
using look::progress_between;
using look::Transform;

namespace {

using look::palette::kBody;
using look::palette::kFocus;
using look::palette::kHighlight;
using look::palette::kHover;
using look::palette::kPressed;
using look::palette::kPrimaryLabel;
using look::palette::kWhite;
constexpr Color kCardFill = look::palette::kCard;
constexpr Color kCardShadow = look::palette::kShadow;
constexpr Color kFillFrom = look::palette::kGreen;
constexpr Color kFillTo = look::palette::kBrightGreen;

constexpr CubicBezier kSettle{0.2, 0.8, 0.2, 1};
// Fronds are redrawn at most 30 times a second: render rebuilds the frond layer only when now
// crosses into a new 1000/30 ms step.
constexpr double kFrondStepMs = 1000.0 / 30.0;
constexpr float kCardRadius = 18;
constexpr float kCloseX = 533, kCloseY = 63;
// After a state change the old screen fades out over 220 ms, while the new one fades in over 380
// ms starting 154 ms later, so from 154 to 220 ms both are partly visible.
constexpr double kSwapMs = 154, kFadeOutMs = 220, kFadeInMs = 380;
// The old screen slides left by up to 28 units and the new one arrives from 28 units to the right.
constexpr float kSlide = 28;
// An infinite clock means every entrance has finished; entrance_at and the pictures show their end
// state for it.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Entrance {
  double duration;
  float rise;
};

// Duration in ms and rise in units for each kind's entrance: the Mark and Figure rise 18 units,
// the primary button 30 with an overshoot, and everything else 14.
Entrance entrance_of(ElementKind kind) {
  switch (kind) {
    case ElementKind::Mark:
    case ElementKind::Figure:
      return {560, 18};
    case ElementKind::PrimaryButton:
      return {620, 30};
    default:
      return {520, 14};
  }
}

look::Path card_path() {
  // The single card outline used for the shadows, fill, highlight, border and mask in
  // Chrome::build.
  return *look::rounded_rect_path(kCardX, kCardY, kCardWidth, kCardHeight, kCardRadius);
}

void fill(Pixmap& target, const look::Path& path, Color colour, float s) {
  look::fill_path(target, path, colour, s, Transform{});
}

void clear(Pixmap& pixmap) {
  // Zeroes every byte so that nothing from an earlier fade remains in the scratch layer.
  std::fill(pixmap.bytes().begin(), pixmap.bytes().end(), std::uint8_t{0});
}

// The press level a record shows at `now`.
float press_level(const Scene& scene, Control control, SceneTime now) {
  const auto& r = scene.press[static_cast<std::size_t>(control)];
  // Without animations a press shows fully down or fully up, with no spring.
  if (!scene.animations) return r.down ? 1.0f : 0.0f;
  return look::spring_level(r.down, r.level, now - r.changed_at);
}

double element_delay(const ContentFrame& f, std::size_t i) {
  // Intro and Done screens use fixed start times by element position, and a sixth or later element
  // shares the last entry. Other screens stagger by 60 ms each, so the fourth element starts at
  // 180 ms.
  static constexpr std::array<double, 6> kIntro = {140, 560, 700, 780, 900, 980};
  static constexpr std::array<double, 6> kDone = {0, 300, 400, 480, 560, 640};
  auto k = std::min<std::size_t>(i, 5);
  if (f.intro) return kIntro[k];
  if (f.state == SetupState::Done) return kDone[k];
  return 60.0 * static_cast<double>(i);
}

void draw_close_button(Chrome& chrome, const Scene& scene, SceneTime now) {
  const float s = chrome.scale;
  // Disabled under the same conditions that close_enabled checks, so a dimmed cross is also
  // unreachable by pointer and Tab.
  const bool disabled = scene.model.state == SetupState::Installing || scene.model.starting;
  Color cross = kBody.with_opacity(disabled ? 0.22f : 0.82f);
  if (!disabled) {
    // With animations a press counts once the spring level passes halfway; without them the raw
    // down flag decides.
    bool pressed = scene.animations ? press_level(scene, Control::CloseButton, now) > 0.5f
                                    : scene.press[static_cast<std::size_t>(Control::CloseButton)].down;
    bool hovered = scene.hovered == Control::CloseButton;
    if (hovered || pressed) {
      if (auto circle = look::circle_path(kCloseX, kCloseY, 17)) {
        fill(chrome.frame, *circle, pressed ? kPressed : kHover, s);
      }
    }
    if (scene.focus_visible && scene.focused == Control::CloseButton) {
      if (auto ring = look::circle_path(kCloseX, kCloseY, 19.5f)) {
        look::paint_stroke(chrome.frame, *ring, look::solid_paint(kFocus), look::Stroke{3, 4}, Transform::scale(s));
      }
    }
    // Only hover darkens the cross to full ink; focus and press leave it at the body colour.
    if (hovered) cross = kInk;
  }
  look::Path lines;
  // The cross is the two diagonals of an 11-unit square centred on (533, 63), the centre of the
  // hover circle and the focus ring.
  lines.move_to(527.5f, 57.5f);
  lines.line_to(538.5f, 68.5f);
  lines.move_to(538.5f, 57.5f);
  lines.line_to(527.5f, 68.5f);
  look::paint_stroke(chrome.frame, lines, look::solid_paint(cross), look::Stroke{1.8f, 4, true}, Transform::scale(s));
}

// One line of text centred on a box's middle with its baseline at
// `baseline_units`.
void draw_line(const ContentFrame& f, const std::string& line, const look::Type& type, float centre_x,
               float baseline_units, Color colour, float opacity) {
  const float s = f.chrome.scale;
  const auto& mask = f.chrome.text_cache.get(line, type, s);
  mask.draw_at(f.target, centre_x * s - mask.advance / 2, baseline_units * s, colour, opacity);
}

void draw_title(const ContentFrame& f, const PlacedElement& p, const ElementPlace& at, double delay) {
  const auto& type = p.element.type;
  const look::Rect box{at.x, at.y, at.width, at.height};
  // Intro titles, except on the Installing screen, roll up into their line boxes over 700 ms,
  // starting 1.08 line heights low. They are drawn at full opacity, leaving the clipping in
  // draw_text_lines to reveal them.
  if (f.intro && f.state != SetupState::Installing) {
    double q = ease_over(kSettle, f.clock, delay, 700);
    draw_text_lines(f.chrome, f.target, p.element.lines, type, box, 1, static_cast<float>((1 - q) * 1.08));
    return;
  }
  // Otherwise each line sits one line height below the last, shifted by the entrance offset dy and
  // faded with it.
  const float lh = type.line_height * type.size;
  for (std::size_t j = 0; j < p.element.lines.size(); ++j) {
    draw_line(f, p.element.lines[j], type, at.x + at.width / 2,
              at.y + at.dy + static_cast<float>(j) * lh + type.center_offset(), kInk, at.opacity);
  }
}

void draw_title_swap(const ContentFrame& f, const PlacedElement& p, const ElementPlace& at) {
  const look::Rect box{at.x, at.y, at.width, at.height};
  const double since = f.scene.old_title_at;
  // The old title rolls up and out over 300 ms to −1.1 line heights. The new one starts 180 ms
  // later and rolls up from 1.1 below over 560 ms, so the two overlap from 180 to 300 ms.
  double out = ease_over(CubicBezier{0.5, 0, 0.75, 0.2}, f.now, since, 300);
  if (out < 1) {
    draw_text_lines(f.chrome, f.target, {*f.scene.old_title}, kInstallingTitleType, box, at.opacity,
                    static_cast<float>(-1.1 * out));
  }
  double in = ease_over(kSettle, f.now, since + 180, 560);
  draw_text_lines(f.chrome, f.target, p.element.lines, kInstallingTitleType, box, at.opacity,
                  static_cast<float>((1 - in) * 1.1));
}

// Body and note lines step by a fixed pitch rather than the style's line height, matching the
// heights that layout gives them.
void draw_pitched(const ContentFrame& f, const PlacedElement& p, const ElementPlace& at, float pitch, Color colour) {
  const auto& type = p.element.type;
  for (std::size_t j = 0; j < p.element.lines.size(); ++j) {
    draw_line(f, p.element.lines[j], type, at.x + at.width / 2,
              at.y + at.dy + static_cast<float>(j) * pitch + type.center_offset(), colour, at.opacity);
  }
}

void draw_primary_face(const ContentFrame& f, Pixmap& target, const look::Rect& rect, std::string_view label,
                       const look::ButtonState& state, float ox, float oy, float label_opacity) {
  const float s = f.chrome.scale;
  // ox and oy are the layer's pixel origin, converted to units to shift the button into place
  // within a layer; both are zero when drawing straight to the target.
  const look::Rect shifted{rect.x - ox / s, rect.y - oy / s, rect.w, rect.h};
  float o = look::draw_button(target, s, shifted, look::ButtonShape{17, 5, 4}, state);
  const auto& mask = f.chrome.text_cache.get(label, kPrimaryLabelType, s);
  // The label's caps are centred in the button height less 4, then offset by the value draw_button
  // returns.
  float baseline = shifted.y + (shifted.h - 4) / 2 + o + kPrimaryLabelType.metrics().cap_height / 2;
  mask.draw_at(target, (shifted.x + shifted.w / 2) * s - mask.advance / 2, baseline * s, kPrimaryLabel, label_opacity);
}

void draw_primary(const ContentFrame& f, bool current, const PlacedElement& p, const ElementPlace& at) {
  const auto& scene = f.scene;
  look::ButtonState state;
  if (current) {
    const auto& r = scene.press[0];
    if (scene.animations) {
      state.press = press_level(scene, Control::Primary, f.now);
    } else {
      // Without animations the button also shows pressed while a start is pending.
      state.press = scene.model.starting || r.down ? 1.0f : 0.0f;
    }
    state.hover = scene.hovered == Control::Primary ? 1.0f : 0.0f;
    state.focused = scene.focus_visible && scene.focused == Control::Primary;
  }
  const look::Rect rect{at.x, at.y + at.dy, at.width, at.height};
  // A fully opaque button draws straight onto the target with no layer.
  if (at.opacity >= 0.999f) {
    state.opacity = at.opacity;
    draw_primary_face(f, f.target, rect, p.element.label, state, 0, 0, at.opacity);
    return;
  }
  // A fading button goes through a layer of its own, so that its shadow and
  // faces fade as one.
  const float s = f.chrome.scale;
  // The layer pads the button by 26 units left, right and above and 31 below, plus 2 pixels. At
  // scale 1 a 300 × 62 button needs a 354 × 121 layer.
  int w = static_cast<int>(std::ceil((at.width + 52) * s)) + 2;
  int h = static_cast<int>(std::ceil((at.height + 57) * s)) + 2;
  auto layer = Pixmap::make(w, h);
  if (!layer) return;
  // Origins are floored to whole pixels, and the same offsets go into draw_primary_face so that
  // the layer lines up when blitted.
  float ox = std::floor((rect.x - 26) * s), oy = std::floor((rect.y - 26) * s);
  state.opacity = 1;
  draw_primary_face(f, *layer, rect, p.element.label, state, ox, oy, 1);
  look::draw_pixmap(f.target, *layer, static_cast<int>(ox), static_cast<int>(oy), at.opacity);
}

void draw_secondary(const ContentFrame& f, bool current, const PlacedElement& p, const ElementPlace& at) {
  const auto& scene = f.scene;
  const float s = f.chrome.scale;
  bool hovered = false, focused = false;
  float press = 0;
  if (current) {
    hovered = scene.hovered == Control::Secondary;
    press = press_level(scene, Control::Secondary, f.now);
    focused = scene.focus_visible && scene.focused == Control::Secondary;
  }
  // The fill and ring sit 2 units inside the laid-out box; the fill is a pill whose radius is half
  // its height, 17 units for the 38-unit box.
  const look::Rect r{at.x + 2, at.y + at.dy + 2, at.width - 4, at.height - 4};
  const float radius = (at.height - 4) / 2;
  if (hovered || press > 0) {
    if (auto path = look::rounded_rect_path(r.x, r.y, r.w, r.h, radius)) {
      // Past half pressed, the fill changes from the hover colour to the pressed colour.
      fill(f.target, *path, (press > 0.5f ? kPressed : kHover).with_opacity(at.opacity), s);
    }
  }
  if (focused) {
    if (auto ring = look::rounded_rect_path(r.x - 3, r.y - 3, r.w + 6, r.h + 6, radius + 3)) {
      look::paint_stroke(f.target, *ring, look::solid_paint(kFocus.with_opacity(at.opacity)), look::Stroke{3, 4},
                         Transform::scale(s));
    }
  }
  const auto& mask = f.chrome.text_cache.get(p.element.label, kSecondaryLabelType, s);
  // The label sinks by the press level in units.
  float baseline = at.y + at.dy + at.height / 2 + press + kSecondaryLabelType.metrics().cap_height / 2;
  mask.draw_at(f.target, (at.x + at.width / 2) * s - mask.advance / 2, baseline * s, hovered ? kInk : kBody,
               at.opacity);
}

void draw_progress(const ContentFrame& f, const ElementPlace& at) {
  const float s = f.chrome.scale;
  const auto& scene = f.scene;
  const look::Rect rect{at.x, at.y + at.dy, 280, 6};
  // Reads the eased fraction from InstallStatus, so the bar follows update's retargets without
  // state of its own.
  const float fraction = InstallStatus::shown_progress(scene, f.now);
  if (auto track = look::rounded_rect_path(rect.x, rect.y, rect.w, rect.h, 3)) {
    fill(f.target, *track, kInk.with_opacity(0.11f * at.opacity), s);
  }
  // Never narrower than 6 units, so a zero fraction still shows a 6-unit pill; at 0.22 the fill is
  // 61.6 units.
  const float w = std::max(std::clamp(fraction, 0.0f, 1.0f) * 280, 6.0f);
  auto bar = look::rounded_rect_path(rect.x, rect.y, w, 6, 3);
  if (!bar) return;
  if (auto gradient =
          look::LinearGradient::make({rect.x, 0}, {rect.x + 280, 0}, kFillFrom.with_opacity(at.opacity).to_paint(),
                                     kFillTo.with_opacity(at.opacity).to_paint())) {
    look::paint_path(f.target, *bar, look::shader_paint(*gradient), Transform::scale(s));
  }
  if (!scene.animations) return;
  // A highlight sweeps across the filled part once every 1800 ms.
  const double phase = std::fmod(f.now, 1800.0) / 1800.0;
  // fmod keeps the sign of now, so phase is negative only for a negative now; adding 1 brings it
  // back into [0, 1).
  const double e = CubicBezier{0.42, 0, 0.58, 1}.ease(phase < 0 ? phase + 1 : phase);
  // The sweep's centre travels from 40 units left of the bar to 40 units past the end of the fill.
  const float c = static_cast<float>(rect.x - 40 + e * (w + 80));
  // The sweep is bright at c and clear 35 units either side: a radial
  // gradient whose vertical radius is so large that only x counts.
  look::RadialGradient sweep{
      {c, rect.y + 3},
      35,
      1e4f,
      {{0, kWhite.with_opacity(0.55f * at.opacity).to_paint()}, {1, kWhite.with_opacity(0).to_paint()}}};
  look::paint_path(f.target, *bar, look::shader_paint(sweep), Transform::scale(s));
}

}  // namespace

void stop_installer(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // _Exit ends the process at once with kStoppedExitCode, running no destructors or atexit
  // handlers.
  std::_Exit(kStoppedExitCode);
}

Chrome Chrome::build(float scale) {
  // All four surfaces share the window's pixel size at this scale.
  const int w = width_at(scale), h = height_at(scale);
  auto decoration = Pixmap::make(w, h);
  auto frame = Pixmap::make(w, h);
  auto scratch = Pixmap::make(w, h);
  auto mask = look::Mask::make(w, h);
  // If any surface cannot be made, the installer stops instead of returning a partial Chrome.
  if (!decoration || !frame || !scratch || !mask) stop_installer(kWindowSizeNotSane);
  const float s = scale;
  auto card = card_path();
  // The decoration holds everything static: two card shadows, the fill, a radial highlight centred
  // near the card's top-right corner, and a hairline border.
  look::drop_shadow(*decoration, card, s, 14, 16, kCardShadow.with_opacity(0.24f));
  look::drop_shadow(*decoration, card, s, 2, 2.5f, kCardShadow.with_opacity(0.16f));
  fill(*decoration, card, kCardFill, s);
  look::RadialGradient highlight{
      {501.6f, 32},
      624,
      448,
      {{0, kHighlight.with_opacity(0.85f).to_paint()}, {0.62f, kHighlight.with_opacity(0).to_paint()}}};
  look::paint_path(*decoration, card, look::shader_paint(highlight), Transform::scale(s));
  // m keeps the border one device pixel wide and inset by half a pixel at scales of 1 and above;
  // at scale 2 the stroke is 0.5 units.
  const float m = std::max(s, 1.0f);
  if (auto border = look::rounded_rect_path(kCardX + 0.5f / m, kCardY + 0.5f / m, kCardWidth - 1 / m,
                                            kCardHeight - 1 / m, kCardRadius)) {
    look::paint_stroke(*decoration, *border, look::solid_paint(kInk.with_opacity(0.14f)), look::Stroke{1 / m, 4},
                       Transform::scale(s));
  }
  std::array<look::Path, 1> paths{card};
  // The card mask covers the card's shape, and the Done glow and ring are clipped to it.
  look::cover_paths(*mask, paths, Transform::scale(s));
  *frame = *decoration;
  // The Mark picture is decoded once here; the remaining fields start empty.
  return Chrome{scale,
                std::move(*decoration),
                std::move(*frame),
                std::move(*mask),
                std::move(*scratch),
                look::Image::decode(mark_picture()),
                std::nullopt,
                {},
                {}};
}

int Chrome::width_at(float scale) {
  // Rounded to whole pixels and never below 1: at scale 1.5 the window is 912 × 1095.
  return std::max(1, look::round_to_i32(kWindowWidth * scale));
}

int Chrome::height_at(float scale) {
  return std::max(1, look::round_to_i32(kWindowHeight * scale));
}

std::pair<float, float> entrance_at(double clock, double delay, ElementKind kind) {
  // With an infinite clock there is no entrance: offset 0, fully opaque.
  if (!std::isfinite(clock)) return {0.0f, 1.0f};
  auto [duration, rise] = entrance_of(kind);
  double p = progress_between(clock, delay, duration);
  // The primary button overshoots 4 units upward at 70% of its eased progress and is fully opaque
  // from there on. Every other kind settles straight from its rise to 0 while it fades in.
  if (kind == ElementKind::PrimaryButton) {
    double e = CubicBezier{0.2, 0.8, 0.3, 1}.ease(p);
    look::Keyframes dy{{{0, rise}, {0.7, -4}, {1, 0}}};
    look::Keyframes opacity{{{0, 0}, {0.7, 1}, {1, 1}}};
    return {static_cast<float>(dy.at(e)), static_cast<float>(opacity.at(e))};
  }
  double e = kSettle.ease(p);
  return {static_cast<float>((1 - e) * rise), static_cast<float>(e)};
}

void draw_text_lines(Chrome& chrome, Pixmap& target, const std::vector<std::string>& lines, const look::Type& type,
                     const look::Rect& box, float opacity, float offset) {
  const float s = chrome.scale;
  const float lh = type.line_height * type.size;
  for (std::size_t j = 0; j < lines.size(); ++j) {
    const auto& mask = chrome.text_cache.get(lines[j], type, s);
    if (mask.width <= 0 || mask.height <= 0) continue;
    const float top = box.y + static_cast<float>(j) * lh;
    const int x = look::round_to_i32((box.x + box.w / 2) * s - mask.advance / 2);
    // offset moves the baseline by that many line heights while the line's box stays where it is.
    const int baseline = look::round_to_i32((top + type.center_offset() + offset * lh) * s);
    // Rows outside the line box are cut, so that rolling text vanishes at
    // the box's edges.
    const int keep_from = look::round_to_i32(top * s);
    // The kept band runs from the line's top to one line height plus 6% of the font size below it:
    // for a 24-unit title at 1.2 that is 28.8 + 1.44 = 30.24 units.
    const int keep_to = look::round_to_i32((top + lh + 0.06f * type.size) * s);
    const int first_row = baseline + mask.top;
    // Mask rows are clamped to that band, so a line rolled fully out of its box keeps no rows and
    // is skipped.
    const int from = std::clamp(keep_from - first_row, 0, mask.height);
    const int to = std::clamp(keep_to - first_row, 0, mask.height);
    if (from >= to) continue;
    auto rows = std::span<const std::uint8_t>(mask.coverage)
                    .subspan(static_cast<std::size_t>(from) * static_cast<std::size_t>(mask.width));
    // Text drawn here is always in kInk.
    look::blit_coverage(target, rows, mask.width, to - from, x + mask.left, first_row + from, kInk, opacity);
  }
}

void draw_content(Chrome& chrome, Pixmap& target, SetupState state, const SceneLayout& layout, const Scene& scene,
                  SceneTime now, double clock, float slide, bool current) {
  // pulse swings between 0.68 and 1 with a period of 1800 × 2π ms, about 11.3 s, and stays at 1
  // for an infinite clock.
  const float pulse = std::isfinite(clock) ? static_cast<float>(0.84 + 0.16 * std::sin(clock / 1800)) : 1.0f;
  // The intro schedule applies only to the current screen, with animations on, while scene.intro
  // is set; update clears intro on every state change.
  const ContentFrame f{chrome, target, scene, state, now, clock, slide, scene.intro && current && scene.animations,
                       pulse};
  for (std::size_t i = 0; i < layout.elements.size(); ++i) {
    const auto& p = layout.elements[i];
    const double delay = element_delay(f, i);
    auto [dy, opacity] = entrance_at(clock, delay, p.element.kind);
    // Elements whose entrance has not begun are skipped.
    if (!(opacity > 0)) continue;
    // Card units become window units here, with the screen's slide added to x.
    const ElementPlace at{p.x + kCardX + slide, p.y + kCardY, p.width, p.height, dy, opacity};
    switch (p.element.kind) {
      case ElementKind::Mark:
        draw_mark(f, p.element.size, at);
        break;
      case ElementKind::Figure:
        draw_figure_element(f, p.element.size, p.element.live, at);
        break;
      case ElementKind::Title:
        // The title swap runs only on the current Installing screen after a phase change has left
        // an old title.
        if (state == SetupState::Installing && current && scene.old_title) {
          draw_title_swap(f, p, at);
        } else {
          draw_title(f, p, at, delay);
        }
        break;
      case ElementKind::Body:
        draw_pitched(f, p, at, kBodyPitch, kBody);
        break;
      case ElementKind::Note:
        draw_pitched(f, p, at, kNotePitch, kBody.with_opacity(0.82f));
        break;
      case ElementKind::PrimaryButton:
        draw_primary(f, current, p, at);
        break;
      case ElementKind::SecondaryButton:
        draw_secondary(f, current, p, at);
        break;
      case ElementKind::ProgressBar:
        draw_progress(f, at);
        break;
    }
  }
  // The hint is drawn after all elements at its fixed place and moves only with the slide.
  if (layout.hint) draw_hint(f, *layout.hint);
}

const Pixmap& Scene::render(Chrome& chrome, const Scene& scene, SceneTime now) {
  const float s = chrome.scale;
  // step counts 1000/30 ms frond steps; −1 marks animations off, so a still layer is built once
  // and then reused.
  const long long step = scene.animations ? static_cast<long long>(std::floor(now / kFrondStepMs)) : -1;
  if (!chrome.frond_layer || chrome.frond_layer->step != step) {
    Pixmap stamped = chrome.decoration;
    // The fronds are drawn for the card at the start time of the step, then stamped in ink at 7%
    // opacity onto a copy of the decoration.
    auto layer =
        look::draw_fronds_layer(kCardWidth, kCardHeight, scene.animations, static_cast<double>(step) * kFrondStepMs, 3);
    look::Fronds::stamp(layer, stamped, kCardX * s, kCardY * s, s, kInk, 0.07f);
    chrome.frond_layer = Chrome::FrondLayer{std::move(stamped), step};
  }
  // Each frame starts by copying the cached background over the whole frame, which also erases the
  // previous frame.
  std::copy(chrome.frond_layer->pixmap.bytes().begin(), chrome.frond_layer->pixmap.bytes().end(),
            chrome.frame.bytes().begin());
  draw_close_button(chrome, scene, now);

  // Draws a screen at an opacity: straight onto the frame when opaque,
  // through the scratch layer while it fades.
  auto draw_faded = [&](float opacity, auto&& draw) {
    // A near-opaque screen skips the scratch layer.
    if (opacity >= 0.999f) {
      draw(chrome.frame);
    } else if (opacity > 0) {
      clear(chrome.scratch);
      draw(chrome.scratch);
      look::draw_pixmap(chrome.frame, chrome.scratch, 0, 0, opacity);
    }
  };

  if (scene.previous) {
    // The replaced screen is drawn while its 220 ms fade runs, sliding left as it fades. It uses
    // an infinite clock so its elements show finished, and current false so its controls show
    // idle.
    double p = progress_between(now, scene.previous_at, kFadeOutMs);
    if (p < 1) {
      // Ease-in: the old screen fades slowly at first, then faster.
      double c = CubicBezier{0.42, 0, 1, 1}.ease(p);
      const auto& prev = *scene.previous;
      auto layout = layout_screen(prev.model, prev.log_display);
      draw_faded(static_cast<float>(1 - c), [&](Pixmap& target) {
        draw_content(chrome, target, prev.model.state, layout, scene, now, kInfinity, static_cast<float>(-kSlide * c),
                     false);
      });
    }
  }
  auto layout = Scene::layout(scene);
  const double t = now - scene.shown_at;
  // Without animations the clock is infinite and every element appears finished at once.
  double clock = scene.animations ? t : kInfinity;
  float opacity = 1, slide = 0;
  if (scene.previous && scene.animations) {
    // During a swap the new screen's clock starts 154 ms after the change, delaying every
    // entrance. Its opacity and slide ease in over 380 ms from then, so at t = 154 it is invisible
    // and 28 units to the right.
    clock = t - kSwapMs;
    opacity = static_cast<float>(ease_over(kSettle, t - kSwapMs, 0, kFadeInMs));
    slide = (1 - opacity) * kSlide;
  }
  draw_faded(opacity, [&](Pixmap& target) {
    draw_content(chrome, target, scene.model.state, layout, scene, now, clock, slide, true);
  });
  // The returned frame is Chrome's own pixmap, which the next call reuses.
  return chrome.frame;
}

}  // namespace hoplark::setup
