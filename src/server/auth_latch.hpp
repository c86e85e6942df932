#pragma once
// The login-rejected latch: once the server refuses the configured login and password,
// video and polls stop asking it until the settings are saved or the connection is
// switched on again.
#include <functional>
#include <string_view>

#include "config/config.hpp"
#include "core/result.hpp"
#include "state/state.hpp"

namespace tk {

// Whether the latch is raised; an error only when its lock is poisoned.
Result<bool> auth_rejected(AppState& state);
// Raises the latch: on the change, one log entry, the native video stopped, "auth-failed" true.
Status report_auth_failure(AppState& state, std::string_view source);
// Raises it only when `server` (what the refused request used) has the current settings'
// base URL and credentials.
Status report_auth_failure_for(AppState& state, std::string_view source, const config::ServerConfig& server);
// Lowers the latch: on the change, one log entry and "auth-failed" false.
Status clear_auth_failure(AppState& state, std::string_view reason);

// What a change of the latch does besides its log entry; start-up fills in stop_video, tests
// put their own here.
struct AuthLatchEffects {
  std::function<void(AppState&)> stop_video;      // video::stop
  std::function<void(bool rejected)> notify;      // emits "auth-failed" to every window
};
AuthLatchEffects& auth_latch_effects();

}  // namespace tk
