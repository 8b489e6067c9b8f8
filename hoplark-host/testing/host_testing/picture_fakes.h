// A scripted capture and encoder for the video loop's tests and benchmark.
// Both share their state with the test through a FakeSource, so the test can
// script answers and read what happened after the loop took them over.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "capture/desktop_capture.h"
#include "encoding/video_encoder.h"
#include "engine/screen_engine.h"
#include "video_loop/picture_source.h"

namespace hoplark::host::host_testing {

// A picture's surface that only carries a number, to tell pictures apart.
struct FakeSurface final : PictureSurface {
  explicit FakeSurface(int n) : number(n) {}
  int number;
};

inline int picture_number(const Picture& p) {
  const auto* s = dynamic_cast<const FakeSurface*>(p.surface.get());
  return s ? s->number : -1;
}

// Annex B access units as an H.264 encoder gives them.
inline Bytes fake_sps() {
  return {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8};
}
inline Bytes fake_pps() {
  return {0x68, 0xCE, 0x3C, 0x80};
}
inline Bytes fake_access_unit(bool key, bool with_params = true, std::size_t body = 24) {
  Bytes out;
  auto unit = [&out](const Bytes& u) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  };
  if (key && with_params) {
    unit(fake_sps());
    unit(fake_pps());
  }
  Bytes slice = {static_cast<std::uint8_t>(key ? 0x65 : 0x41), 0x88};
  for (std::size_t i = 0; i < body; ++i) slice.push_back(static_cast<std::uint8_t>(0x55 + i % 7));
  unit(slice);
  return out;
}

struct FakeSource {
  // Capture: answers of next_picture in order; NothingNew once they run out.
  std::deque<NextPicture> pictures;
  // Answers of restart in order; success once they run out.
  std::deque<std::expected<void, CaptureError>> restarts;
  MonitorRect monitor{0, 0, 1920, 1080, 96};
  std::optional<std::string> desktop;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> output_sizes;
  std::vector<std::chrono::nanoseconds> waits;
  // When set, called at the start of each next_picture with its wait, before
  // the answer is taken: a test models a capture's timing with it.
  std::function<void(std::chrono::nanoseconds)> before_next;
  int restart_calls = 0;
  int next_number = 1;

  // Encoder: answers of open in order; success once they run out.
  std::deque<Result<void>> opens;
  // Answers of encode in order; once they run out, one access unit: a key
  // frame when one was asked for (unless keys_refused), else a delta frame.
  std::deque<Result<std::vector<Bytes>>> encodes;
  bool keys_refused = false;
  std::optional<Bytes> header = [] {
    Bytes h = {0, 0, 0, 1};
    auto s = fake_sps(), p = fake_pps();
    h.insert(h.end(), s.begin(), s.end());
    h.insert(h.end(), {0, 0, 0, 1});
    h.insert(h.end(), p.begin(), p.end());
    return h;
  }();
  std::string name = "fake encoder";
  std::vector<std::pair<std::uint32_t, std::uint32_t>> opened_at;
  struct Encoded {
    int picture;
    bool force_key;
  };
  std::vector<Encoded> encoded;

  Picture picture(std::uint32_t w = 1280, std::uint32_t h = 720) {
    return Picture{std::make_shared<FakeSurface>(next_number++), w, h};
  }
  void give(Picture p) { pictures.emplace_back(std::move(p)); }
  void give_picture() { give(picture()); }
};

class FakeCapture final : public DesktopCapture {
 public:
  explicit FakeCapture(std::shared_ptr<FakeSource> s) : s_(std::move(s)) {}
  NextPicture next_picture(MonoTime, std::chrono::nanoseconds wait) override {
    s_->waits.push_back(wait);
    if (s_->before_next) s_->before_next(wait);
    if (s_->pictures.empty()) return NothingNew{};
    auto next = std::move(s_->pictures.front());
    s_->pictures.pop_front();
    return next;
  }
  std::expected<void, CaptureError> restart(MonoTime) override {
    ++s_->restart_calls;
    if (s_->restarts.empty()) return {};
    auto r = std::move(s_->restarts.front());
    s_->restarts.pop_front();
    return r;
  }
  void set_output_size(std::uint32_t w, std::uint32_t h) override { s_->output_sizes.emplace_back(w, h); }
  MonitorRect monitor() const override { return s_->monitor; }
  std::optional<std::string> desktop_name() const override { return s_->desktop; }

 private:
  std::shared_ptr<FakeSource> s_;
};

class FakeEncoder final : public VideoEncoder {
 public:
  explicit FakeEncoder(std::shared_ptr<FakeSource> s) : s_(std::move(s)) {}
  Result<void> open(const StreamFormat& format) override {
    Result<void> r;
    if (!s_->opens.empty()) {
      r = std::move(s_->opens.front());
      s_->opens.pop_front();
    }
    if (r) s_->opened_at.emplace_back(format.width, format.height);
    open_ = r.has_value();
    return r;
  }
  Result<std::vector<Bytes>> encode(const Picture& picture, bool force_key) override {
    s_->encoded.push_back({picture_number(picture), force_key});
    if (!s_->encodes.empty()) {
      auto r = std::move(s_->encodes.front());
      s_->encodes.pop_front();
      return r;
    }
    return std::vector<Bytes>{fake_access_unit(force_key && !s_->keys_refused)};
  }
  std::optional<Bytes> sequence_header() override { return s_->header; }
  std::string name() const override { return open_ ? s_->name : "no encoder"; }
  bool is_hardware() const override { return false; }

 private:
  std::shared_ptr<FakeSource> s_;
  bool open_ = false;
};

// The engine's openers for the fakes; the encoder is opened at what the
// factory asks, as the real openers do.
inline CaptureOpener fake_capture_opener(std::shared_ptr<FakeSource> s) {
  return [s](const LogSink&) -> Result<std::unique_ptr<DesktopCapture>> { return std::make_unique<FakeCapture>(s); };
}
inline EncoderOpener fake_encoder_opener(std::shared_ptr<FakeSource> s) {
  return [s](CaptureDevice, const StreamFormat& format, EncoderChoice,
             const LogSink&) -> Result<std::unique_ptr<VideoEncoder>> {
    auto encoder = std::make_unique<FakeEncoder>(s);
    if (auto opened = encoder->open(format); !opened) return std::unexpected(opened.error());
    return encoder;
  };
}

// The fakes opened for `settings` the way an engine's start opens them.
inline Result<ScreenSource> fake_screen_source(const std::shared_ptr<FakeSource>& s, const VideoSettings& settings) {
  return PictureFactory(fake_capture_opener(s), fake_encoder_opener(s), LogSink::dropping()).make(settings);
}

}  // namespace hoplark::host::host_testing
