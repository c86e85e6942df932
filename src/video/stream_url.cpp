#include <fmt/format.h>

#include "api/address.hpp"
#include "app/state.hpp"
#include "video/video.hpp"

namespace tk::video {

// The stream the native player opens for a camera: the server's live fragmented-MP4 stream.
Result<std::string> default_stream_url(AppState& app, std::uint32_t camera, const std::string& stream) {
  auto server = app.config.with([](config::Config& c) { return c.server; });
  if (!server) return err(server.error());
  return api::stream_url(*server, camera, stream);
}

}  // namespace tk::video
