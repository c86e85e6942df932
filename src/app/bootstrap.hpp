#pragma once
// The pages' boot record, and the command through which page log entries reach the program log.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace tk {

// The reply of load_config and save_config and the payload of "config-updated".
struct Bootstrap {
  config::Config config;
  std::string config_path;
  std::string log_path;
  std::string origin;
  std::string auth_query;
  bool configured = false;
  std::string platform;
  bool native_video = true;
  // A settings file that could not be read at start, and where it was kept.
  std::optional<std::string> unreadable_config_kept_as;
};

// Builds the record from the settings and the settings file's path as text. Never fails.
Bootstrap bootstrap_payload(const config::Config& config, std::string config_path_text);
// The same with the settings file's path resolved now.
Bootstrap bootstrap_for(const config::Config& config);

// The compact JSON object, keys in the order of the record.
nlohmann::ordered_json to_json(const Bootstrap& boot);
std::string to_text(const Bootstrap& boot);

// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The widget leaves the picture to the native video path: false once the native start has
// failed, or while TIVRA_KELM_NATIVE_VIDEO is exactly "0".
bool native_video_enabled();

// Writes one page log entry with the page's level unchanged.
void log_front(std::string_view level, std::string_view message);

}  // namespace tk
