/*
 * Turns CSS-style timing curves and keyframe lists into values. ease inverts the curve's X
 * polynomial, by Newton steps with a bisection fallback, and then evaluates Y at that parameter.
 * ease_over first maps a clock time to 0..1 progress.
 */
#include "draw/easing.h"

#include <algorithm>
#include <cmath>

namespace hoplark::look {

namespace {

double bezier(double t, double p1, double p2) {
  const double u = 1 - t;
  return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
}

}  // namespace

double CubicBezier::ease(double x) const {
  if (!(x > 0)) return 0;
  if (x >= 1) return 1;
  // Newton's method from t = x converges in a few steps on ordinary curves;
  // a flat spot or slow convergence falls back to bisection.
  double t = x;
  for (int evaluation = 1; evaluation <= 8; ++evaluation) {
    const double e = bezier(t, x1, x2) - x;
    if (std::abs(e) < 1e-7) return bezier(t, y1, y2);
    if (evaluation == 8) break;
    const double u = 1 - t;
    const double slope = 3 * u * u * x1 + 6 * u * t * (x2 - x1) + 3 * t * t * (1 - x2);
    if (std::abs(slope) < 1e-6) break;
    t -= e / slope;
  }
  // Bisection restarts from t = x over 0..1, relies on X rising with t, and stops once the bracket
  // is at most 1e-7 wide.
  double low = 0, high = 1;
  t = x;
  for (;;) {
    if (bezier(t, x1, x2) < x) {
      low = t;
    } else {
      high = t;
    }
    t = (low + high) * 0.5;
    if (high - low <= 1e-7) break;
  }
  return bezier(t, y1, y2);
}

double progress_between(double now, double start, double duration) {
  if (duration <= 0) return now >= start ? 1 : 0;
  return std::clamp((now - start) / duration, 0.0, 1.0);
}

double ease_over(const CubicBezier& curve, double now, double start, double duration) {
  return curve.ease(progress_between(now, start, duration));
}

// Finds the first frame at or after t and interpolates from the one before it. With (0, 10), (100,
// 30) and t = 25 that gives 10 + 25 × 20 / 100 = 15. Times past the last frame hold its value.
double Keyframes::at(double t) const {
  if (frames.empty()) return 0;
  if (t <= frames.front().first) return frames.front().second;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const auto [t1, v1] = frames[i];
    if (t1 >= t) {
      const auto [t0, v0] = frames[i - 1];
      return v0 + (t - t0) * (v1 - v0) / std::max(t1 - t0, 1e-9);
    }
  }
  return frames.back().second;
}

}  // namespace hoplark::look
