#pragma once
// The page commands that ask the server for its cameras and read the login latch.
#include <nlohmann/json.hpp>

#include "state/state.hpp"
#include "config/config.hpp"
#include "core/result.hpp"

namespace tk {

// `fetch_cameras` {server}: the camera list as [{"id", "name"}, …], or the user's error text.
// Blocks on the network: run it on a runtime worker.
Result<nlohmann::json> fetch_cameras_command(AppState& state, const config::ServerConfig& server);
// `auth_failed`: the latch as a JSON boolean.
Result<nlohmann::json> auth_failed_command(AppState& state);

}  // namespace tk
