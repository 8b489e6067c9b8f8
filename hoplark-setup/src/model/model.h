// The records the installer's window thread, its state machine, its screens
// and its install thread share: the state and what qualifies it, commands and
// effects, the install thread's events and the Scene the screens draw.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "version/version.h"

namespace hoplark::look {
template <int kChannels>
class Bitmap;
}  // namespace hoplark::look

namespace hoplark::setup {

enum class SetupState : std::uint8_t {
  Ready = 0,
  SameVersionInstalled = 1,
  NewerInstalled = 2,
  Installing = 3,
  Done = 4,
  RestartNeeded = 5,
  Cancelled = 6,
  Failed = 7,
  Damaged = 8,
};

// What qualifies Failed; None outside it.
enum class FailureKind : std::int32_t {
  None = -1,
  InstallerStopped = 0,  // Windows Installer ended with an unexpected exit code
  AnotherInstall = 1,    // exit code 1618
  SetupError = 2,        // Windows Installer could not be run at all
};

// The highest installed related product against this installer's version.
enum class InstalledRelation : std::uint16_t { None = 0, Same = 1, Older = 2, Newer = 3 };

// How far a running installation is, read from Windows Installer's log.
enum class InstallPhase : std::uint8_t {
  Preparing = 0,
  RemovingOld = 1,
  CopyingFiles = 2,
  StartingService = 3,
  Registering = 4,
};

struct SetupModel {
  FailureKind failure_kind = FailureKind::None;
  // Meaningful for InstallerStopped and SetupError only.
  std::uint32_t failure_code = 0;
  Version own_version;
  InstalledRelation relation = InstalledRelation::None;
  // The highest installed related version; zero when none.
  Version installed_version;
  // From the user's request to install until the install thread answers.
  bool starting = false;
  // Never decreases while Installing.
  InstallPhase phase = InstallPhase::Preparing;
  SetupState state = SetupState::Ready;

  friend bool operator==(const SetupModel&, const SetupModel&) = default;
};

enum class UserCommand : std::uint8_t { None = 0, Start = 1, Open = 2, ShowLog = 3, Close = 4 };

// The window the install thread posts to and that owns the elevation prompt;
// an HWND on Windows.
using WindowHandle = void*;

class EventQueue;

// The installer database the program carries, with the SHA-256 digest that
// the build computed from it. Both live for the whole process.
struct EmbeddedDatabase {
  std::span<const std::uint8_t> bytes;
  std::array<std::uint8_t, 32> digest{};
};

// What one install thread is given.
struct InstallJob {
  std::shared_ptr<EventQueue> queue;
  WindowHandle window = nullptr;
  EmbeddedDatabase database;
  Version own_version;
  // For tests only; the product leaves it as it is.
  struct ForTests {
    // Read msiexec's log only once it has ended, not while it runs for
    // progress. Windows Installer lets others read its log as it writes;
    // Wine's msiexec writes none at all when a reader has the file open as
    // it opens it, so the tests that install under Wine set this.
    bool log_read_at_end_only = false;
    // How long the job waits for msiexec before it ends it and finishes
    // with ERROR_TIMEOUT; the product waits as long as msiexec runs.
    std::optional<std::chrono::milliseconds> msiexec_limit{};
  };
  ForTests for_tests{};
};

namespace effect {
struct SpawnInstall {
  InstallJob job;
};
struct OpenProgram {};
struct ShowLog {
  std::u16string log_path;
};
struct CloseWindow {};
struct Flash {};
}  // namespace effect

// What the state machine asks the window shell to do, in tag order.
using Effect =
    std::variant<effect::SpawnInstall, effect::OpenProgram, effect::ShowLog, effect::CloseWindow, effect::Flash>;

namespace install_event {
// Windows Installer is running.
struct Started {
  std::u16string log_path;   // the full path of its log
  std::string display_path;  // the short form shown to people
  friend bool operator==(const Started&, const Started&) = default;
};
struct Progress {
  InstallPhase phase;
  friend bool operator==(const Progress&, const Progress&) = default;
};
// The elevation prompt was declined.
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
// Windows Installer could not be run; a Windows error code.
struct Failed {
  std::uint32_t code;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// Windows Installer's exit code.
struct Finished {
  std::uint32_t exit_code;
  friend bool operator==(const Finished&, const Finished&) = default;
};
}  // namespace install_event

using InstallEvent = std::variant<install_event::Started, install_event::Progress, install_event::Cancelled,
                                  install_event::Failed, install_event::Finished>;

// Times are milliseconds on the installer's own clock.
using SceneTime = double;

enum class Control : std::uint8_t { Primary = 0, Secondary = 1, CloseButton = 2, None = 255 };

// The press animation of one control.
struct PressRecord {
  SceneTime changed_at = -std::numeric_limits<SceneTime>::infinity();
  float level = 0;  // the press level at changed_at
  bool down = false;
};

// The screen a state change replaced.
struct SceneSnapshot {
  std::optional<std::string> log_display;
  SetupModel model;
};

struct SceneLayout;
class Chrome;

// The view model of the current screen.
struct Scene {
  // The screen's placed elements (scene/layout.h).
  static SceneLayout layout(const Scene& scene);
  // The control under a point in window units, or Control::None.
  static Control hit_test(const Scene& scene, float x, float y);
  // The focusable controls in Tab order.
  static std::vector<Control> focus_order(const Scene& scene);
  // Composes the frame at `now` into the chrome's frame pixmap and returns it
  // (scene/render.h).
  static const look::Bitmap<4>& render(Chrome& chrome, const Scene& scene, SceneTime now);

  std::optional<std::string> log_display;
  SetupModel model;
  // The Installing title a phase change replaced, and when.
  std::optional<std::string> old_title;
  SceneTime old_title_at = 0;
  // Kept only while animations are on.
  std::optional<SceneSnapshot> previous;
  SceneTime previous_at = 0;
  // Primary, Secondary and CloseButton, in that order.
  std::array<PressRecord, 3> press{};
  SceneTime shown_at = 0;
  float progress_from = 0;
  float progress_to = 0.08f;
  SceneTime progress_since = 0;
  bool animations = true;
  // The first screen's entrance is still to be played.
  bool intro = true;
  bool focus_visible = false;
  Control hovered = Control::None;
  Control pressed = Control::None;
  Control focused = Control::None;
};

}  // namespace hoplark::setup
