#pragma once
// What other modules ask of the native video path before that path exists in full.
namespace tk {
struct AppState;
}

namespace tk::video {

// Stops both native players and drops a parked play request.
void stop(AppState& state);

}  // namespace tk::video
