/*
 * Lays a blurred shade of four fronds over a card. draw_fronds_layer sizes a mask as the card plus
 * kMargin on every side, fills it with the paths from Fronds::build laid out in that padded space,
 * and blurs it. Fronds::stamp later maps each device pixel back into that layer with the same
 * margin and scale, and tints the pixmap by a bilinear sample. Time t moves angles and spread only
 * when animate is set.
 */
#include "fronds/fronds.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "blur/blur.h"

namespace hoplark::look {

namespace {

constexpr int kMargin = 24;
constexpr int kStemSteps = 30;

// u is w / 430 held to 0.75..1.3, so w = 200 gives 0.75. Roots sit relative to the layer's edges,
// and each row follows FrondShape's field order.
std::array<FrondShape, 4> frond_table(float w, float h) {
  const float u = std::clamp(w / 430, 0.75f, 1.3f);
  return {{
      {{w + 34 * u, -56 * u}, 0.0, 31, 2.28f, 520, 0.74f, 190, 10},
      {{w + 64 * u, 0.5f * h}, 1.9, 47, 2.95f, 420, -0.52f, 158, 9},
      {{-56 * u, h + 34 * u}, 3.3, 12, -0.82f, 500, 0.68f, 184, 9},
      {{0.16f * w, -96 * u}, 4.6, 5, 1.42f, 300, 0.46f, 120, 7},
  }};
}

// A closed lens from p to a tip that lies `length` along `direction` and is dropped by 0.22 ×
// length. Its two quadratic controls sit on either side of the raised midpoint, along the chord's
// normal scaled by half / length.
void add_leaflet(std::vector<Path>& paths, Point p, double direction, double length) {
  const double tx = p.x + length * std::cos(direction);
  const double ty = p.y + length * std::sin(direction) + 0.22 * length;
  const double mx = (p.x + tx) / 2, my = (p.y + ty) / 2 - 0.06 * length;
  const double half = 0.085 * length + 2;
  const double nx = -(ty - p.y) * half / length, ny = (tx - p.x) * half / length;
  Path leaflet;
  leaflet.move_to(p.x, p.y);
  leaflet.quad_to(static_cast<float>(mx + nx), static_cast<float>(my + ny), static_cast<float>(tx),
                  static_cast<float>(ty));
  leaflet.quad_to(static_cast<float>(mx - nx), static_cast<float>(my - ny), p.x, p.y);
  leaflet.close();
  paths.push_back(std::move(leaflet));
}

void build_frond(std::vector<Path>& paths, const FrondShape& shape, float u, bool animate, double t) {
  const double phase = shape.phase;
  double turn = 0, shift = 0, bend_change = 0;
  if (animate) {
    turn = 0.013 * std::sin(1.7 * phase + t / 800) + 0.045 * std::sin(phase + t / 2500);
    shift = 5 * std::sin(phase + t / 2900);
    bend_change = 0.05 * std::sin(0.8 * phase + t / 3300);
  }
  const double a0 = shape.angle + turn;
  const double stem_length = static_cast<double>(shape.length) * u;
  const double bend = shape.bend + bend_change;
  const double leaflet_length = static_cast<double>(shape.leaflet_length) * u;
  const double stem_width = static_cast<double>(shape.stem_width) * u;

  std::array<double, kStemSteps + 1> theta;
  std::array<Point, kStemSteps + 1> stem;
  double x = shape.root.x + shift, y = shape.root.y;
  // The heading grows by bend / 30 each step, so the stem is a circular arc. Point 0 is the root,
  // shifted sideways when animated.
  for (int j = 0; j <= kStemSteps; ++j) {
    theta[j] = a0 + j * bend / kStemSteps;
    if (j > 0) {
      x += std::cos(theta[j]) * stem_length / kStemSteps;
      y += std::sin(theta[j]) * stem_length / kStemSteps;
    }
    stem[j] = Point{static_cast<float>(x), static_cast<float>(y)};
  }
  // Widths taper from stem_width + 1.5 toward 1.5: with stem_width 10, segment 0 is 11.5 wide and
  // segment 29 about 1.83.
  for (int j = 0; j < kStemSteps; ++j) {
    Path segment;
    segment.add_round_segment(stem[j], stem[j + 1],
                              static_cast<float>((1 - static_cast<double>(j) / kStemSteps) * stem_width + 1.5));
    paths.push_back(std::move(segment));
  }

  // Draws come in a fixed order, left then right for i = 3..30, so a leaflet keeps its length from
  // frame to frame.
  MinimalStandardRandom random(shape.seed);
  for (int i = 3; i <= kStemSteps; ++i) {
    const double l = static_cast<double>(i) / kStemSteps;
    const double flutter = animate ? 0.075 * l * std::sin(0.52 * i + t / 640 + phase) : 0;
    // Toward the tip the spread falls from 1.1 rad at i = 3 to 0.65 at i = 30, and the base length
    // falls from 0.94 to 0.4 of leaflet_length.
    const double spread = 1.15 - 0.5 * l;
    const double base = (1 - 0.6 * l) * leaflet_length;
    for (const double direction : {theta[i] - spread - flutter, theta[i] + spread + flutter}) {
      add_leaflet(paths, stem[i], direction, (0.88 + 0.24 * random.next()) * base);
    }
  }
}

}  // namespace

// A Lehmer step modulo 2^31 − 1. For states 1..2147483646 the 64-bit product stays below 2^46, and
// the result lies in [0, 1).
double MinimalStandardRandom::next() {
  state_ = state_ * 16807 % 2147483647;
  return static_cast<double>(state_ - 1) / 2147483648.0;
}

std::vector<Path> Fronds::build(float width, float height, bool animate, double t) {
  std::vector<Path> paths;
  // The same scale as frond_table's, so stem and leaflet lengths grow with the roots' offsets.
  const float u = std::clamp(width / 430, 0.75f, 1.3f);
  for (const FrondShape& shape : frond_table(width, height)) build_frond(paths, shape, u, animate, t);
  return paths;
}

FrondLayer draw_fronds_layer(float width, float height, bool animate, double t, float sigma) {
  // The negated test also rejects NaN sizes, and it runs before the int casts.
  const double w = std::ceil(static_cast<double>(width) + 2 * kMargin);
  const double h = std::ceil(static_cast<double>(height) + 2 * kMargin);
  if (!(w <= kMaxBitmapSide && h <= kMaxBitmapSide)) return {};
  auto mask = Mask::make(static_cast<int>(w), static_cast<int>(h));
  if (!mask) return {};
  // Paths are built for the padded size, so they are already in layer pixels and need the identity
  // transform.
  cover_paths(*mask, Fronds::build(width + 2 * kMargin, height + 2 * kMargin, animate, t), Transform{});
  blur_mask(mask->bytes(), mask->width(), mask->height(), sigma);
  FrondLayer layer;
  layer.width = mask->width();
  layer.height = mask->height();
  layer.coverage.assign(mask->bytes().begin(), mask->bytes().end());
  return layer;
}

void Fronds::stamp(const FrondLayer& layer, Pixmap& pixmap, float ox, float oy, float scale, Color colour,
                   float strength) {
  if (layer.width <= 0 || layer.height <= 0) return;
  if (layer.coverage.size() < static_cast<std::size_t>(layer.width) * static_cast<std::size_t>(layer.height)) return;
  const float a = std::clamp(colour.opacity * strength, 0.0f, 1.0f);
  // Opacity goes on a 0..256 scale so that (a256 × m + 128) >> 8 keeps n within 0..255; a = 0.1
  // gives 26.
  const int a256 = round_to_i32(static_cast<double>(a) * 256);
  if (a256 <= 0) return;
  // Where each column samples the layer (the same for every row): the layer
  // column left of the sample, the share of the one right of it, and the two
  // columns' bytes counted only inside the layer.
  struct Column {
    std::size_t left, right;  // held inside the layer's row
    float fx;
    float left_in, right_in;  // 1 when the column lies inside the layer, else 0
  };
  std::vector<Column> columns(static_cast<std::size_t>(pixmap.width()));
  std::vector<std::uint8_t> inside(static_cast<std::size_t>(pixmap.width()));
  for (int px = 0; px < pixmap.width(); ++px) {
    // Maps the device pixel centre to a layer sample: divide the offset from the card corner by
    // scale, add kMargin, then subtract 0.5 to land on sample centres. With ox = 10, scale 2 and
    // px = 10: 0.25 + 24 − 0.5 = 23.75, so columns 23 and 24 with fx 0.75.
    const float lx = (static_cast<float>(px) + 0.5f - ox) / scale + kMargin - 0.5f;
    // Beyond these bounds all four samples lie outside the layer.
    if (!(lx >= -1 && lx <= static_cast<float>(layer.width))) continue;
    const float u = std::floor(lx);
    const auto left = static_cast<long long>(u);
    const auto within = [&layer](long long x) { return x >= 0 && x < layer.width; };
    // held keeps reads inside the row at −1 or layer.width. left_in and right_in zero those
    // samples, as if the layer were padded with zeros.
    const auto held = [&layer](long long x) { return static_cast<std::size_t>(std::clamp(x, 0LL, layer.width - 1LL)); };
    columns[static_cast<std::size_t>(px)] =
        Column{held(left), held(left + 1), lx - u, within(left) ? 1.0f : 0.0f, within(left + 1) ? 1.0f : 0.0f};
    inside[static_cast<std::size_t>(px)] = 1;
  }
  // A row outside the layer reads as zeros.
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(layer.width), 0);
  const auto row_of = [&](long long v) -> const std::uint8_t* {
    if (v < 0 || v >= layer.height) return zeros.data();
    return layer.coverage.data() + static_cast<std::size_t>(v) * static_cast<std::size_t>(layer.width);
  };
  for (int py = 0; py < pixmap.height(); ++py) {
    const float ly = (static_cast<float>(py) + 0.5f - oy) / scale + kMargin - 0.5f;
    if (!(ly >= -1 && ly <= static_cast<float>(layer.height))) continue;
    const float v_floor = std::floor(ly);
    const float fy = ly - v_floor;
    const std::uint8_t* top = row_of(static_cast<long long>(v_floor));
    const std::uint8_t* bottom = row_of(static_cast<long long>(v_floor) + 1);
    std::uint8_t* p = pixmap.at(0, py);
    for (int px = 0; px < pixmap.width(); ++px, p += 4) {
      // Only pixels with alpha 250 or more are tinted, and alpha itself is never written.
      if (p[3] < 250 || !inside[static_cast<std::size_t>(px)]) continue;
      const Column& c = columns[static_cast<std::size_t>(px)];
      const std::uint8_t t0 = top[c.left], t1 = top[c.right], b0 = bottom[c.left], b1 = bottom[c.right];
      if ((t0 | t1 | b0 | b1) == 0) continue;  // no shade here: the sample is exactly 0
      const float tl = t0 * c.left_in, tr = t1 * c.right_in;
      const float bl = b0 * c.left_in, br = b1 * c.right_in;
      const float value = ((1 - c.fx) * tl + c.fx * tr) * (1 - fy) + ((1 - c.fx) * bl + c.fx * br) * fy;
      const int m = static_cast<int>(value);
      if (m <= 0) continue;
      const int n = (a256 * m + 128) >> 8;
      // A rounded mix toward the colour by n / 255. Results above the pixel's alpha are skipped,
      // which keeps every channel at most alpha as premultiplied pixels need.
      const int r = (colour.r * n + p[0] * (255 - n) + 127) / 255;
      const int g = (colour.g * n + p[1] * (255 - n) + 127) / 255;
      const int b = (colour.b * n + p[2] * (255 - n) + 127) / 255;
      if (r > p[3] || g > p[3] || b > p[3]) continue;
      p[0] = static_cast<std::uint8_t>(r);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(b);
    }
  }
}

}  // namespace hoplark::look
