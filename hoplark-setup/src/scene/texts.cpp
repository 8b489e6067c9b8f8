/*
 * Chooses the wording of each installer screen from the SetupModel. for_state switches on the
 * state and fills a SceneTexts, leaving unset the fields a screen does not show, while
 * installing_title gives the Installing title from the install phase. When an older version is
 * present, install wording turns into update wording throughout. The button labels match the
 * commands that the state machine's command_for returns for each control.
 */
#include "scene/texts.h"

#include <fmt/format.h>

namespace hoplark::setup {

namespace {

// Where a damaged download can be fetched again.
constexpr std::string_view kDownloadSite = "hoplark.app";
constexpr std::string_view kPermissionOnce = "Windows will ask for permission once.";
constexpr std::string_view kPermissionRefused = "Windows asked for permission, and it wasn\u2019t given.";
constexpr std::string_view kOnThisPc = "Hoplark is on this PC";

}  // namespace

// The last two phases have fixed titles; every other phase falls to the default, the only case
// where the relation matters.
std::string_view installing_title(InstallPhase phase, InstalledRelation relation) {
  switch (phase) {
    case InstallPhase::StartingService:
      return "Starting it up";
    case InstallPhase::Registering:
      return "Almost ready";
    default:
      return relation == InstalledRelation::Older ? "Updating Hoplark on this PC" : "Putting Hoplark on this PC";
  }
}

SceneTexts SceneTexts::for_state(const SetupModel& model, const std::optional<std::string>& log_display) {
  // Update wording is used only when the highest installed version is older than this setup's.
  const bool update = model.relation == InstalledRelation::Older;
  const std::string own = model.own_version.to_string();
  SceneTexts t;
  switch (model.state) {
    case SetupState::Ready:
      t.title = "Hoplark";
      t.body = update ? fmt::format("This PC has {}. Update it to {}.", model.installed_version.to_string(), own)
                      : "Use this PC from your iPhone.";
      t.note = std::string(kPermissionOnce);
      t.primary_label = update ? "Update" : "Install";
      break;
    case SetupState::SameVersionInstalled:
      t.title = kOnThisPc;
      t.body = fmt::format("It already has this version, {}.", own);
      t.primary_label = "Open Hoplark";
      t.secondary_label = "Close";
      break;
    case SetupState::NewerInstalled:
      t.title = kOnThisPc;
      t.body = fmt::format("It has {}, newer than this setup\u2019s {}.", model.installed_version.to_string(), own);
      t.primary_label = "Open Hoplark";
      t.secondary_label = "Close";
      break;
    // Only a title is set, so the screen has no buttons; this matches command_for, which ignores
    // every control while installing.
    case SetupState::Installing:
      t.title = installing_title(model.phase, model.relation);
      break;
    case SetupState::Done:
      t.title = update ? fmt::format("Hoplark {} is on this PC.", own) : "Hoplark is on this PC.";
      t.primary_label = update ? "Open Hoplark" : "Pair your iPhone";
      t.secondary_label = "Done";
      t.hint = "it lives down here, by the clock";
      break;
    case SetupState::RestartNeeded:
      t.title = "Restart to finish";
      t.body = "Hoplark is on this PC. Windows needs a restart to finish setting it up.";
      t.primary_label = "Done";
      break;
    case SetupState::Cancelled:
      t.title = update ? "Hoplark wasn\u2019t updated" : "Hoplark wasn\u2019t installed";
      t.body = std::string(kPermissionRefused);
      t.primary_label = "Try again";
      t.secondary_label = "Close";
      break;
    case SetupState::Failed:
      t.title = update ? "Hoplark couldn\u2019t be updated" : "Hoplark couldn\u2019t be installed";
      t.primary_label = "Try again";
      // For a SetupError the second button is Close rather than Show the log, because command_for
      // returns Close for this kind.
      if (model.failure_kind == FailureKind::SetupError) {
        t.body = fmt::format("Windows couldn\u2019t start its installer (error {}).", model.failure_code);
        t.secondary_label = "Close";
      } else {
        // AnotherInstall gets fixed wording without a code, so only the installer-stopped text
        // shows failure_code.
        t.body = model.failure_kind == FailureKind::AnotherInstall
                     ? "Another installation is running. Try again once it\u2019s done."
                     : fmt::format("Windows Installer stopped with error {}.", model.failure_code);
        t.secondary_label = "Show the log";
        // The note appears only once a Started event has supplied the log's display path to the
        // App.
        if (log_display) t.note = fmt::format("Its log is in {}", *log_display);
      }
      break;
    case SetupState::Damaged:
      t.title = "This download is damaged";
      t.body = fmt::format("Get Hoplark Setup again from {}.", kDownloadSite);
      t.primary_label = "Close";
      break;
  }
  return t;
}

}  // namespace hoplark::setup
