#include "config/config.hpp"

// Placeholder until the settings module lands.
namespace tk::config {

std::string default_stream() { return "sub"; }
const char* protocol_name(Protocol p) { return p == Protocol::Https ? "https" : "http"; }
Result<Config> parse_config(std::string_view) { return err("not yet"); }
Result<Config> config_from_json(const nlohmann::json&) { return err("not yet"); }
Result<ServerConfig> server_from_json(const nlohmann::json&) { return err("not yet"); }
nlohmann::ordered_json to_json(const ServerConfig&) { return {}; }
nlohmann::ordered_json to_json(const Config&) { return {}; }
std::string to_pretty_text(const Config&) { return "{}"; }
std::string to_compact_text(const Config&) { return "{}"; }
std::filesystem::path config_path() { return "tivra-kelm.json"; }
Config load() { return Config::default_record(); }
Status save(const Config&) { return err("not yet"); }
bool is_configured(const ServerConfig& s) { return !s.host.empty() && !s.login.empty(); }
std::string trim_unicode(std::string_view t) { return std::string(t); }

}  // namespace tk::config
