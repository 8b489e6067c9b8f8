/*
 * Tests the App state machine: initial_model's choice of relation and state, the table mapping a
 * state and a control to a queued command and an effect, and the handling of install events.
 * Commands queued by activate or request_close become effects only when pump runs, and pump also
 * drains the event queue filled by send, so tests follow activate, pump, send, pump. starting
 * covers the stretch between a queued Start and the Started event; job_running marks a spawned job
 * that has not finished, and both gate later commands.
 */
#include "state_machine/app.h"

#include <gtest/gtest.h>

#include <limits>
#include <variant>

namespace hoplark::setup {
namespace {

const Version kOwn{0, 4, 3};
// A made-up handle value that the spawn test compares against the window carried by the job.
const WindowHandle kWindow = reinterpret_cast<WindowHandle>(0x42);
// Database bytes whose address the spawn test compares with the job's, showing the job points at
// these bytes rather than at a copy.
const std::uint8_t kBytes[4] = {1, 2, 3, 4};

class NoWake : public WindowWake {
 public:
  void wake(WindowHandle) override {}
};

SetupModel model_in(SetupState state) {
  SetupModel model;
  model.own_version = kOwn;
  model.state = state;
  return model;
}

// An App in `state`, its Scene in step, with animations on or off.
App app_in(SetupModel model, bool animations = true, bool database = true) {
  Scene scene;
  scene.model = model;
  scene.animations = animations;
  std::optional<EmbeddedDatabase> db;
  if (database) db = EmbeddedDatabase{kBytes, {}};
  return App(kWindow, 1, scene, model, db, std::make_shared<NoWake>());
}

// Pushes an event onto the App's own queue as the install thread would; the App applies it only at
// the next pump.
void send(App& app, InstallEvent event) {
  EventQueue::send(app.events, kWindow, std::move(event));
}

template <typename E>
int count(const std::vector<Effect>& effects) {
  int n = 0;
  for (const auto& e : effects) n += std::holds_alternative<E>(e);
  return n;
}

TEST(InitialModelTest, RelationAndStateFromTheInstalledVersionsAndTheDigest) {
  struct Case {
    std::vector<Version> installed;
    bool intact;
    InstalledRelation relation;
    SetupState state;
  } cases[] = {
      {{}, true, InstalledRelation::None, SetupState::Ready},
      {{{0, 4, 1}}, true, InstalledRelation::Older, SetupState::Ready},
      {{{0, 4, 1}, {0, 4, 3}}, true, InstalledRelation::Same, SetupState::SameVersionInstalled},
      {{{0, 3, 9}, {0, 5, 0}, {0, 4, 3}}, true, InstalledRelation::Newer, SetupState::NewerInstalled},
      {{{0, 4, 4}}, false, InstalledRelation::Newer, SetupState::Damaged},
      {{}, false, InstalledRelation::None, SetupState::Damaged},
  };
  // The relation comes from the highest installed version: {0.3.9, 0.5.0, 0.4.3} is Newer although
  // 0.4.3 is present, while {0.4.1, 0.4.3} is Same. A digest that is not intact gives Damaged
  // whatever the relation.
  for (const auto& c : cases) {
    auto model = initial_model(kOwn, c.installed, c.intact);
    EXPECT_EQ(model.relation, c.relation);
    EXPECT_EQ(model.state, c.state);
    EXPECT_EQ(model.failure_kind, FailureKind::None);
    EXPECT_FALSE(model.starting);
  }
  // installed_version is the highest version listed, not the first.
  EXPECT_EQ(initial_model(kOwn, std::vector<Version>{{0, 5, 0}, {0, 4, 1}}, true).installed_version,
            (Version{0, 5, 0}));
}

// Every activation row of the table: from a state, with a control, the
// command it queues and the effect it makes.
TEST(AppTest, ActivationsFollowTheTable) {
  enum class Out { Nothing, Spawn, Open, ShowLog, Close };
  struct Case {
    SetupState state;
    FailureKind kind;
    Control control;
    UserCommand command;
    Out out;
  } cases[] = {
      {SetupState::Ready, FailureKind::None, Control::Primary, UserCommand::Start, Out::Spawn},
      {SetupState::Cancelled, FailureKind::None, Control::Primary, UserCommand::Start, Out::Spawn},
      {SetupState::Failed, FailureKind::InstallerStopped, Control::Primary, UserCommand::Start, Out::Spawn},
      {SetupState::SameVersionInstalled, FailureKind::None, Control::Primary, UserCommand::Open, Out::Open},
      {SetupState::NewerInstalled, FailureKind::None, Control::Primary, UserCommand::Open, Out::Open},
      {SetupState::Done, FailureKind::None, Control::Primary, UserCommand::Open, Out::Open},
      {SetupState::RestartNeeded, FailureKind::None, Control::Primary, UserCommand::Close, Out::Close},
      {SetupState::Damaged, FailureKind::None, Control::Primary, UserCommand::Close, Out::Close},
      {SetupState::Installing, FailureKind::None, Control::Primary, UserCommand::None, Out::Nothing},
      {SetupState::SameVersionInstalled, FailureKind::None, Control::Secondary, UserCommand::Close, Out::Close},
      {SetupState::NewerInstalled, FailureKind::None, Control::Secondary, UserCommand::Close, Out::Close},
      {SetupState::Done, FailureKind::None, Control::Secondary, UserCommand::Close, Out::Close},
      {SetupState::Cancelled, FailureKind::None, Control::Secondary, UserCommand::Close, Out::Close},
      {SetupState::Failed, FailureKind::SetupError, Control::Secondary, UserCommand::Close, Out::Close},
      {SetupState::Failed, FailureKind::InstallerStopped, Control::Secondary, UserCommand::ShowLog, Out::ShowLog},
      {SetupState::Failed, FailureKind::AnotherInstall, Control::Secondary, UserCommand::ShowLog, Out::ShowLog},
      {SetupState::Ready, FailureKind::None, Control::Secondary, UserCommand::None, Out::Nothing},
      {SetupState::RestartNeeded, FailureKind::None, Control::Secondary, UserCommand::None, Out::Nothing},
      {SetupState::Installing, FailureKind::None, Control::CloseButton, UserCommand::None, Out::Nothing},
  };
  // The close button closes from every state in this list; Installing is left out because there it
  // queues None, as the last case shows.
  for (auto state : {SetupState::Ready, SetupState::SameVersionInstalled, SetupState::NewerInstalled, SetupState::Done,
                     SetupState::RestartNeeded, SetupState::Cancelled, SetupState::Failed, SetupState::Damaged}) {
    SCOPED_TRACE(static_cast<int>(state));
    auto app = app_in(model_in(state));
    app.activate(Control::CloseButton, 5);
    EXPECT_EQ(app.commands, std::vector{UserCommand::Close});
    EXPECT_EQ(count<effect::CloseWindow>(app.pump(6)), 1);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.state) << " control " << int(c.control));
    auto model = model_in(c.state);
    model.failure_kind = c.kind;
    auto app = app_in(model);
    // ShowLog needs a log path, set here so the ShowLog rows make their effect; without it the
    // command is dropped, as CommandsWithoutTheirPreconditionAreDropped shows.
    app.log_path = u"C:\\log";
    // Cleared so the next check proves that activate itself asks for a redraw.
    app.needs_redraw = false;
    app.activate(c.control, 5);
    EXPECT_TRUE(app.needs_redraw);
    EXPECT_EQ(app.commands, std::vector{c.command});
    // starting is set only by a queued Start and is mirrored into the scene's model as well.
    EXPECT_EQ(app.model.starting, c.command == UserCommand::Start);
    EXPECT_EQ(app.scene.model.starting, c.command == UserCommand::Start);
    // pump empties the command list and turns the command into at most one effect.
    auto effects = app.pump(6);
    EXPECT_TRUE(app.commands.empty());
    EXPECT_EQ(effects.size(), c.out == Out::Nothing ? 0u : 1u);
    EXPECT_EQ(count<effect::SpawnInstall>(effects), c.out == Out::Spawn);
    EXPECT_EQ(count<effect::OpenProgram>(effects), c.out == Out::Open);
    EXPECT_EQ(count<effect::ShowLog>(effects), c.out == Out::ShowLog);
    EXPECT_EQ(count<effect::CloseWindow>(effects), c.out == Out::Close);
    if (c.out == Out::ShowLog) {
      EXPECT_EQ(std::get<effect::ShowLog>(effects[0]).log_path, u"C:\\log");
    }
    if (c.out == Out::Spawn) {
      // The job shares the App's event queue, carries the window to wake and points at the same
      // database bytes; spawning also sets job_running.
      const auto& job = std::get<effect::SpawnInstall>(effects[0]).job;
      EXPECT_EQ(job.queue, app.events);
      EXPECT_EQ(job.window, kWindow);
      EXPECT_EQ(job.database.bytes.data(), kBytes);
      EXPECT_EQ(job.own_version, kOwn);
      EXPECT_TRUE(app.job_running);
    }
  }
}

TEST(AppTest, ASecondStartWhileStartingQueuesNothing) {
  auto app = app_in(model_in(SetupState::Ready));
  app.activate(Control::Primary, 1);
  // While starting, another Primary and even the close button queue None instead of their usual
  // commands.
  app.activate(Control::Primary, 2);
  app.activate(Control::CloseButton, 3);
  EXPECT_EQ(app.commands, (std::vector{UserCommand::Start, UserCommand::None, UserCommand::None}));
  EXPECT_EQ(count<effect::SpawnInstall>(app.pump(4)), 1);
  // After the pump the App is still starting because no Started has arrived, so Primary still
  // queues None and pump yields nothing.
  app.activate(Control::Primary, 5);
  EXPECT_EQ(app.commands, std::vector{UserCommand::None});
  EXPECT_TRUE(app.pump(6).empty());
}

TEST(AppTest, CommandsWithoutTheirPreconditionAreDropped) {
  // No database: Start spawns nothing. No Started seen: ShowLog shows nothing.
  auto app = app_in(model_in(SetupState::Ready), true, false);
  // Start is still queued here, but with no database pump yields no effect.
  app.activate(Control::Primary, 1);
  EXPECT_TRUE(app.pump(2).empty());
  auto model = model_in(SetupState::Failed);
  model.failure_kind = FailureKind::InstallerStopped;
  auto failed = app_in(model);
  failed.activate(Control::Secondary, 1);
  EXPECT_TRUE(failed.pump(2).empty());
  // A job that still runs: a fresh Start is dropped.
  auto running = app_in(model_in(SetupState::Cancelled));
  // With job_running already true, a Start from Cancelled spawns nothing.
  running.job_running = true;
  running.activate(Control::Primary, 1);
  EXPECT_TRUE(running.pump(2).empty());
}

TEST(AppTest, CloseRequestIsIgnoredWhileStartingOrInstalling) {
  auto app = app_in(model_in(SetupState::Ready));
  app.activate(Control::Primary, 1);
  app.pump(2);
  // A close request while starting queues None instead of Close.
  app.request_close(3);
  EXPECT_EQ(app.commands, std::vector{UserCommand::None});
  EXPECT_TRUE(app.pump(4).empty());
  send(app, install_event::Started{u"C:\\T\\install.log", "Temp\\install.log"});
  app.pump(5);
  ASSERT_EQ(app.model.state, SetupState::Installing);
  // After Started the state is Installing and a close request yields no effect; once Finished{0}
  // has been applied, the same request closes.
  app.request_close(6);
  EXPECT_TRUE(app.pump(7).empty());
  send(app, install_event::Finished{0});
  app.pump(8);
  app.request_close(9);
  EXPECT_EQ(count<effect::CloseWindow>(app.pump(10)), 1);
}

// One row of EventsTable: the events sent after a Start, and the state, failure kind, failure code
// and number of Flash effects expected after a single pump.
struct Answer {
  const char* name;
  std::vector<InstallEvent> events;
  SetupState state;
  FailureKind kind;
  std::uint32_t code;
  int flashes;
};

// The install thread's answers to a Start, from Ready through Installing.
TEST(AppTest, EventsFollowTheTable) {
  using namespace install_event;
  const Started started{u"C:\\T\\install.log", "Temp\\X\\install.log"};
  // Finished codes follow Windows Installer results: 0 is Done, 1602 is a cancel, 1618 is another
  // install running, 1641 and 3010 mean a restart, and any other code is a stopped installer, kept
  // whole even above the signed 32-bit range. Cancelled and Failed with no Started make no Flash.
  const Answer answers[] = {
      {"declined", {Cancelled{}}, SetupState::Cancelled, FailureKind::None, 7, 0},
      {"not started", {Failed{5}}, SetupState::Failed, FailureKind::SetupError, 5, 0},
      {"done", {started, Finished{0}}, SetupState::Done, FailureKind::None, 7, 1},
      {"cancelled by msiexec", {started, Finished{1602}}, SetupState::Cancelled, FailureKind::None, 7, 1},
      {"another", {started, Finished{1618}}, SetupState::Failed, FailureKind::AnotherInstall, 7, 1},
      {"restart initiated", {started, Finished{1641}}, SetupState::RestartNeeded, FailureKind::None, 7, 1},
      {"restart needed", {started, Finished{3010}}, SetupState::RestartNeeded, FailureKind::None, 7, 1},
      {"stopped", {started, Finished{1603}}, SetupState::Failed, FailureKind::InstallerStopped, 1603, 1},
      {"huge code",
       {started, Finished{0xC0000005u}},
       SetupState::Failed,
       FailureKind::InstallerStopped,
       0xC0000005u,
       1},
      {"progress", {started, Progress{InstallPhase::CopyingFiles}}, SetupState::Installing, FailureKind::None, 7, 0},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    auto model = model_in(SetupState::Ready);
    // Starting at 7 shows which outcomes overwrite the code: only Failed and InstallerStopped
    // store theirs, every other row leaves 7.
    model.failure_code = 7;  // left from an earlier attempt
    auto app = app_in(model);
    app.activate(Control::Primary, 1);
    app.pump(2);
    // All events go in before one pump, so that pump applies the whole sequence in order.
    for (const auto& e : a.events) send(app, e);
    // Cleared so the check after pump shows the events asked for a redraw.
    app.needs_redraw = false;
    auto effects = app.pump(3);
    EXPECT_TRUE(app.needs_redraw);
    EXPECT_EQ(app.model.state, a.state);
    EXPECT_EQ(app.model.failure_kind, a.kind);
    EXPECT_EQ(app.model.failure_code, a.code);
    EXPECT_FALSE(app.model.starting);
    EXPECT_EQ(count<effect::Flash>(effects), a.flashes);
    // job_running stays true only while Installing; every final outcome clears it.
    EXPECT_EQ(app.job_running, a.state == SetupState::Installing);
    // pump copies the updated model into the scene.
    EXPECT_EQ(app.scene.model, app.model);
  }
}

TEST(AppTest, StartedOutsideStartingOnlyStoresThePaths) {
  using namespace install_event;
  // In Done, Started only records the display path, Progress leaves the phase at Preparing and
  // Finished leaves the state alone, yet still makes one Flash.
  auto app = app_in(model_in(SetupState::Done));
  send(app, Started{u"C:\\log", "log"});
  send(app, Progress{InstallPhase::Registering});
  send(app, Finished{1603});
  auto effects = app.pump(1);
  EXPECT_EQ(app.model.state, SetupState::Done);
  EXPECT_EQ(app.model.phase, InstallPhase::Preparing);
  EXPECT_EQ(app.log_display, "log");
  EXPECT_EQ(count<effect::Flash>(effects), 1);
}

// A Progress with a phase earlier than the one held is ignored: after CopyingFiles, RemovingOld
// does not lower it, and the scene's progress target follows the phase kept.
TEST(AppTest, ThePhaseOnlyGrows) {
  using namespace install_event;
  auto app = app_in(model_in(SetupState::Ready));
  app.activate(Control::Primary, 1);
  // This pump spawns the job; the events sent next are applied at the following pump.
  app.pump(1);
  send(app, Started{u"L", "l"});
  send(app, Progress{InstallPhase::CopyingFiles});
  send(app, Progress{InstallPhase::RemovingOld});
  send(app, Progress{InstallPhase::CopyingFiles});
  app.pump(2);
  EXPECT_EQ(app.model.phase, InstallPhase::CopyingFiles);
  EXPECT_FLOAT_EQ(app.scene.progress_to, 0.48f);
}

}  // namespace
}  // namespace hoplark::setup
