// A scripted stand-in for the capture's system and GPU calls: duplication
// replays frame-information records and failure codes, and every call is
// written to one journal so tests can check order (the device's lock around
// compose and conversion, a frame released on every path).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "capture/screen_capture.h"

namespace hoplark::host::host_testing {

// A texture surface whose "texture" is an address of its own: never read,
// only compared.
struct FakeNv12Surface final : TexturePictureSurface {
  explicit FakeNv12Surface(int n) : number(n) {}
  // The address of this surface's own `number` is its texture, so two surfaces never share one;
  // the const_cast is needed only because the method is const.
  void* texture() const override { return const_cast<int*>(&number); }
  int number;
};

// Gives the number make_surface gave the picture's surface (1 for the first, 2 for the next), or
// -1 when the surface is null or of another type.
inline int surface_number(const Picture& p) {
  const auto* s = dynamic_cast<const FakeNv12Surface*>(p.surface.get());
  return s ? s->number : -1;
}

// The unsigned code is converted to a signed 32-bit value with its bits kept, so a code with the
// top bit set comes out negative.
inline CaptureStepError call_error(std::string_view step, std::uint32_t code) {
  return CaptureStepError::call(step, static_cast<std::int32_t>(code));
}

// The state that FakeCalls and FakeProcessor share through one shared_ptr: each queue is consumed
// from the front, one entry per call, and an empty queue yields that call's default.
struct FakeGpu {
  std::vector<std::string> journal;
  // Duplication.
  std::deque<StepResult<Duplicated>> duplications;  // success (DuplicateOutput, 1920x1080) once they run out
  // The monitor each duplicate_output reads (none: it fails before reading
  // it); once they run out, 1920x1080 at 96 dpi when it succeeds.
  std::deque<std::optional<MonitorRect>> monitors_read;
  // These notes are appended to the caller's notes on every call, so two calls add them twice.
  std::vector<std::string> duplicate_notes;  // appended by every duplicate_output
  std::deque<StepResult<FrameInfo>> frames;  // a wait timeout once they run out
  // The timeout of every acquire, in call order, whatever result the acquire got.
  std::vector<std::uint32_t> timeouts;
  std::deque<StepResult<void>> takes;
  std::deque<StepResult<PointerShape>> shapes;
  std::deque<StepResult<void>> pointer_sets;
  std::deque<StepResult<void>> releases;
  // Every image passed to set_pointer_image, including those whose scripted result was a failure.
  std::vector<PointerImage> pointer_images;
  // Session and desktop.
  std::expected<LockState, std::string> lock = LockState::Unlocked;
  std::optional<std::string> follow_failure;
  std::optional<std::string> thread_desktop = "Default";
  // Compose and conversion.
  std::deque<StepResult<ComposedPicture>> composes;
  std::vector<std::optional<PointerAt>> composed_pointers;
  // The target number of the picture compose returns when the queue is empty; it stays the same
  // across calls unless the test changes it.
  std::uint64_t target_number = 1;
  std::deque<StepResult<void>> builds;
  std::deque<StepResult<void>> blits;
  // Counts make_surface calls and numbers the surfaces, so the first surface is 1.
  int surfaces_made = 0;
  // Raised by enter and lowered by leave, and never checked here; a test reads it to see that the
  // two calls balance.
  int lock_depth = 0;

  // Moves the front entry out and pops it; `otherwise` is used only when the queue is empty.
  template <class T>
  static T next(std::deque<T>& q, T otherwise) {
    if (q.empty()) return otherwise;
    T v = std::move(q.front());
    q.pop_front();
    return v;
  }
  // Counts only entries equal to `entry`, so "build" matches none of the entries build writes,
  // which carry their sizes.
  int count(std::string_view entry) const {
    return static_cast<int>(std::count(journal.begin(), journal.end(), entry));
  }
  // Frame information of a new desktop image, with or without a pointer update.
  static FrameInfo image() { return {1, 0, false, 0, 0, 0}; }
  static FrameInfo pointer(bool visible, std::int32_t x, std::int32_t y, std::uint32_t shape = 0) {
    return {0, 1, visible, x, y, shape};
  }
};

// Each call that can be scripted journals its name first and then returns the next queued result;
// device and thread_desktop_name journal nothing.
class FakeCalls final : public CaptureCalls {
 public:
  explicit FakeCalls(std::shared_ptr<FakeGpu> g) : g_(std::move(g)) {}
  CaptureDevice device() const override { return {}; }
  std::optional<std::string> follow_input_desktop() override {
    g_->journal.emplace_back("follow");
    return g_->follow_failure;
  }
  std::optional<std::string> thread_desktop_name() override { return g_->thread_desktop; }
  std::expected<LockState, std::string> session_lock() override {
    g_->journal.emplace_back("lock?");
    return g_->lock;
  }
  // With both queues empty the call succeeds and sets monitor to {0, 0, 1920, 1080, 96}. With a
  // queued failure and no queued monitor, the fallback is empty and `monitor` is left as the
  // caller passed it.
  StepResult<Duplicated> duplicate_output(std::vector<std::string>& notes, MonitorRect& monitor) override {
    g_->journal.emplace_back("duplicate");
    notes.insert(notes.end(), g_->duplicate_notes.begin(), g_->duplicate_notes.end());
    auto result = FakeGpu::next(g_->duplications, StepResult<Duplicated>(Duplicated{"DuplicateOutput", 1, 1920, 1080}));
    std::optional<MonitorRect> fallback;
    if (result) fallback = MonitorRect{0, 0, 1920, 1080, 96};
    if (auto read = FakeGpu::next(g_->monitors_read, fallback)) monitor = *read;
    return result;
  }
  void release_duplication() override { g_->journal.emplace_back("release duplication"); }
  StepResult<FrameInfo> acquire_next_frame(std::uint32_t timeout_ms) override {
    g_->journal.emplace_back("acquire");
    g_->timeouts.push_back(timeout_ms);
    return FakeGpu::next(g_->frames,
                         StepResult<FrameInfo>(std::unexpected(call_error("AcquireNextFrame", 0x887A0027))));
  }
  StepResult<void> take_desktop_image() override {
    g_->journal.emplace_back("take image");
    return FakeGpu::next(g_->takes, StepResult<void>());
  }
  // The default shape has min(size, 16) bytes of 0xFF, so a size of 64 gives 16 bytes and a size
  // of 4 gives 4.
  StepResult<PointerShape> read_pointer_shape(std::uint32_t size) override {
    g_->journal.emplace_back("read shape");
    PointerShape colour{{2, 2, 2, 8}, std::vector<std::uint8_t>(std::min<std::uint32_t>(size, 16), 0xFF)};
    return FakeGpu::next(g_->shapes, StepResult<PointerShape>(colour));
  }
  StepResult<void> release_frame() override {
    g_->journal.emplace_back("release frame");
    return FakeGpu::next(g_->releases, StepResult<void>());
  }
  StepResult<void> set_pointer_image(const PointerImage& image) override {
    g_->journal.emplace_back("set pointer");
    g_->pointer_images.push_back(image);
    return FakeGpu::next(g_->pointer_sets, StepResult<void>());
  }
  void enter_device() override {
    g_->journal.emplace_back("enter");
    ++g_->lock_depth;
  }
  void leave_device() override {
    g_->journal.emplace_back("leave");
    --g_->lock_depth;
  }
  // The default picture has a null texture, the current target_number and the requested width and
  // height; the third argument is ignored.
  StepResult<ComposedPicture> compose(std::uint32_t width, std::uint32_t height, std::uint32_t,
                                      std::optional<PointerAt> pointer) override {
    g_->journal.emplace_back("compose");
    g_->composed_pointers.push_back(pointer);
    return FakeGpu::next(g_->composes,
                         StepResult<ComposedPicture>(ComposedPicture{nullptr, g_->target_number, width, height}));
  }

 private:
  std::shared_ptr<FakeGpu> g_;
};

// It writes to the same journal as FakeCalls, so a test sees build and convert in order against
// enter and leave.
class FakeProcessor final : public VideoProcessorPort {
 public:
  explicit FakeProcessor(std::shared_ptr<FakeGpu> g) : g_(std::move(g)) {}
  StepResult<void> build(const ProcessorKey& key, const ComposedPicture&) override {
    // For a 1920x1080 input and a 1280x720 output the entry reads "build 1920x1080 to 1280x720".
    g_->journal.push_back("build " + std::to_string(key.input_width) + "x" + std::to_string(key.input_height) + " to " +
                          std::to_string(key.output_width) + "x" + std::to_string(key.output_height));
    return FakeGpu::next(g_->builds, StepResult<void>());
  }
  void drop() override { g_->journal.emplace_back("drop processor"); }
  // It never fails and ignores the size it is asked for; each surface takes the next number from
  // surfaces_made.
  StepResult<std::shared_ptr<TexturePictureSurface>> make_surface(std::uint32_t, std::uint32_t) override {
    g_->journal.emplace_back("make surface");
    return std::make_shared<FakeNv12Surface>(++g_->surfaces_made);
  }
  StepResult<void> convert_into(TexturePictureSurface&) override {
    g_->journal.emplace_back("convert");
    return FakeGpu::next(g_->blits, StepResult<void>());
  }

 private:
  std::shared_ptr<FakeGpu> g_;
};

}  // namespace hoplark::host::host_testing
