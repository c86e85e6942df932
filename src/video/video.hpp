#pragma once
// The native video path: libmpv's frames in a window of their own ("video") kept exactly under
// the widget, an active player and a warming standby, and the widget's commands that drive them.
//
// Threads: init, follow_widget, stack_below_widget and the pass run on the main thread; the
// commands play_camera and preload_camera on runtime workers; everything else on any thread.
// Lock order: the request gate, then the parked-request queue, then the players; the frame
// surface before the players.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tk {
struct AppState;
}

namespace tk::video {

// Creates the video window under the widget window with this label, the wake path and the
// active player, and plays what was asked before it existed (main thread, once). An error
// text when native video cannot start; the caller then destroys the "video" window and lets
// the page play. Fails when the screen has no compositing manager: the transparent widget
// above would otherwise hide the video.
Status init(AppState& app, std::string_view widget_label);
Status init(std::string_view widget_label);  // on the program's AppState

// Gives the video window the widget's outer position and size (main thread).
void follow_widget(std::string_view widget_label);
// Restacks the video window directly below the widget (main thread).
void stack_below_widget(std::string_view widget_label);

// Queues one pass on the main thread unless one is queued and has not started (any thread).
void schedule_pass(AppState& app);

// Whether a libmpv log text says the server refused the login: "401" then "unauthorized",
// any letter case, blanks and parentheses between or around them ignored.
bool rejects_credentials(std::string_view text);

// The players (any thread).
Status play(AppState& app, const std::string& url);
Status preload(AppState& app, std::uint32_t camera, const std::string& stream_key, const std::string& url);
// True when the warmed stream of this camera and stream key was taken, or will be within 2 s.
bool swap_preloaded(AppState& app, std::uint32_t camera, std::string_view stream_key, bool wait);
void give_up_pending_swap(AppState& app);
void retry_active(AppState& app, std::uint64_t generation);
void refresh_tick(AppState& app);

// The widget's commands. Every one answers success (JSON null) or an error text.
Status play_camera(AppState& app, std::uint32_t camera, const std::string& stream, std::optional<bool> immediate);
Status preload_camera(AppState& app, std::uint32_t camera, const std::string& stream);
void cancel_preload(AppState& app);
Status set_muted(AppState& app, bool muted);
// Stops both native players and drops a parked play request.
void stop(AppState& state);

// Where the commands get a camera's stream URL; tests put their own here.
using StreamUrlSource = std::function<Result<std::string>(AppState&, std::uint32_t camera, const std::string& stream)>;
StreamUrlSource& stream_url_source();

}  // namespace tk::video
