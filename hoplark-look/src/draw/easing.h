// Timing for the installer's animations: cubic-bezier curves as in CSS,
// linear and eased progress over a duration, and keyframed values. Times are
// milliseconds.
#pragma once

#include <utility>
#include <vector>

namespace hoplark::look {

// A timing curve from (0, 0) to (1, 1) with control points (x1, y1), (x2, y2).
struct CubicBezier {
  double x1 = 0, y1 = 0, x2 = 1, y2 = 1;

  // Y at the parameter where X equals x: 0 at or before 0 (and for NaN), 1 at
  // or after 1.
  double ease(double x) const;
};

// Progress of an animation that began at `start`, 0..1; a duration of 0 or
// less jumps from 0 to 1 at start.
double progress_between(double now, double start, double duration);
double ease_over(const CubicBezier& curve, double now, double start, double duration);

// (time, value) pairs with ascending times, interpolated linearly; two frames
// at the same time make a step.
struct Keyframes {
  std::vector<std::pair<double, double>> frames;

  double at(double t) const;
};

}  // namespace hoplark::look
