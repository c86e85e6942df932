#pragma once
// The native side of the widget, settings and state windows.
#include "config/config.hpp"
#include "core/result.hpp"
#include "shell/shell.hpp"

namespace tk {

// The shell's window-event handler, for every event of every window (main thread).
void handle_window_event(shell::WindowEvent& event);
// Shows the widget (any thread), with focus when asked.
void reveal_widget(bool focus);
// Shows the settings window with focus; an error text when it cannot.
Status show_settings_window();
// Applies the stored widget bounds (physical pixels).
void restore_widget_bounds(const config::WindowBounds& bounds);
// The user cannot resize, maximize or minimize the settings window.
void lock_settings_size();
// Shows or hides the camera-state window as the settings say.
void sync_state_window();

}  // namespace tk
