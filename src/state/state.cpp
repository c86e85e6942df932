#include "state/state.hpp"

namespace tk {

std::atomic<bool> NATIVE_VIDEO_FAILED{false};

namespace {
// Lives until the process ends: workers and detached threads may still read it at exit.
AppState* the_state = nullptr;
}  // namespace

AppState& app_state() { return *the_state; }

AppState& create_app_state(config::Config loaded) {
  if (!the_state) the_state = new AppState(std::move(loaded));
  return *the_state;
}

}  // namespace tk
