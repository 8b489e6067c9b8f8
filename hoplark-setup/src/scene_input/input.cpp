/*
 * Turns pointer and key messages into changes of the Scene's hover, press and focus, and into App
 * activations. Each control's press lives in a record whose level springs between up and down, and
 * change_press restarts that spring from wherever it currently is. A click activates only when it
 * is released over the control it began on. A Primary press that starts an installation is not
 * released by these handlers.
 */
#include "scene_input/input.h"

#include <algorithm>

#include "button/button.h"

namespace hoplark::setup {

namespace {

// A keyboard press shows fully for this long, then springs back.
constexpr SceneTime kKeyPressMs = 90;

PressRecord& record_of(Scene& scene, Control control) {
  return scene.press[static_cast<std::size_t>(control)];
}

// Moves a control's press to `down`, starting from the level on screen now.
void change_press(Scene& scene, Control control, bool down, SceneTime now) {
  auto& r = record_of(scene, control);
  if (r.down == down) return;
  // Reading the current level before flipping keeps the spring from jumping. Without animations,
  // the level is just the end of the old direction.
  r.level = scene.animations ? look::spring_level(r.down, r.level, now - r.changed_at) : (r.down ? 1.0f : 0.0f);
  r.changed_at = now;
  r.down = down;
}

Control hit(const App& app, int x, int y) {
  // Converts device pixels to logical units: at scale 1.5, x 300 lands at 200.
  return Scene::hit_test(app.scene, static_cast<float>(x) / app.scale, static_cast<float>(y) / app.scale);
}

// Whether activating Primary starts an installation, so the button stays
// down until the state machine answers.
bool primary_starts(const Scene& scene, Control control) {
  auto state = scene.model.state;
  return control == Control::Primary &&
         (state == SetupState::Ready || state == SetupState::Cancelled || state == SetupState::Failed);
}

}  // namespace

bool on_mouse_move(App& app, int x, int y, SceneTime now) {
  Control c = hit(app, x, y);
  auto& scene = app.scene;
  // Dragging off the pressed control lets it rise, and dragging back presses it again; which
  // control is pressed does not change.
  if (scene.pressed != Control::None) change_press(scene, scene.pressed, c == scene.pressed, now);
  scene.hovered = c;
  bool ask = !app.tracking;
  app.tracking = true;
  app.needs_redraw = true;
  return ask;
}

bool on_mouse_down(App& app, int x, int y, SceneTime now) {
  Control c = hit(app, x, y);
  app.scene.pressed = c;
  if (c != Control::None) change_press(app.scene, c, true, now);
  app.needs_redraw = true;
  return c != Control::None;
}

void on_mouse_up(App& app, int x, int y, SceneTime now) {
  Control c = hit(app, x, y);
  auto& scene = app.scene;
  Control p = scene.pressed;
  scene.pressed = Control::None;
  if (p != Control::None) {
    if (!(c == p && primary_starts(scene, p))) change_press(scene, p, false, now);
    // Only a release over the same control activates it; a release elsewhere just cancels the
    // press.
    if (c == p) app.activate(c, now);
  }
  app.needs_redraw = true;
}

void on_key_down(App& app, int key, bool shift, SceneTime now) {
  auto& scene = app.scene;
  app.needs_redraw = true;
  if (key == kKeyTab) {
    auto order = Scene::focus_order(scene);
    scene.focus_visible = true;
    if (order.empty()) {
      scene.focused = Control::None;
      return;
    }
    auto n = order.size();
    auto it = std::find(order.begin(), order.end(), scene.focused);
    if (it == order.end()) {
      scene.focused = shift ? order.back() : order.front();
    } else {
      auto i = static_cast<std::size_t>(it - order.begin());
      // Adding n before subtracting keeps the unsigned index from wrapping. With three controls
      // and the first focused, Shift+Tab gives (0+2)%3, the last one.
      scene.focused = order[shift ? (i + n - 1) % n : (i + 1) % n];
    }
  } else if (key == kKeyEnter || key == kKeySpace) {
    auto order = Scene::focus_order(scene);
    Control target = Control::None;
    if (scene.focus_visible && std::find(order.begin(), order.end(), scene.focused) != order.end()) {
      target = scene.focused;
    } else if (!order.empty() && order.front() == Control::Primary) {
      target = Control::Primary;
    }
    if (target == Control::None) return;
    scene.focus_visible = true;
    change_press(scene, target, true, now);
    // Activating without holding the key down means the press is shown for a fixed moment and then
    // released, unless Primary is starting an install.
    if (!primary_starts(scene, target)) record_of(scene, target) = PressRecord{now + kKeyPressMs, 1, false};
    app.activate(target, now);
  } else if (key == kKeyEscape) {
    app.request_close(now);
  }
}

void on_mouse_leave(App& app) {
  app.tracking = false;
  if (app.scene.pressed == Control::None) app.scene.hovered = Control::None;
  app.needs_redraw = true;
}

void on_close(App& app, SceneTime now) {
  app.request_close(now);
}

}  // namespace hoplark::setup
