/*
 * Gathers the settings, the server origin and auth query derived from them, the file paths and the
 * native video state into one record, and turns that record into the JSON text given to the pages.
 * bootstrap_for resolves the settings path and hands over to bootstrap_payload; to_text serialises
 * what to_json builds. The paths resolved here pass through path_text, because Linux file names
 * are plain bytes while JSON text must be UTF-8.
 */
#include "app/bootstrap.hpp"

#include <cstdlib>
#include <cstring>

#include <glib.h>

#include "api/address.hpp"
#include "state/state.hpp"
#include "log/log.hpp"

namespace tk {

Bootstrap bootstrap_payload(const config::Config& config, std::string config_path_text) {
  Bootstrap b;
  b.config = config;
  b.config_path = std::move(config_path_text);
  // Only the last path component is replaced, so the log path lies in the directory of the
  // settings file.
  b.log_path = path_text(config::config_path().replace_filename("tivra-kelm.log"));
  b.origin = api::origin(config.server);
  b.auth_query = api::auth_query(config.server);
  b.configured = config::is_configured(config.server);
  b.platform = "linux";
  b.native_video = native_video_enabled();
  b.unreadable_config_kept_as = unreadable_config_kept_as();
  return b;
}

Bootstrap bootstrap_for(const config::Config& config) {
  return bootstrap_payload(config, path_text(config::config_path()));
}

nlohmann::ordered_json to_json(const Bootstrap& b) {
  nlohmann::ordered_json j;
  j["config"] = config::to_json(b.config);
  j["configPath"] = b.config_path;
  j["logPath"] = b.log_path;
  j["origin"] = b.origin;
  j["authQuery"] = b.auth_query;
  j["configured"] = b.configured;
  j["platform"] = b.platform;
  j["nativeVideo"] = b.native_video;
  // The key is written even when there is no value, as null.
  j["unreadableConfigKeptAs"] = b.unreadable_config_kept_as ? nlohmann::ordered_json(*b.unreadable_config_kept_as)
                                                           : nlohmann::ordered_json(nullptr);
  return j;
}

std::string to_text(const Bootstrap& b) {
  // Replace rather than throw on a text that is not UTF-8: the record must always go out.
  return to_json(b).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  // g_utf8_make_valid returns a new buffer that the caller owns, so the text is copied before
  // g_free.
  std::string text(valid);
  g_free(valid);
  return text;
}

bool native_video_enabled() {
  if (NATIVE_VIDEO_FAILED.load()) return false;
  const char* v = std::getenv("TIVRA_KELM_NATIVE_VIDEO");
  return !(v && std::strcmp(v, "0") == 0);
}

void log_front(std::string_view level, std::string_view message) { log::write(level, message); }

}  // namespace tk
