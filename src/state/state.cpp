#include "state/state.hpp"

#include <mutex>

namespace tk {

std::atomic<bool> NATIVE_VIDEO_FAILED{false};

namespace {
// Lives until the process ends: workers and detached threads may still read it at exit.
AppState* the_state = nullptr;
}  // namespace

namespace {
std::mutex kept_lock;
std::optional<std::string> kept_as;
}  // namespace

std::optional<std::string> unreadable_config_kept_as() {
  std::lock_guard guard(kept_lock);
  return kept_as;
}

void set_unreadable_config_kept_as(std::optional<std::string> path) {
  std::lock_guard guard(kept_lock);
  kept_as = std::move(path);
}

AppState& app_state() { return *the_state; }

AppState& create_app_state(config::Config loaded) {
  if (!the_state) the_state = new AppState(std::move(loaded));
  return *the_state;
}

}  // namespace tk
