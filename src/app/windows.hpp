#pragma once
// The native side of the widget, settings and state windows: what moves, resizes, focus and
// close requests do, showing the widget and hiding it to the tray, the settings window, the
// camera-state window's corner, and maximizing the widget over its monitor. Positions and
// sizes are physical pixels. No window is ever destroyed here: closing only hides.
//
// Everything runs on the main thread, except reveal_widget, which may be called from any
// thread and then runs there in call order with the other queued window operations.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "state/state.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "shell/shell.hpp"

namespace tk {

// The shell's window-event handler, for every event of every window, on the program's AppState
// (as is each overload below without an AppState).
void handle_window_event(shell::WindowEvent& event);
// A move or resize of the widget into the live settings (not while maximized).
void track_widget_bounds(AppState& app, const shell::WindowEvent& event);
// A move of the settings window into the live settings.
void track_settings_bounds(AppState& app, const shell::WindowEvent& event);

// Shows the widget (and the video window under it), with focus when asked. Any thread.
void reveal_widget(bool focus);
void reveal_widget(AppState& app, bool focus);
// The widget's bookkeeping when it goes to the tray: events, native players stopped.
void mark_widget_hidden(AppState& app);
// Command: saves the settings and hides the widget to the tray.
Status hide_to_tray(AppState& app);
// Shows the settings window at its remembered position, with focus.
Status show_settings_window();
Status show_settings_window(AppState& app);
// Command: hides the settings window and brings the widget back when it may.
Status close_settings(AppState& app);
// Shows the widget with focus when the server is configured and the widget is not in the tray.
void reveal_widget_if_configured(AppState& app);
// The user cannot resize, maximize or minimize the settings window.
void lock_settings_size();
// Unminimizes the window, logging a failure.
void unminimize_hidden_window(std::string_view label);
// Shows the camera-state window in its monitor's bottom-right corner, or hides it, as the
// settings say.
void sync_state_window();
void sync_state_window(AppState& app);
// The monitor the window overlaps most; none when the shell knows no monitor for it.
Result<std::optional<shell::Monitor>> window_monitor(std::string_view label);
// Applies bounds to the widget, moved onto the nearest monitor when less than half of it would
// be on any (see on_screen_bounds), and lets the video window follow.
void restore_widget_bounds(const config::WindowBounds& bounds);
// Command: maximizes the widget over its whole monitor, or restores it; the new state.
Result<bool> toggle_widget_maximize(AppState& app);
// Covers the system bars with the video window too, when there is one.
void cover_system_bars_for_video();
// The shell's handler of a monitor change. A maximized widget is maximized again over the
// monitor its frame now overlaps most, or restored when it overlaps none; a normal one is
// brought onto the nearest monitor when less than half of it is left on any.
void follow_monitors();
void follow_monitors(AppState& app);

// The overlap area of two rectangles.
std::int64_t overlap_area(const shell::Rect& a, const shell::Rect& b);
// Index of the monitor whose full frame overlaps the window most; ties and no overlap at all
// go to the earliest one listed. None for an empty list.
std::optional<std::size_t> best_monitor(const shell::Rect& window, const std::vector<shell::Monitor>& monitors);
// Whether at least half of the window lies on one monitor.
bool half_on_a_monitor(const shell::Rect& window, const std::vector<shell::Monitor>& monitors);
// Index of the monitor nearest the window: the one it overlaps most, else the one the shortest
// distance away; ties go to the earliest one listed. None for an empty list.
std::optional<std::size_t> nearest_monitor(const shell::Rect& window, const std::vector<shell::Monitor>& monitors);
// The window moved fully inside the frame; a size that does not fit is cut to the frame's.
shell::Rect fit_into(const shell::Rect& window, const shell::Rect& frame);
// Where a widget with these bounds belongs: where it is while half of it is on one monitor (or
// no monitor is known), else fully on the nearest monitor, keeping its size where it fits.
shell::Rect on_screen_bounds(const shell::Rect& window, const std::vector<shell::Monitor>& monitors);
// After a monitor change, the frame a widget maximized over `frame` is maximized over next:
// that of the monitor overlapping `frame` most; none (restore it) when no monitor overlaps it.
std::optional<shell::Monitor> remaximize_monitor(const shell::Rect& frame, const std::vector<shell::Monitor>& monitors);

// Where a window of this outer size sits in the monitor's bottom-right corner, 24 pixels in
// from the edges of its full frame.
config::WindowPosition corner_position(const shell::Rect& monitor, shell::Size outer);

}  // namespace tk
