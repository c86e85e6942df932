// Placeholder until the hover module lands.
#include "app/hover.hpp"

namespace tk {

void apply_video_opacity() {}
void revert_opacity_preview() {}
void suppress_hover() {}
void watch_mouse_over() {}

}  // namespace tk
