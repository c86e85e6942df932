#include "video/video_hooks.hpp"

namespace tk::video {

// Nothing plays natively yet; the video module fills this in.
void stop(AppState&) {}

}  // namespace tk::video
