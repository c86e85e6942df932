/*
 * Turns the page's two requests into JSON, passing failures back as text. A camera list refused
 * for its login also raises the latch, tied to the very settings the request used.
 */
#include "server/commands.hpp"

#include "api/cameras.hpp"
#include "server/auth_latch.hpp"

namespace tk {

Result<nlohmann::json> fetch_cameras_command(AppState& state, const config::ServerConfig& server) {
  auto cameras = api::fetch_cameras(server);
  if (!cameras) {
    if (cameras.error().is_rejected()) {
      if (auto s = report_auth_failure_for(state, "список камер", server); !s) return err(s.error());
    }
    return err(cameras.error().display());
  }
  // Made an array up front: a server with no cameras gives [], not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : *cameras) list.push_back({{"id", c.id}, {"name", c.name}});
  return list;
}

Result<nlohmann::json> auth_failed_command(AppState& state) {
  auto rejected = auth_rejected(state);
  if (!rejected) return err(rejected.error());
  return nlohmann::json(*rejected);
}

}  // namespace tk
