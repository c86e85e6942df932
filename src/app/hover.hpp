#pragma once
// Hover over the widget and the opacity of the video window.

namespace tk {

// Applies the opacity the settings and the hover state ask for (any thread).
void apply_video_opacity();
// Back to the stored opacity, in the video window and in the page.
void revert_opacity_preview();
// Tells the widget page to drop its hover state for a moment.
void suppress_hover();
// Starts the pointer watch thread, once.
void watch_mouse_over();

}  // namespace tk
