// Placeholder until the command dispatcher and the boot record land: no command is known yet,
// and the settings are saved as they are on the way out. Delete this file when
// src/app/commands.cpp and src/app/bootstrap.cpp arrive.
#include <glib.h>

#include <fmt/format.h>

#include "app/bootstrap.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "log/log.hpp"

namespace tk {

void dispatch_command(shell::Command call, shell::Reply reply) {
  reply(err(fmt::format("Command {} not found", call.name)));
}

void persist_config(AppState& state) {
  auto copy = state.config.get();
  if (!copy) return log::error(copy.error());
  if (Status s = config::save(*copy); !s) log::error(fmt::format("не удалось сохранить конфиг: {}", s.error()));
}

void persist_config() { persist_config(app_state()); }

Bootstrap bootstrap_payload(const config::Config& config, std::string config_path_text) {
  Bootstrap b;
  b.config = config;
  b.config_path = std::move(config_path_text);
  b.configured = config::is_configured(config.server);
  b.platform = "linux";
  b.native_video = false;
  return b;
}

std::string to_text(const Bootstrap& boot) {
  nlohmann::ordered_json j;
  j["config"] = config::to_json(boot.config);
  j["configPath"] = boot.config_path;
  j["configured"] = boot.configured;
  j["platform"] = boot.platform;
  j["nativeVideo"] = boot.native_video;
  return j.dump();
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace tk
