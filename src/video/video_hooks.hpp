#pragma once
// The one video operation the login latch needs, without the rest of the video header.
namespace tk {
struct AppState;
}

namespace tk::video {

// Stops both native players and drops a parked play request.
void stop(AppState& state);

}  // namespace tk::video
