// The installer's heaviest drawing, each timed against a plain fill of the
// same window-sized pixmap in the same run: one animated frame of the frond
// shade (layer rebuilt, blurred and stamped), stamping a still layer alone,
// and a paragraph of body text rendered and drawn, at scales 1 and 2.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "draw/paint.h"
#include "fronds/fronds.h"
#include "text/render.h"
#include "text/shape.h"
#include "timing.h"

namespace {

using namespace hoplark::look;

// The median time of one call of `body`, over enough calls to fill about a
// second.
double median_seconds(const std::function<void()>& body) {
  body();  // warm up
  std::vector<double> times;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (times.size() < 5 || (std::chrono::steady_clock::now() < until && times.size() < 2000)) {
    const auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(bench::seconds_since(start));
  }
  return bench::percentile(std::move(times), 50);
}

// The installer's window: its card (520 × 640) at (44, 32) with room around it.
constexpr float kWindowWidth = 608, kWindowHeight = 704;
constexpr Type kBody{Family::Archivo, 400, 100, 16, 0, 1.4f};
constexpr const char* kParagraph =
    "Hoplark is on this PC. Windows needs a restart to finish setting it up. Until then the service that lets "
    "your iPhone reach this PC is installed but not running, and the icon by the clock waits for the restart.";

void report(const char* what, float scale, double seconds, double fill) {
  std::printf("%-44s scale %.0f: %8.3f ms; plain fill %6.3f ms; ratio %6.1f\n", what, scale, seconds * 1e3, fill * 1e3,
              seconds / fill);
}

}  // namespace

int main() {
  for (float scale : {1.0f, 2.0f}) {
    auto window = Pixmap::make(static_cast<int>(kWindowWidth * scale), static_cast<int>(kWindowHeight * scale));
    const auto whole = rounded_rect_path(0, 0, kWindowWidth, kWindowHeight, 0);
    const auto plain_fill = [&] { fill_path(*window, *whole, Color::hex(0xF6F4EE), scale, Transform{}); };
    const double fill = median_seconds(plain_fill);

    double t = 0;
    const double frame = median_seconds([&] {
      plain_fill();
      t += 33.333;
      const FrondLayer layer = draw_fronds_layer(520, 640, true, t, 3);
      Fronds::stamp(layer, *window, 44 * scale, 32 * scale, scale, Color::hex(0x0C2A1A), 0.07f);
    });
    report("frond shade, one animated frame", scale, frame, fill);

    const FrondLayer still = draw_fronds_layer(520, 640, false, 0, 3);
    const double stamp = median_seconds([&] {
      plain_fill();
      Fronds::stamp(still, *window, 44 * scale, 32 * scale, scale, Color::hex(0x0C2A1A), 0.07f);
    });
    report("frond shade, still layer stamped", scale, stamp, fill);

    const auto lines = balance_lines(kParagraph, kBody, 440);
    const double text = median_seconds([&] {
      plain_fill();
      float y = 100;
      for (const auto& line : lines) {
        render_text_mask(line, kBody, scale, 0).draw_at(*window, 60 * scale, y * scale, Color::hex(0x405748), 1);
        y += kBody.line_height * kBody.size;
      }
    });
    report("paragraph rendered and drawn", scale, text, fill);

    TextCache cache;
    const double cached = median_seconds([&] {
      plain_fill();
      float y = 100;
      for (const auto& line : lines) {
        cache.get(line, kBody, scale).draw_at(*window, 60 * scale, y * scale, Color::hex(0x405748), 1);
        y += kBody.line_height * kBody.size;
      }
    });
    report("paragraph drawn from the text cache", scale, cached, fill);
  }
  return 0;
}
