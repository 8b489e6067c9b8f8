#include "capture/posix/synthetic_capture.h"

#include <thread>

#include <fmt/format.h>

namespace hoplark::host {

namespace {

constexpr std::uint32_t kStandInDpi = 96;

// While a button is held, an orange square beside the arrow shows it.
void draw_held_mark(BgraView target, ScreenPoint pointer) {
  constexpr std::int64_t kSide = 10, kOffset = 14;
  for (std::int64_t y = pointer.y + kOffset; y < pointer.y + kOffset + kSide; ++y) {
    if (y < 0 || y >= target.height) continue;
    for (std::int64_t x = pointer.x + kOffset; x < pointer.x + kOffset + kSide; ++x) {
      if (x < 0 || x >= target.width) continue;
      auto* px = target.data + static_cast<std::size_t>(y) * target.stride + static_cast<std::size_t>(x) * 4;
      px[0] = 0x20;  // B
      px[1] = 0x90;  // G
      px[2] = 0xF0;  // R
      px[3] = 0xFF;
    }
  }
}

}  // namespace

SyntheticCapture::SyntheticCapture(std::shared_ptr<SyntheticScreen> screen, CaptureSleep sleep)
    : screen_(std::move(screen)),
      sleep_(std::move(sleep)),
      composed_(std::size_t{screen_->width()} * screen_->height() * 4) {
  if (!sleep_) sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

std::uint64_t SyntheticCapture::tick_at(MonoTime t) const {
  auto since = t > *origin_ ? t - *origin_ : std::chrono::nanoseconds(0);
  return static_cast<std::uint64_t>(since / SyntheticScreen::kTick);
}

NextPicture SyntheticCapture::next_picture(MonoTime now, std::chrono::nanoseconds wait) {
  if (!origin_) origin_ = now;
  // Drawing and converting is most of this capture's cost: pictures the
  // loop would drop for coming early are not made. The one made is the last
  // screen tick at or before the due instant, as a screen that changes on
  // its refresh shows it: in hand a conversion's time after its tick, as the
  // last one was, it is due however long the conversion takes, and the
  // pictures keep the loop's rate.
  if (next_due_ && last_tick_) {
    auto due_tick = std::max<std::uint64_t>(*last_tick_ + 1, tick_at(*next_due_));
    auto target = *origin_ + SyntheticScreen::kTick * static_cast<std::int64_t>(due_tick);
    if (target > now) {
      auto nap = std::min<std::chrono::nanoseconds>(wait, target - now);
      if (nap > std::chrono::nanoseconds(0)) sleep_(nap);
      now += std::max<std::chrono::nanoseconds>(nap, std::chrono::nanoseconds(0));
      wait -= std::max<std::chrono::nanoseconds>(nap, std::chrono::nanoseconds(0));
      if (now < target) return NothingNew{};
    }
  }
  auto tick = tick_at(now);
  auto pointer = screen_->pointer();
  if (dirty_ || tick != last_tick_ || pointer != last_pointer_) return make_picture(tick, pointer);
  // Nothing changed: wait until the content moves, at most as long as asked.
  auto next = *origin_ + SyntheticScreen::kTick * static_cast<std::int64_t>(tick + 1);
  auto nap = std::min<std::chrono::nanoseconds>(wait, next - now);
  if (nap > std::chrono::nanoseconds(0)) sleep_(nap);
  auto later = now + std::max<std::chrono::nanoseconds>(nap, std::chrono::nanoseconds(0));
  tick = tick_at(later);
  pointer = screen_->pointer();
  if (tick != last_tick_ || pointer != last_pointer_) return make_picture(tick, pointer);
  return NothingNew{};
}

NextPicture SyntheticCapture::make_picture(std::uint64_t tick, ScreenPoint pointer) {
  BgraView target{composed_.data(), screen_->width(), screen_->height(), std::size_t{screen_->width()} * 4};
  screen_->draw(target, tick);
  draw_pointer(target, screen_->pointer_image(), pointer.x, pointer.y);
  if (screen_->buttons() != 0) draw_held_mark(target, pointer);
  auto picture = converter_.convert({target.data, target.width, target.height, target.stride});
  if (!picture) return CaptureError::failed(picture.error().to_string());
  last_tick_ = tick;
  last_pointer_ = pointer;
  dirty_ = false;
  return std::move(*picture);
}

std::expected<void, CaptureError> SyntheticCapture::restart(MonoTime) {
  dirty_ = true;
  return {};
}

void SyntheticCapture::set_output_size(std::uint32_t width, std::uint32_t height) {
  if (width == output_width_ && height == output_height_) return;
  output_width_ = width;
  output_height_ = height;
  converter_.set_output_size(width, height);
  dirty_ = true;
}

MonitorRect SyntheticCapture::monitor() const {
  return {0, 0, screen_->width(), screen_->height(), kStandInDpi};
}

Result<std::unique_ptr<DesktopCapture>> open_capture(const LogSink& log, std::shared_ptr<SyntheticScreen> screen,
                                                     CaptureSleep sleep) {
  log(fmt::format("capture: a stand-in screen of {}x{} drawn on the CPU (this build has no screen capture)",
                  screen->width(), screen->height()));
  return std::make_unique<SyntheticCapture>(std::move(screen), std::move(sleep));
}

}  // namespace hoplark::host
