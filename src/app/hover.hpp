#pragma once
// Hover over the widget and the opacity of the video window. The video window shows the
// user's opacity, except that it is fully opaque while the widget is maximized, hovered or
// alerting. The pointer is watched natively; the widget page reports hover too.
#include <cstdint>
#include <optional>

#include "state/state.hpp"
#include "core/result.hpp"

namespace tk {

struct PointerAt {
  double x = 0;
  double y = 0;
};

// The pointer position of the previous poll; none before the first poll with a sample.
extern Guarded<std::optional<PointerAt>> MOUSE_AT;

// The alpha for the video window: 1.0 when forced, else the percent over 100 (unclamped).
double video_alpha(std::uint8_t percent, bool forced);
// Maximized, else hovered, else alerting. Each lock is released before the next is taken.
Result<bool> video_opacity_forced(AppState& state);

// Applies the opacity the settings and the hover state ask for (any thread). The forms
// without a state act on the program's AppState.
void apply_video_opacity(AppState& state);
void apply_video_opacity();
// Command: shows an opacity on the video window and the widget page without storing it.
Status preview_opacity(AppState& state, std::uint8_t opacity);
// Back to the stored opacity, in the video window and in the page.
void revert_opacity_preview(AppState& state);
void revert_opacity_preview();
// Command: the widget page's own hover report.
Status set_hovered(AppState& state, bool hovered);
// Tells the widget page to drop its hover state for a moment.
void suppress_hover();

// Starts the pointer watch thread, once; it polls the program's AppState for the life of
// the program.
void watch_mouse_over();
// One pointer poll (main thread): hover starts when the pointer moves over the widget and
// ends when the pointer leaves it or another window covers the widget there.
void poll_mouse_over(AppState& state);

}  // namespace tk
