// The installer's state machine on the window thread: what the user's
// activations and the install thread's events do to the SetupModel and the
// effects the window shell carries out. Every change ends with the Scene
// brought up to date (scene/install_status.h).
#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/event_queue.h"
#include "model/model.h"

namespace hoplark::setup {

// The first model: the relation from the installed versions, and the state
// from it unless the embedded database failed its digest check.
SetupModel initial_model(Version own_version, std::span<const Version> installed, bool database_intact);

// The state the window thread keeps. The window shell adds what only Windows
// has (the back buffer, the drawing chrome); "now" is passed in, as
// milliseconds on the App's own clock.
struct App {
  App(WindowHandle window, float scale, Scene scene, SetupModel model, std::optional<EmbeddedDatabase> database,
      std::shared_ptr<WindowWake> wake);

  // Queues the command a click or key on `control` means, then syncs.
  void activate(Control control, SceneTime now);
  // Applies the install thread's events, then the queued commands; the
  // effects in the order they arose.
  std::vector<Effect> pump(SceneTime now);
  // Queues Close, or the no-op command while an installation is starting or
  // running, then syncs (Escape and the window's close request).
  void request_close(SceneTime now);

  // Logical units to device pixels.
  float scale;
  std::vector<UserCommand> commands;
  Scene scene;
  std::optional<std::u16string> log_path;
  std::optional<std::string> log_display;
  SetupModel model;
  std::shared_ptr<EventQueue> events;
  WindowHandle job_window;
  WindowHandle window;
  // None when the digest check failed: no installation may start then.
  std::optional<EmbeddedDatabase> database;
  SceneTime last_frame_at = -std::numeric_limits<SceneTime>::infinity();
  bool job_running = false;
  // A leave notification has been asked for.
  bool tracking = false;
  bool needs_redraw = true;

 private:
  void apply(const InstallEvent& event, std::vector<Effect>& effects);
  void apply(UserCommand command, std::vector<Effect>& effects);
};

}  // namespace hoplark::setup
