// The capture's acquisition rules over a duplication that replays frame
// information and failure codes: when a picture is due, the pointer, stored
// and sticky errors, restarts, the lock gate, and the device's lock around
// compose and conversion.
#include <gtest/gtest.h>

#include "capture/capture_texts.h"
#include "host_testing/core_fixture.h"
#include "host_testing/fake_capture_calls.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using host_testing::call_error;
using host_testing::FakeCalls;
using host_testing::FakeGpu;
using host_testing::FakeProcessor;
using host_testing::surface_number;

// Each test builds its capture over one FakeGpu that the fake calls and the fake processor share,
// so the test scripts frames, failures and lock state on it and reads back the journal and
// counters; the clock starts at 100 s and only moves when a test moves it.
struct CaptureTest : ::testing::Test {
  std::shared_ptr<FakeGpu> gpu = std::make_shared<FakeGpu>();
  host_testing::CoreLog log;
  MonoTime now{std::chrono::seconds(100)};
  std::unique_ptr<ScreenCapture> capture;

  // Passing true makes the capture follow the input desktop, which skips the lock gate. The note
  // string in Opened is written to the log at open, as the first test checks.
  void open(bool follows = false) {
    capture = std::make_unique<ScreenCapture>(
        ScreenCapture::Opened{std::make_unique<FakeCalls>(gpu),
                              std::make_unique<FakeProcessor>(gpu),
                              MonitorRect{0, 0, 1920, 1080, 96},
                              {"EnumOutputs(1) gave 0x887A0001 (DXGI_ERROR_INVALID_CALL)"},
                              follows},
        log.sink());
    // The output size is set before prime, so the first picture can be made at once from the image
    // prime holds, without an acquire.
    capture->set_output_size(1280, 720);
    capture->prime();
  }
  // Every call moves the clock 20 ms first, so 13 calls pass 260 ms and cross the 250 ms interval
  // at which the standalone capture reads the lock state.
  NextPicture next(std::chrono::nanoseconds wait = 16ms) {
    now += 20ms;
    return capture->next_picture(now, wait);
  }
  bool is_picture(const NextPicture& n) { return std::holds_alternative<Picture>(n); }
  bool is_nothing(const NextPicture& n) { return std::holds_alternative<NothingNew>(n); }
  // Copies the stored error out of the variant, or gives nullopt for a picture or NothingNew.
  std::optional<CaptureError> error_of(const NextPicture& n) {
    if (const auto* e = std::get_if<CaptureError>(&n)) return *e;
    return std::nullopt;
  }
  // A frame that carries a new desktop image.
  void give_image() { gpu->frames.push_back(FakeGpu::image()); }
  // Opens with the first image and takes the first picture.
  void open_and_show(bool follows = false) {
    // The image must be queued before open so that prime finds a desktop image to make the first
    // picture from.
    give_image();
    open(follows);
    ASSERT_TRUE(is_picture(next()));
  }
};

TEST_F(CaptureTest, FirstPictureAtOnceThenOnlyWhenSomethingChanges) {
  give_image();
  open();
  EXPECT_TRUE(log.has("capture: duplicating with DuplicateOutput, image 1920x1080, rotation none"));
  EXPECT_TRUE(log.has("capture: EnumOutputs(1) gave 0x887A0001 (DXGI_ERROR_INVALID_CALL)"));
  gpu->journal.clear();
  auto first = next();
  ASSERT_TRUE(is_picture(first));
  EXPECT_EQ(std::get<Picture>(first).width, 1280u);
  // Made from the image held, without acquiring; the device lock around both GPU steps.
  EXPECT_EQ(gpu->journal, (std::vector<std::string>{"lock?", "enter", "compose", "build 1920x1080 to 1280x720",
                                                    "make surface", "convert", "leave"}));
  // The recorded time-outs end in 30, 0 and 50 for waits of 30.9 ms, 0 and 2 s. The wait reaches
  // the duplication in whole milliseconds and never above 50.
  EXPECT_TRUE(is_nothing(next(30'900us)));
  EXPECT_TRUE(is_nothing(next(0ns)));
  EXPECT_TRUE(is_nothing(next(2s)));
  EXPECT_EQ(gpu->timeouts, (std::vector<std::uint32_t>{50, 30, 0, 50}));
  give_image();
  EXPECT_TRUE(is_picture(next()));
  // The count runs from the journal clear, so it is the new image's frame, released once after its
  // picture.
  EXPECT_EQ(gpu->count("release frame"), 1);
}

TEST_F(CaptureTest, PointerUpdatesMakePicturesOnlyWhenTheyShow) {
  open_and_show();
  // A shape arrives while the pointer is hidden: nothing to show yet.
  gpu->frames.push_back(FakeGpu::pointer(false, 10, 10, 16));
  EXPECT_TRUE(is_nothing(next()));
  // It becomes visible.
  gpu->frames.push_back(FakeGpu::pointer(true, 10, 10));
  ASSERT_TRUE(is_picture(next()));
  ASSERT_TRUE(gpu->composed_pointers.back());
  EXPECT_EQ(gpu->composed_pointers.back()->x, 10);
  // A move alone, LastPresentTime 0: the picture again with the pointer at its new place.
  gpu->frames.push_back(FakeGpu::pointer(true, 40, 50));
  // The frame carries no new image (present time 0), so the picture is composed again over the
  // held image with only the pointer moved.
  ASSERT_TRUE(is_picture(next()));
  EXPECT_EQ(gpu->composed_pointers.back()->x, 40);
  EXPECT_EQ(gpu->composed_pointers.back()->y, 50);
  // Hidden while drawn: one more picture, without it.
  gpu->frames.push_back(FakeGpu::pointer(false, 40, 50));
  ASSERT_TRUE(is_picture(next()));
  EXPECT_FALSE(gpu->composed_pointers.back());
  // The same move while hidden makes nothing.
  gpu->frames.push_back(FakeGpu::pointer(false, 90, 90));
  // A move while hidden changes nothing visible, so no picture is made.
  EXPECT_TRUE(is_nothing(next()));
}

TEST_F(CaptureTest, PointerShapeFailuresAndLimits) {
  open_and_show();
  gpu->frames.push_back(FakeGpu::pointer(true, 5, 5, 16));
  ASSERT_TRUE(is_picture(next()));
  ASSERT_TRUE(gpu->composed_pointers.back());
  // Too big: said once, the pointer dropped (one more picture without it).
  gpu->frames.push_back(FakeGpu::pointer(true, 5, 5, 4'194'305));
  ASSERT_TRUE(is_picture(next()));
  EXPECT_FALSE(gpu->composed_pointers.back());
  gpu->frames.push_back(FakeGpu::pointer(true, 6, 5, 4'194'305));
  // The pointer is already dropped, so a second oversized shape makes no picture and no log line.
  // The read-shape count stays 1 because shapes over the limit are never read.
  EXPECT_TRUE(is_nothing(next()));
  EXPECT_EQ(log.count_containing("is too big"), 1);
  EXPECT_TRUE(log.has("capture: a pointer shape of 4194305 bytes is too big: it is not drawn"));
  EXPECT_EQ(gpu->count("read shape"), 1);
  // Exactly 4 MiB is read.
  gpu->frames.push_back(FakeGpu::pointer(true, 6, 5, 4'194'304));
  ASSERT_TRUE(is_picture(next()));
  EXPECT_EQ(gpu->count("read shape"), 2);

  struct Case {
    const char* what;
    std::optional<CaptureStepError> read, set;
    // Kinds with a CaptureError end the picture. In the cases without one, either the shape read
    // fails or the pointer texture cannot be made, and the picture goes on without a pointer and
    // with the note logged.
    std::optional<CaptureError::Kind> ends;  // none: a note, the picture goes on
    const char* note;
  };
  const Case cases[] = {
      {"read refused", call_error("GetFramePointerShape", 0x80070005), {}, CaptureError::Kind::Denied, ""},
      {"read lost", call_error("GetFramePointerShape", 0x887A0026), {}, CaptureError::Kind::Lost, ""},
      {"read failed",
       call_error("GetFramePointerShape", 0x887A0001),
       {},
       {},
       "capture: the pointer shape was not read: GetFramePointerShape gave 0x887A0001 (DXGI_ERROR_INVALID_CALL)"},
      {"device removed", {}, call_error("CreateTexture2D", 0x887A0005), CaptureError::Kind::Failed, ""},
      {"texture failed",
       {},
       call_error("CreateTexture2D", 0x80070057),
       {},
       "capture: the pointer could not be made, so it is not drawn: CreateTexture2D gave 0x80070057 (E_INVALIDARG)"},
  };
  for (const auto& c : cases) {
    gpu->frames.push_back(FakeGpu::pointer(true, 7, 7, 16));
    if (c.read) gpu->shapes.push_back(std::unexpected(*c.read));
    if (c.set) gpu->pointer_sets.push_back(std::unexpected(*c.set));
    int released = gpu->count("release frame");
    auto n = next();
    // Whether the step ends in an error or a note, the acquired frame is released exactly once.
    EXPECT_EQ(gpu->count("release frame"), released + 1) << c.what;
    if (c.ends) {
      ASSERT_TRUE(error_of(n)) << c.what;
      EXPECT_EQ(error_of(n)->kind, *c.ends) << c.what;
      // After an error the capture answers nothing until a restart. The queued image is what the
      // restart's new duplication sees first, and the next call turns it into a picture.
      gpu->frames.push_back(FakeGpu::image());
      ASSERT_TRUE(capture->restart(now)) << c.what;
      ASSERT_TRUE(is_picture(next())) << c.what;  // the image the restart saw
    } else {
      EXPECT_FALSE(error_of(n)) << c.what;
      EXPECT_TRUE(log.has(c.note)) << c.what;
    }
  }
  // A kind that cannot be drawn: noted once.
  gpu->frames.push_back(FakeGpu::pointer(true, 7, 7, 16));
  // The shape read succeeds but its kind cannot be drawn, so only the log line is checked.
  gpu->shapes.push_back(PointerShape{{3, 32, 32, 128}, std::vector<std::uint8_t>(16)});
  next();
  EXPECT_TRUE(log.has("capture: a pointer shape of kind 3 and 32x32 cannot be drawn"));
}

TEST_F(CaptureTest, AccessLostIsStoredUntilARestartBringsItBack) {
  open_and_show();
  gpu->frames.push_back(std::unexpected(call_error("AcquireNextFrame", 0x887A0026)));
  EXPECT_EQ(error_of(next()), CaptureError::lost());
  int acquired = gpu->count("acquire");
  EXPECT_EQ(error_of(next()), CaptureError::lost());
  // A stored Lost is returned again without another acquire.
  EXPECT_EQ(gpu->count("acquire"), acquired);  // answered without touching the duplication
  EXPECT_EQ(log.count_containing("capture: AcquireNextFrame gave 0x887A0026 (DXGI_ERROR_ACCESS_LOST)"), 1);

  // A duplication whose first frames bring only the pointer still counts.
  for (int i = 0; i < 4; ++i) gpu->frames.push_back(FakeGpu::pointer(true, i, i));
  // Pointer-only frames are enough for a restart to count as working.
  EXPECT_TRUE(capture->restart(now));
  // Four time-outs in a row: no frame came.
  auto failed = capture->restart(now);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CaptureError::failed("no frame came within 200 ms of DuplicateOutput"));
  EXPECT_EQ(error_of(next()), failed.error());
  give_image();
  EXPECT_TRUE(capture->restart(now));
  EXPECT_TRUE(is_picture(next()));
  // One duplication at open and one for each of the three restarts.
  EXPECT_EQ(gpu->count("duplicate"), 4);
}

TEST_F(CaptureTest, AFailedPictureIsStickyAndTheDeviceLockIsLeft) {
  struct Case {
    const char* what;
    bool compose_fails;
    const char* text;
  };
  const Case cases[] = {
      {"compose", true, "no desktop image yet"},
      {"conversion", false, "VideoProcessorBlt gave 0x887A0005 (DXGI_ERROR_DEVICE_REMOVED)"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh FakeGpu so no queued failure or journal entry carries over
    // from the last case.
    gpu = std::make_shared<FakeGpu>();
    open_and_show();
    if (c.compose_fails)
      gpu->composes.push_back(std::unexpected(CaptureStepError::text(c.text)));
    else
      gpu->blits.push_back(std::unexpected(call_error("VideoProcessorBlt", 0x887A0005)));
    give_image();
    gpu->journal.clear();
    EXPECT_EQ(error_of(next()), CaptureError::failed(c.text)) << c.what;
    // Whether compose or conversion fails, the device lock is left: the journal ends in "leave"
    // and the depth is back to 0.
    EXPECT_EQ(gpu->journal.back(), "leave") << c.what;
    EXPECT_EQ(gpu->lock_depth, 0) << c.what;
    EXPECT_TRUE(log.has(std::string("capture: ") + c.text)) << c.what;
    int duplicated = gpu->count("duplicate");
    // A failed picture is sticky. Restarts 500 ms apart keep answering the same error and never
    // duplicate again.
    for (int i = 0; i < 3; ++i) {
      now += 500ms;
      EXPECT_EQ(capture->restart(now), std::unexpected(CaptureError::failed(c.text))) << c.what;
    }
    EXPECT_EQ(gpu->count("duplicate"), duplicated) << c.what;  // never made again
  }
}

TEST_F(CaptureTest, ARepeatedFailureIsSaidOnceUntilTheCaptureComesBack) {
  open_and_show();
  auto refused = call_error("DuplicateOutput", 0x887A0004);
  gpu->frames.push_back(std::unexpected(call_error("AcquireNextFrame", 0x887A0026)));
  next();
  for (int i = 0; i < 3; ++i) {
    gpu->duplications.push_back(std::unexpected(refused));
    // Each restart is refused with the same code, but it is logged only the first time.
    EXPECT_EQ(capture->restart(now), std::unexpected(CaptureError::failed(refused.text())));
  }
  EXPECT_EQ(log.count_containing("capture: DuplicateOutput gave 0x887A0004 (DXGI_ERROR_UNSUPPORTED)"), 1);
  give_image();
  ASSERT_TRUE(capture->restart(now));
  gpu->duplications.push_back(std::unexpected(refused));
  // After a successful restart the same failure counts as new again, so it is logged a second
  // time.
  EXPECT_FALSE(capture->restart(now));
  EXPECT_EQ(log.count_containing("capture: DuplicateOutput gave 0x887A0004 (DXGI_ERROR_UNSUPPORTED)"), 2);
}

TEST_F(CaptureTest, AFailedReopenKeepsTheMonitorItReadBeforeFailing) {
  const MonitorRect opened{0, 0, 1920, 1080, 96};
  const MonitorRect changed{0, 0, 2560, 1440, 120};
  struct Case {
    const char* what;
    CaptureStepError failure;
    // When true, the failing step comes after the output is read again. The capture then reports
    // the newly read monitor even though the reopen failed.
    bool monitor_read;  // the failing step comes after the output was read again
    CaptureError outcome;
  };
  const Case cases[] = {
      {"primary monitor gone", CaptureStepError::text(std::string(kPrimaryGoneText)), false,
       CaptureError::failed(std::string(kPrimaryGoneText))},
      {"device removed", call_error("the graphics device (GetDeviceRemovedReason)", 0x887A0005), false,
       CaptureError::failed(
           "the graphics device (GetDeviceRemovedReason) gave 0x887A0005 (DXGI_ERROR_DEVICE_REMOVED)")},
      {"DuplicateOutput1 refused", call_error("DuplicateOutput1", 0x80070005), true, CaptureError::denied()},
      {"DuplicateOutput lost", call_error("DuplicateOutput", 0x887A0026), true, CaptureError::lost()},
      {"DuplicateOutput unsupported", call_error("DuplicateOutput", 0x887A0004), true,
       CaptureError::failed("DuplicateOutput gave 0x887A0004 (DXGI_ERROR_UNSUPPORTED)")},
  };
  for (const auto& c : cases) {
    gpu = std::make_shared<FakeGpu>();
    open_and_show();
    ASSERT_EQ(capture->monitor(), opened) << c.what;
    gpu->duplications.push_back(std::unexpected(c.failure));
    // nullopt means the output is not read again before the failure, so the monitor from open
    // stays.
    gpu->monitors_read.push_back(c.monitor_read ? std::optional(changed) : std::nullopt);
    EXPECT_EQ(capture->restart(now), std::unexpected(c.outcome)) << c.what;
    EXPECT_EQ(capture->monitor(), c.monitor_read ? changed : opened) << c.what;
    // Rotation 1 comes from the duplication made at open. A failed reopen never makes a
    // duplication, so it never replaces that value.
    EXPECT_EQ(capture->rotation(), 1u) << c.what;  // read only from a duplication that was made
    // The reopen's error is stored, and next answers it.
    EXPECT_EQ(error_of(next()), c.outcome) << c.what;
  }
}

TEST_F(CaptureTest, TheLockGateOfTheStandaloneCapture) {
  open_and_show();
  gpu->lock = LockState::Locked;
  // Read at most every 250 ms of the loop's instants.
  int reads = gpu->count("lock?");
  NextPicture n = NothingNew{};
  // Twelve calls reach 240 ms, below the 250 ms read interval. The thirteenth reaches 260 ms,
  // which triggers the single extra lock read that finds Locked.
  for (int i = 0; i < 13 && !error_of(n); ++i) n = next();
  EXPECT_EQ(error_of(n), CaptureError::denied());
  EXPECT_EQ(gpu->count("lock?"), reads + 1);
  // Finding the session locked releases the duplication as well as returning Denied.
  EXPECT_EQ(gpu->count("release duplication"), 1);
  EXPECT_EQ(error_of(next()), CaptureError::denied());
  EXPECT_EQ(capture->restart(now), std::unexpected(CaptureError::denied()));
  EXPECT_EQ(log.count_containing(kLockedLine), 1);

  gpu->lock = LockState::Unlocked;
  now += 250ms;
  // The lock read now sees Unlocked and logs it, but Denied stays stored until a restart
  // duplicates again.
  EXPECT_EQ(error_of(next()), CaptureError::denied());  // still denied until a restart
  EXPECT_TRUE(log.has(kUnlockedLine));
  give_image();
  int duplicated = gpu->count("duplicate");
  ASSERT_TRUE(capture->restart(now));
  EXPECT_EQ(gpu->count("duplicate"), duplicated + 1);
  EXPECT_TRUE(is_picture(next()));

  // A lock state that reads neither way, or not at all, is read as unlocked with a note.
  gpu->lock = LockState::Unknown;
  now += 250ms;
  // Unknown does not deny capture: it is logged and treated as unlocked.
  EXPECT_FALSE(error_of(next()));
  EXPECT_TRUE(log.has("capture: the session's lock state is neither locked nor unlocked: read as unlocked"));
  // A failed lock query is also treated as unlocked, with the query's error text in the note.
  gpu->lock = std::unexpected(std::string("WTSQuerySessionInformationW failed (0x80070005)"));
  now += 250ms;
  EXPECT_FALSE(error_of(next()));
  EXPECT_TRUE(
      log.has("capture: WTSQuerySessionInformationW failed (0x80070005): the lock is not known, read as unlocked"));
}

TEST_F(CaptureTest, ALockedSessionAtOpenIsStored) {
  gpu->lock = LockState::Locked;
  open();
  // A session locked at open means no duplication is made, and Denied is stored from the start.
  EXPECT_EQ(gpu->count("duplicate"), 0);
  EXPECT_EQ(error_of(next()), CaptureError::denied());
  EXPECT_EQ(log.count_containing(kLockedLine), 1);
}

TEST_F(CaptureTest, TheHelpersCaptureFollowsTheInputDesktopAndHasNoGate) {
  gpu->lock = LockState::Locked;
  gpu->thread_desktop = "Winlogon";
  open_and_show(true);
  // A capture that follows the input desktop never reads the lock state, even though the state is
  // Locked here.
  EXPECT_EQ(gpu->count("lock?"), 0);
  EXPECT_EQ(capture->desktop_name(), "Winlogon");
  // Following the input desktop is the first step recorded, before any duplication.
  EXPECT_EQ(gpu->journal.front(), "follow");
  // Refused duplication: Denied.
  gpu->frames.push_back(std::unexpected(call_error("AcquireNextFrame", 0x887A0026)));
  EXPECT_EQ(error_of(next()), CaptureError::lost());
  gpu->follow_failure = "OpenInputDesktop failed (0x80070005)";
  gpu->duplications.push_back(std::unexpected(call_error("DuplicateOutput1", 0x80070005)));
  // The follow failure is logged and the desktop name cleared. The duplication refused with
  // 0x80070005 maps to Denied.
  EXPECT_EQ(capture->restart(now), std::unexpected(CaptureError::denied()));
  EXPECT_TRUE(log.has("capture: the input desktop could not be followed (OpenInputDesktop failed (0x80070005))"));
  EXPECT_EQ(capture->desktop_name(), std::nullopt);
  // A thread desktop that cannot be named fails the re-open.
  gpu->follow_failure.reset();
  gpu->thread_desktop.reset();
  // With no follow failure but no readable thread desktop name, the reopen fails with that text.
  EXPECT_EQ(capture->restart(now),
            std::unexpected(CaptureError::failed("the capture thread's desktop name could not be read")));
}

TEST_F(CaptureTest, ANewOutputSizeMakesAPictureWithoutAFrame) {
  open_and_show();
  capture->set_output_size(1280, 720);
  int acquired = gpu->count("acquire");
  // The same size as before forces no picture. The call still acquires once and finds nothing new.
  EXPECT_TRUE(is_nothing(next()));
  EXPECT_EQ(gpu->count("acquire"), acquired + 1);
  capture->set_output_size(640, 360);
  auto n = next();
  // A different size makes a picture at once from the held image, with no extra acquire.
  ASSERT_TRUE(is_picture(n));
  EXPECT_EQ(std::get<Picture>(n).width, 640u);
  EXPECT_EQ(gpu->count("acquire"), acquired + 1);
}

TEST_F(CaptureTest, TheDuplicatingLineIsSaidWhenTheCallChanges) {
  open_and_show();
  for (auto api : {"DuplicateOutput", "DuplicateOutput1", "DuplicateOutput1"}) {
    // Each restart reports the API, rotation 2 and a 1920x1080 image, and reads the monitor again
    // as 1080x1920 at 144.
    gpu->duplications.push_back(Duplicated{api, 2, 1920, 1080});
    gpu->monitors_read.push_back(MonitorRect{0, 0, 1080, 1920, 144});
    give_image();
    ASSERT_TRUE(capture->restart(now));
  }
  // DuplicateOutput matches the API from open, so the line is not logged again. The first
  // DuplicateOutput1 is logged and the repeat is not, so there are two lines in all, counting the
  // one from open.
  EXPECT_EQ(log.count_containing("capture: duplicating with"), 2);
  EXPECT_TRUE(log.has("capture: duplicating with DuplicateOutput1, image 1920x1080, rotation 90"));
  EXPECT_EQ(capture->monitor(), (MonitorRect{0, 0, 1080, 1920, 144}));
  // The rotation is taken from the latest duplication, and the monitor from the latest read.
  EXPECT_EQ(capture->rotation(), 2u);
}

}  // namespace
}  // namespace hoplark::host
