#pragma once
// The stored settings: the record, its JSON forms, the settings directory and file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tk::config {

enum class Protocol { Http, Https };

struct ServerConfig {
  std::string host;
  std::uint16_t port = 9786;
  Protocol protocol = Protocol::Http;
  std::string login;
  std::string password;
  bool operator==(const ServerConfig&) const = default;
};

struct WindowBounds {
  std::int32_t x = 80;
  std::int32_t y = 80;
  std::uint32_t width = 480;
  std::uint32_t height = 270;
  bool operator==(const WindowBounds&) const = default;
};

struct WindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const WindowPosition&) const = default;
};

struct CycleConfig {
  bool enabled = false;
  std::vector<std::uint32_t> cameras;
  std::uint32_t period_secs = 10;
  bool operator==(const CycleConfig&) const = default;
};

struct DetectionConfig {
  bool motion = false;
  bool people = false;
  bool transport = false;
  bool sound = false;
  bool operator==(const DetectionConfig&) const = default;
};

struct Config {
  ServerConfig server;
  std::optional<std::uint32_t> camera;
  std::string stream = "sub";
  std::uint8_t opacity = 100;
  std::uint32_t frame_interval_ms = 1000;
  WindowBounds window;
  std::optional<WindowPosition> settings_window;
  CycleConfig cycle;
  DetectionConfig detection;
  bool connected = false;  // the default record; a file without the key reads true
  bool show_camera_state = false;
  bool rtsp = false;
  bool logging = false;
  bool operator==(const Config&) const = default;

  static Config default_record() { return Config{}; }
};

std::string default_stream();  // "sub"

const char* protocol_name(Protocol p);  // "http" / "https"

// Reading: all or nothing, by the reading rules of the settings file.
Result<Config> parse_config(std::string_view text);
Result<Config> config_from_json(const nlohmann::json& value);
Result<ServerConfig> server_from_json(const nlohmann::json& value);

// Writing: the pretty file form (two-space indent, no trailing newline) and the compact form.
std::string to_pretty_text(const Config& c);
std::string to_compact_text(const Config& c);
nlohmann::ordered_json to_json(const Config& c);
nlohmann::ordered_json to_json(const ServerConfig& s);

// The settings file's path, resolved anew on every call. Never logs.
std::filesystem::path config_path();
// The directory that may hold portable settings for an executable at `exe`: the directory that
// holds its ".app" bundle, else the executable's own directory.
std::optional<std::filesystem::path> portable_candidate(const std::filesystem::path& exe);
// True when `dir` holds the settings file, or holds the portable marker and can be written.
bool is_portable(const std::filesystem::path& dir);
// Never fails: any failure gives the default record. Never changes the file.
Config load();
// What start-up reads: the settings, and where a settings file that exists but cannot be read
// was kept. Such a file is moved aside ("tivra-kelm.json.unreadable-YYYYMMDD-HHMMSS", never
// over another file) before anything can be saved over it, and an error entry names both; when
// it cannot be moved, it stays where it is and no save of this run replaces it.
struct StartSettings {
  Config config;
  std::optional<std::filesystem::path> unreadable_kept_as;
};
StartSettings load_at_start();
// Writes the pretty form (0600) under one process-wide lock; logs the cause on failure.
Status save(const Config& c);
// Writes text to a fresh 0600 file beside path and renames it over path, as save does;
// the system's error text on failure.
Status write_private_file(const std::filesystem::path& path, std::string_view text);

// True when host and login are both non-empty after trimming Unicode white space.
bool is_configured(const ServerConfig& s);
// Trims Unicode White_Space from both ends of UTF-8 text.
std::string trim_unicode(std::string_view text);

}  // namespace tk::config
