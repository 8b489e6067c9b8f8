/*
 * Checks SceneTexts::for_state, which picks a screen's title, body, note, button labels and hint.
 * It chooses them from the model's state, installed relation, install phase, failure kind and
 * code, and the optional log path. The table runs each state the tests use, with fresh and update
 * variants where they differ. A second test shows when the Failed note mentions the log.
 */
#include "scene/texts.h"

#include <gtest/gtest.h>

#include "scene/screen_models.h"

namespace hoplark::setup {
namespace {

using Texts = SceneTexts;
using std::nullopt;

SetupModel model(SetupState state, InstalledRelation relation = InstalledRelation::None) {
  return testing_models::model_in(state, relation);
}

// Builds a Failed model. Some failure kinds print the code in the body, and others leave it out.
SetupModel failed(FailureKind kind, std::uint32_t code, InstalledRelation relation = InstalledRelation::None) {
  auto m = model(SetupState::Failed, relation);
  m.failure_kind = kind;
  m.failure_code = code;
  return m;
}

// An Installing model at a given phase. The relation can switch the title between fresh and update
// wording.
SetupModel installing(InstallPhase phase, InstalledRelation relation) {
  auto m = model(SetupState::Installing, relation);
  m.phase = phase;
  return m;
}

TEST(SceneTextsTest, EveryStateAndVariant) {
  // Every case gets the same known log path, so a note expected empty shows that the state or
  // failure kind leaves the log out.
  const std::optional<std::string> log = "AppData\\Local\\Temp\\Hoplark-Setup-0A1B2C3D\\install.log";
  const std::string permission = "Windows asked for permission, and it wasn\u2019t given.";
  struct Case {
    const char* name;
    SetupModel model;
    // Cases that list only a title take Texts' defaults for the other fields, and the loop checks
    // those too.
    Texts texts;
  } cases[] = {
      {"ready fresh",
       model(SetupState::Ready),
       {"Hoplark", "Use this PC from your iPhone.", "Windows will ask for permission once.", "Install", nullopt,
        nullopt}},
      {"ready update",
       model(SetupState::Ready, InstalledRelation::Older),
       {"Hoplark", "This PC has 0.4.1. Update it to 0.4.3.", "Windows will ask for permission once.", "Update", nullopt,
        nullopt}},
      {"same",
       model(SetupState::SameVersionInstalled, InstalledRelation::Same),
       {"Hoplark is on this PC", "It already has this version, 0.4.3.", nullopt, "Open Hoplark", "Close", nullopt}},
      {"newer",
       model(SetupState::NewerInstalled, InstalledRelation::Newer),
       {"Hoplark is on this PC", "It has 0.5.0, newer than this setup\u2019s 0.4.3.", nullopt, "Open Hoplark", "Close",
        nullopt}},
      {"installing 0 fresh",
       installing(InstallPhase::Preparing, InstalledRelation::None),
       {"Putting Hoplark on this PC"}},
      {"installing 2 fresh",
       installing(InstallPhase::CopyingFiles, InstalledRelation::None),
       {"Putting Hoplark on this PC"}},
      {"installing 1 update",
       installing(InstallPhase::RemovingOld, InstalledRelation::Older),
       {"Updating Hoplark on this PC"}},
      {"installing 3", installing(InstallPhase::StartingService, InstalledRelation::Older), {"Starting it up"}},
      {"installing 4", installing(InstallPhase::Registering, InstalledRelation::None), {"Almost ready"}},
      {"done fresh",
       model(SetupState::Done),
       {"Hoplark is on this PC.", nullopt, nullopt, "Pair your iPhone", "Done", "it lives down here, by the clock"}},
      {"done update",
       model(SetupState::Done, InstalledRelation::Older),
       {"Hoplark 0.4.3 is on this PC.", nullopt, nullopt, "Open Hoplark", "Done", "it lives down here, by the clock"}},
      {"restart",
       model(SetupState::RestartNeeded),
       {"Restart to finish", "Hoplark is on this PC. Windows needs a restart to finish setting it up.", nullopt, "Done",
        nullopt, nullopt}},
      {"cancelled fresh",
       model(SetupState::Cancelled),
       {"Hoplark wasn\u2019t installed", permission, nullopt, "Try again", "Close", nullopt}},
      {"cancelled update",
       model(SetupState::Cancelled, InstalledRelation::Older),
       {"Hoplark wasn\u2019t updated", permission, nullopt, "Try again", "Close", nullopt}},
      {"failed stopped",
       failed(FailureKind::InstallerStopped, 1603),
       {"Hoplark couldn\u2019t be installed", "Windows Installer stopped with error 1603.",
        "Its log is in AppData\\Local\\Temp\\Hoplark-Setup-0A1B2C3D\\install.log", "Try again", "Show the log",
        nullopt}},
      {"failed another update",
       failed(FailureKind::AnotherInstall, 99, InstalledRelation::Older),
       {"Hoplark couldn\u2019t be updated", "Another installation is running. Try again once it\u2019s done.",
        "Its log is in AppData\\Local\\Temp\\Hoplark-Setup-0A1B2C3D\\install.log", "Try again", "Show the log",
        nullopt}},
      {"failed setup error",
       failed(FailureKind::SetupError, 0xFFFFFFFFu),
       {"Hoplark couldn\u2019t be installed", "Windows couldn\u2019t start its installer (error 4294967295).", nullopt,
        "Try again", "Close", nullopt}},
      {"damaged",
       model(SetupState::Damaged, InstalledRelation::Older),
       {"This download is damaged", "Get Hoplark Setup again from hoplark.app.", nullopt, "Close", nullopt, nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same log reaches SetupError and AnotherInstall, yet only AnotherInstall names it.
    // SetupError prints its code 0xFFFFFFFF in unsigned decimal as 4294967295, and AnotherInstall
    // leaves its code 99 out.
    auto t = Texts::for_state(c.model, log);
    // Fields are compared one at a time, so a failure names the field as well as the case from the
    // trace.
    EXPECT_EQ(t.title, c.texts.title);
    EXPECT_EQ(t.body, c.texts.body);
    EXPECT_EQ(t.note, c.texts.note);
    EXPECT_EQ(t.primary_label, c.texts.primary_label);
    EXPECT_EQ(t.secondary_label, c.texts.secondary_label);
    EXPECT_EQ(t.hint, c.texts.hint);
  }
}

TEST(SceneTextsTest, TheFailedNoteNeedsAKnownLogAndHasNoFullStop) {
  // With no log known, even InstallerStopped gets no note.
  EXPECT_EQ(Texts::for_state(failed(FailureKind::InstallerStopped, 1603), nullopt).note, nullopt);
  auto note = Texts::for_state(failed(FailureKind::InstallerStopped, 2), "Temp\\a.log").note;
  // The note is the fixed prefix followed by the path exactly as passed, nothing after it.
  EXPECT_EQ(note, "Its log is in Temp\\a.log");
  // Only the Failed screen speaks of the log.
  EXPECT_EQ(Texts::for_state(model(SetupState::Cancelled), "Temp\\a.log").note, nullopt);
}

}  // namespace
}  // namespace hoplark::setup
