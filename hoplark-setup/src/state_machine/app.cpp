/*
 * Runs the installer's state machine. initial_model picks the first state from the installed
 * versions. App turns control activations into queued UserCommands, and pump applies them after
 * draining the install thread's events, collecting Effects for the window shell. model.starting
 * links the two sides: it is set when Primary asks for an install, and the Started, Cancelled and
 * Failed events check it before acting. Every entry point ends with InstallStatus::update so the
 * Scene matches the model.
 */
#include "state_machine/app.h"

#include <algorithm>
#include <variant>

#include "scene/install_status.h"

namespace hoplark::setup {

namespace {

bool can_retry(SetupState state) {
  return state == SetupState::Ready || state == SetupState::Cancelled || state == SetupState::Failed;
}

UserCommand command_for(SetupModel& model, Control control) {
  // While an install is starting or running, every control, the close button included, yields no
  // command.
  if (model.state == SetupState::Installing || model.starting) return UserCommand::None;
  switch (control) {
    case Control::CloseButton:
      return UserCommand::Close;
    case Control::Secondary:
      switch (model.state) {
        case SetupState::SameVersionInstalled:
        case SetupState::NewerInstalled:
        case SetupState::Done:
        case SetupState::Cancelled:
          return UserCommand::Close;
        case SetupState::Failed:
          // Secondary's meaning follows its label in SceneTexts: Close for a SetupError, Show the
          // log for the other failure kinds.
          return model.failure_kind == FailureKind::SetupError ? UserCommand::Close : UserCommand::ShowLog;
        default:
          return UserCommand::None;
      }
    case Control::Primary:
      switch (model.state) {
        case SetupState::SameVersionInstalled:
        case SetupState::NewerInstalled:
        case SetupState::Done:
          return UserCommand::Open;
        case SetupState::RestartNeeded:
        case SetupState::Damaged:
          return UserCommand::Close;
        default:
          if (!can_retry(model.state)) return UserCommand::None;
          // This is set before the Start command is applied. A second click therefore finds the
          // model busy, and the install thread's first event is accepted.
          model.starting = true;
          return UserCommand::Start;
      }
    case Control::None:
      break;
  }
  return UserCommand::None;
}

}  // namespace

SetupModel initial_model(Version own_version, std::span<const Version> installed, bool database_intact) {
  SetupModel model;
  model.own_version = own_version;
  if (!installed.empty()) {
    // Only the highest installed version counts. With 1.0 and 2.0 installed and own 1.5, the
    // relation is Newer. With none installed, the relation and installed version keep their
    // defaults.
    Version highest = *std::max_element(installed.begin(), installed.end());
    model.installed_version = highest;
    model.relation = highest == own_version  ? InstalledRelation::Same
                     : highest < own_version ? InstalledRelation::Older
                                             : InstalledRelation::Newer;
  }
  // A failed digest check takes priority over any relation.
  if (!database_intact) {
    model.state = SetupState::Damaged;
  } else if (model.relation == InstalledRelation::Same) {
    model.state = SetupState::SameVersionInstalled;
  } else if (model.relation == InstalledRelation::Newer) {
    model.state = SetupState::NewerInstalled;
  } else {
    model.state = SetupState::Ready;
  }
  return model;
}

App::App(WindowHandle window, float scale, Scene scene, SetupModel model, std::optional<EmbeddedDatabase> database,
         std::shared_ptr<WindowWake> wake)
    : scale(scale),
      scene(std::move(scene)),
      model(model),
      events(std::make_shared<EventQueue>(std::move(wake))),
      job_window(window),
      window(window),
      database(database) {}

void App::activate(Control control, SceneTime now) {
  // The command, even None, waits in the queue until the next pump; command_for may already have
  // set model.starting.
  commands.push_back(command_for(model, control));
  InstallStatus::update(scene, model, log_display, now);
  needs_redraw = true;
}

void App::request_close(SceneTime now) {
  bool busy = model.starting || model.state == SetupState::Installing;
  commands.push_back(busy ? UserCommand::None : UserCommand::Close);
  InstallStatus::update(scene, model, log_display, now);
  needs_redraw = true;
}

std::vector<Effect> App::pump(SceneTime now) {
  std::vector<Effect> effects;
  for (const auto& event : EventQueue::drain(*events)) apply(event, effects);
  auto queued = std::move(commands);
  // A moved-from vector has no guaranteed contents, so clearing it leaves an empty queue for the
  // next activation.
  commands.clear();
  for (auto command : queued) apply(command, effects);
  InstallStatus::update(scene, model, log_display, now);
  return effects;
}

void App::apply(const InstallEvent& event, std::vector<Effect>& effects) {
  needs_redraw = true;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, install_event::Started>) {
          log_path = e.log_path;
          log_display = e.display_path;
          // Without a pending start, the state is left alone, but the log paths are still
          // recorded.
          if (model.starting) {
            model.starting = false;
            model.phase = InstallPhase::Preparing;
            model.state = SetupState::Installing;
            // Clearing the kind keeps an earlier failure from carrying into this attempt.
            model.failure_kind = FailureKind::None;
          }
        } else if constexpr (std::is_same_v<E, install_event::Progress>) {
          // Phases only advance, so a late or repeated progress event cannot move the title
          // backwards.
          if (model.state == SetupState::Installing && e.phase > model.phase) model.phase = e.phase;
        } else if constexpr (std::is_same_v<E, install_event::Cancelled>) {
          job_running = false;
          if (model.starting) {
            model.starting = false;
            model.state = SetupState::Cancelled;
          }
        } else if constexpr (std::is_same_v<E, install_event::Failed>) {
          job_running = false;
          // This failure is honoured only while starting; its code appears in the SetupError
          // wording.
          if (model.starting) {
            model.starting = false;
            model.state = SetupState::Failed;
            model.failure_kind = FailureKind::SetupError;
            model.failure_code = e.code;
          }
        } else {
          job_running = false;
          if (model.state == SetupState::Installing) {
            // Exit codes map to screens as the cases show. 1618 leaves failure_code untouched
            // because its wording has no number, and any unlisted code becomes InstallerStopped
            // with that code shown.
            switch (e.exit_code) {
              case 0:
                model.state = SetupState::Done;
                break;
              case 1602:
                model.state = SetupState::Cancelled;
                break;
              case 1618:
                model.state = SetupState::Failed;
                model.failure_kind = FailureKind::AnotherInstall;
                break;
              case 1641:
              case 3010:
                model.state = SetupState::RestartNeeded;
                break;
              default:
                model.state = SetupState::Failed;
                model.failure_kind = FailureKind::InstallerStopped;
                model.failure_code = e.exit_code;
            }
          }
          // The Flash effect is emitted on every finish, whatever state the model was in.
          effects.emplace_back(effect::Flash{});
        }
      },
      event);
}

void App::apply(UserCommand command, std::vector<Effect>& effects) {
  needs_redraw = true;
  switch (command) {
    case UserCommand::None:
      break;
    case UserCommand::Start:
      // A Start while a job runs, or without a database, produces no effect. The job shares the
      // event queue, so its events return through pump.
      if (!job_running && database) {
        job_running = true;
        effects.emplace_back(effect::SpawnInstall{InstallJob{events, job_window, *database, model.own_version}});
      }
      break;
    case UserCommand::Open:
      effects.emplace_back(effect::OpenProgram{});
      break;
    case UserCommand::ShowLog:
      // With no log path recorded yet, ShowLog does nothing.
      if (log_path) effects.emplace_back(effect::ShowLog{*log_path});
      break;
    case UserCommand::Close:
      effects.emplace_back(effect::CloseWindow{});
      break;
  }
}

}  // namespace hoplark::setup
