// Placeholder until the hover module lands.
#include "app/hover.hpp"

namespace tk {

void apply_video_opacity() {}
void watch_mouse_over() {}

}  // namespace tk
