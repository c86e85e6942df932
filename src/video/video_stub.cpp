// Placeholder until the native video path lands: it starts and does nothing.
#include "video/video.hpp"

namespace tk::video {

Status init(std::string_view) { return {}; }
void follow_widget(std::string_view) {}
void stack_below_widget(std::string_view) {}

}  // namespace tk::video
