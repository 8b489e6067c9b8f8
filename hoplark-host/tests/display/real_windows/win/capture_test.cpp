// Desktop duplication of the primary monitor through the product's own
// openers: about a second of pictures composed and converted to NV12 on the
// GPU, encoded by the hardware encoder where the PC has one and by Windows'
// software encoder, the stream read back to its parameter sets and pictures;
// and the pointer as duplication reports it while the test moves it.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <variant>
#include <vector>

#include "capture/screen_capture.h"
#include "capture/win/dxgi_capture.h"
#include "capture/win/open_capture.h"
#include "encoding/win/open_encoder.h"
#include "engine/screen_engine.h"
#include "real_windows/win/real_windows.h"
#include "video/annexb.h"
#include "video/avcc.h"

namespace hoplark::host::real {
namespace {

using namespace std::chrono_literals;

// The reason each test in this file gives when it skips under Wine.
constexpr const char* kNoDuplication = "no DXGI desktop duplication, video processor or Media Foundation encoder";

// The pointer walks a small square around the middle of the monitor, so
// duplication keeps reporting moves and the capture keeps making pictures.
POINT walk(int step, const MonitorRect& monitor) {
  // Offsets in pixels from the monitor's centre. Going round the four corners, each step moves the
  // pointer 40 pixels.
  static constexpr POINT kCorners[] = {{0, 0}, {40, 0}, {40, 40}, {0, 40}};
  const POINT corner = kCorners[step % 4];
  // Example: a monitor with left 0, top 0 and size 1920x1080 at step 6 (corner {40, 40}) gives
  // (960 + 40, 540 + 40) = (1000, 580).
  return {monitor.left + static_cast<LONG>(monitor.width / 2) + corner.x,
          monitor.top + static_cast<LONG>(monitor.height / 2) + corner.y};
}

// What one run of the screen source gathered. failure holds the first thing that went wrong, and
// expect_a_stream asserts on it before reading anything else.
struct Stream {
  std::uint32_t pictures_captured = 0;
  std::uint32_t pictures_encoded = 0;  // access units with a slice
  // Counts IDR slice NAL units, not access units, so a key picture made of several slices counts
  // more than once.
  std::uint32_t key_pictures = 0;
  // sps and pps keep the first parameter sets seen; later ones are ignored.
  std::optional<video::Bytes> sps;
  std::optional<video::Bytes> pps;
  std::string encoder;
  bool hardware = false;
  std::optional<std::string> failure;
};

// Reads one access unit: its slices and parameter sets.
void read_unit(const video::Bytes& unit, Stream& stream) {
  // The low five bits of each NAL unit's first byte are its type. Type 1 (a non-IDR slice) or an
  // IDR slice makes the unit a picture.
  bool slice = false;
  for (auto nal : video::split_annexb(unit)) {
    const std::uint8_t type = nal[0] & 0x1F;
    if (type == 1 || type == video::kNalIdrSlice) slice = true;
    if (type == video::kNalIdrSlice) ++stream.key_pictures;
  }
  // The same unit is converted to AVCC only to pull out its SPS and PPS.
  auto avcc = video::annexb_to_avcc(unit);
  if (avcc.sps && !stream.sps) stream.sps = avcc.sps;
  if (avcc.pps && !stream.pps) stream.pps = avcc.pps;
  // Counts once per access unit, however many slices it holds.
  if (slice) ++stream.pictures_encoded;
}

// About a second of the screen source the product's factory makes, every
// picture encoded as it comes.
Stream run_source(const EncoderOpener& open_encoder, const LogSink& log) {
  Stream stream;
  PictureFactory factory(&open_capture, open_encoder, log);
  auto source = factory.make(VideoSettings{1280, 30, 4'000'000});
  if (!source) {
    stream.failure = "the screen source did not open: " + source.error().to_string();
    return stream;
  }
  stream.encoder = source->encoder->name();
  stream.hardware = source->encoder->is_hardware();
  const auto monitor = source->capture->monitor();
  const auto start = std::chrono::steady_clock::now();
  bool first = true;
  // Runs at least a second and until ten pictures are captured. The check below caps it at 601
  // steps (0 through 600) if pictures stop coming.
  for (int step = 0; std::chrono::steady_clock::now() - start < 1s || stream.pictures_captured < 10; ++step) {
    if (step > 600) break;
    const POINT at = walk(step, monitor);
    SetCursorPos(at.x, at.y);
    auto next = source->capture->next_picture(std::chrono::steady_clock::now(), 33ms);
    if (auto* error = std::get_if<CaptureError>(&next)) {
      stream.failure = "the capture failed: " + (error->text.empty() ? std::string("lost or denied") : error->text);
      return stream;
    }
    auto* picture = std::get_if<Picture>(&next);
    // Neither a picture nor an error means nothing new came. The next step moves the pointer and
    // asks again.
    if (picture == nullptr) continue;
    ++stream.pictures_captured;
    // The picture goes to the encoder unchanged, so it must already have the stream's size.
    if (picture->width != source->format.width || picture->height != source->format.height) {
      stream.failure = "a picture of another size than the stream's";
      return stream;
    }
    // Only the first picture is passed true; every later one is passed false.
    auto units = source->encoder->encode(*picture, first);
    first = false;
    if (!units) {
      stream.failure = "the encoder failed: " + units.error().to_string();
      return stream;
    }
    // One picture may give zero or several access units, and each is read in order.
    for (const auto& unit : *units) read_unit(unit, stream);
  }
  // Read only after the loop, and only when no unit carried an SPS, so in-band parameter sets win
  // over the encoder's separate sequence header.
  if (auto header = source->encoder->sequence_header(); header && !stream.sps) read_unit(*header, stream);
  return stream;
}

void expect_a_stream(const Stream& stream) {
  ASSERT_FALSE(stream.failure) << *stream.failure;
  std::printf("  %s: %u pictures captured, %u encoded, %u key\n", stream.encoder.c_str(), stream.pictures_captured,
              stream.pictures_encoded, stream.key_pictures);
  EXPECT_GE(stream.pictures_captured, 10u);
  // An asynchronous transform may still hold the last few.
  EXPECT_GE(stream.pictures_encoded, stream.pictures_captured / 2);
  EXPECT_GE(stream.key_pictures, 1u);
  ASSERT_TRUE(stream.sps && stream.pps) << "the stream carried no parameter sets";
  EXPECT_EQ((*stream.sps)[0] & 0x1F, video::kNalSps);
  EXPECT_EQ((*stream.pps)[0] & 0x1F, video::kNalPps);
  // The sets are packed into an avcC record and split again. Exactly two coming back shows the
  // record holds the one SPS and the one PPS.
  auto record = video::avcc_record(*stream.sps, *stream.pps);
  ASSERT_TRUE(record) << "no avcC record from the stream's parameter sets";
  auto sets = video::split_avcc_record(*record);
  ASSERT_TRUE(sets);
  EXPECT_EQ(sets->size(), 2u);
}

TEST(RealCaptureTest, TheHardwareEncoderEncodesASecondOfTheScreen) {
  HOPLARK_SKIP_UNDER_WINE(kNoDuplication);
  PrintedLog log("hardware");
  // open_video_encoder may open a software encoder instead. A run that only got software is
  // skipped, while an open, capture or encode failure still fails in expect_a_stream.
  auto stream = run_source(&open_video_encoder, log.sink());
  if (!stream.failure && !stream.hardware) {
    GTEST_SKIP() << "this PC has no hardware H.264 encoder that opened (" << stream.encoder << " was used)";
  }
  expect_a_stream(stream);
}

TEST(RealCaptureTest, TheSoftwareEncoderEncodesASecondOfTheScreen) {
  HOPLARK_SKIP_UNDER_WINE(kNoDuplication);
  PrintedLog log("software");
  // The choice the factory passes is ignored, and SoftwareOnly is forced.
  EncoderOpener software = [](CaptureDevice device, const StreamFormat& format, EncoderChoice, const LogSink& sink) {
    return open_video_encoder(device, format, EncoderChoice::SoftwareOnly, sink);
  };
  auto stream = run_source(software, log.sink());
  expect_a_stream(stream);
  EXPECT_FALSE(stream.hardware);
}

// Hands every call to duplication's own and writes down the frames' pointer
// reports and the shapes read.
class WatchedCalls final : public CaptureCalls {
 public:
  // Owns the real calls and forwards every call to them. It keeps references to the test's two
  // vectors, which must outlive it.
  WatchedCalls(std::unique_ptr<CaptureCalls> real, std::vector<FrameInfo>& frames, std::vector<PointerShape>& shapes)
      : real_(std::move(real)), frames_(frames), shapes_(shapes) {}

  CaptureDevice device() const override { return real_->device(); }
  std::optional<std::string> follow_input_desktop() override { return real_->follow_input_desktop(); }
  std::optional<std::string> thread_desktop_name() override { return real_->thread_desktop_name(); }
  std::expected<LockState, std::string> session_lock() override { return real_->session_lock(); }
  StepResult<Duplicated> duplicate_output(std::vector<std::string>& notes, MonitorRect& monitor) override {
    return real_->duplicate_output(notes, monitor);
  }
  void release_duplication() override { real_->release_duplication(); }
  StepResult<FrameInfo> acquire_next_frame(std::uint32_t timeout_ms) override {
    auto frame = real_->acquire_next_frame(timeout_ms);
    // Keeps only frames that acquired successfully and carry a nonzero last_mouse_update_time.
    // Other frames pass through unrecorded.
    if (frame && frame->last_mouse_update_time != 0) frames_.push_back(*frame);
    return frame;
  }
  StepResult<void> take_desktop_image() override { return real_->take_desktop_image(); }
  StepResult<PointerShape> read_pointer_shape(std::uint32_t size) override {
    auto shape = real_->read_pointer_shape(size);
    // Each shape read successfully is kept in order; the test checks the first.
    if (shape) shapes_.push_back(*shape);
    return shape;
  }
  StepResult<void> release_frame() override { return real_->release_frame(); }
  StepResult<void> set_pointer_image(const PointerImage& image) override { return real_->set_pointer_image(image); }
  void enter_device() override { real_->enter_device(); }
  void leave_device() override { real_->leave_device(); }
  StepResult<ComposedPicture> compose(std::uint32_t width, std::uint32_t height, std::uint32_t rotation,
                                      std::optional<PointerAt> pointer) override {
    return real_->compose(width, height, rotation, pointer);
  }

 private:
  std::unique_ptr<CaptureCalls> real_;
  std::vector<FrameInfo>& frames_;
  std::vector<PointerShape>& shapes_;
};

TEST(RealCaptureTest, DuplicationReportsThePointersPlaceAndShape) {
  HOPLARK_SKIP_UNDER_WINE(kNoDuplication);
  PrintedLog log("pointer");
  auto opened = open_capture_device(log.sink());
  ASSERT_TRUE(opened) << opened.error().text();
  std::vector<FrameInfo> frames;
  std::vector<PointerShape> shapes;
  // Swapped in before ScreenCapture takes the opened device, so every call ScreenCapture makes
  // passes through the watcher.
  opened->calls = std::make_unique<WatchedCalls>(std::move(opened->calls), frames, shapes);
  ScreenCapture capture(std::move(*opened), log.sink());
  capture.prime();
  const auto monitor = capture.monitor();
  // Half the monitor, rounded down to even because / binds tighter than &. Example: 1366x768 gives
  // 683 & ~1 = 682 by 384.
  capture.set_output_size(monitor.width / 2 & ~1u, monitor.height / 2 & ~1u);

  std::vector<POINT> placed;
  std::uint32_t pictures = 0;
  // Sixty steps, each placing the pointer and asking for a picture with a 50 ms argument.
  for (int step = 0; step < 60; ++step) {
    const POINT at = walk(step, monitor);
    SetCursorPos(at.x, at.y);
    // Every placed point is kept because a report may lag its SetCursorPos. Any report is
    // therefore matched against any placement.
    placed.push_back(at);
    auto next = capture.next_picture(std::chrono::steady_clock::now(), 50ms);
    if (auto* error = std::get_if<CaptureError>(&next)) FAIL() << "the capture failed: " << error->text;
    if (std::holds_alternative<Picture>(next)) ++pictures;
  }
  EXPECT_GT(pictures, 0u);
  ASSERT_FALSE(shapes.empty()) << "duplication never gave the pointer's shape";
  const auto& shape = shapes.front().info;
  EXPECT_GT(shape.width, 0u);
  EXPECT_GT(shape.height, 0u);
  EXPECT_FALSE(shapes.front().bytes.empty());
  // Duplication places the shape's top-left corner; the pointer's hot spot,
  // where SetCursorPos put it, lies inside the shape.
  const std::int32_t side = static_cast<std::int32_t>(std::max(shape.width, shape.height));
  bool found = false;
  for (const auto& frame : frames) {
    // Frames reporting the pointer as hidden carry no position to match.
    if (!frame.pointer_visible) continue;
    for (const auto& at : placed) {
      // Reported positions are relative to the monitor, so the placed desktop point is shifted by
      // the monitor's corner first. Example: placed (1000, 580), monitor at (0, 0), report (990,
      // 570) gives dx = dy = 10, inside a 32-pixel shape.
      const std::int32_t dx = at.x - monitor.left - frame.pointer_x, dy = at.y - monitor.top - frame.pointer_y;
      if (dx >= 0 && dy >= 0 && dx < side && dy < side) found = true;
    }
  }
  EXPECT_TRUE(found) << frames.size() << " pointer reports, none where the test put the pointer";
}

}  // namespace
}  // namespace hoplark::host::real
