#include "server/media.hpp"
#include "state/state.hpp"
#include "video/video.hpp"

namespace tk::video {

// The stream the native player opens: RTSP when chosen and known, else the server's
// fragmented MP4, with the camera's sound when it has any.
Result<std::string> default_stream_url(AppState& app, std::uint32_t camera, const std::string& stream) {
  return camera_stream_url(app, camera, stream);
}

}  // namespace tk::video
