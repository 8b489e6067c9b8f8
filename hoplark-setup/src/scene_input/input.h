// The installer's pointer and keyboard handlers: they keep the Scene's hover,
// press and focus state, start and end the press animations, and turn clicks
// and keys into activations of the state machine or close requests. The
// window procedure passes client coordinates in device pixels and the time on
// the App's clock.
#pragma once

#include "state_machine/app.h"

namespace hoplark::setup {

// Virtual-key codes the handlers know.
constexpr int kKeyTab = 9, kKeyEnter = 13, kKeyEscape = 27, kKeySpace = 32;

// True when the window must ask for a leave notification.
bool on_mouse_move(App& app, int x, int y, SceneTime now);
// True when the window must capture the mouse.
bool on_mouse_down(App& app, int x, int y, SceneTime now);
// After the window has released the capture.
void on_mouse_up(App& app, int x, int y, SceneTime now);
// `shift` tells whether Shift is held (for Shift+Tab).
void on_key_down(App& app, int key, bool shift, SceneTime now);
// The pointer left the window.
void on_mouse_leave(App& app);
// The window was asked to close: the same as Escape.
void on_close(App& app, SceneTime now);

}  // namespace hoplark::setup
