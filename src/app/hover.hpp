#pragma once
// Hover over the widget and the opacity of the video window.

namespace tk {

// Applies the opacity the settings and the hover state ask for (any thread).
void apply_video_opacity();
// Starts the pointer watch thread, once.
void watch_mouse_over();

}  // namespace tk
