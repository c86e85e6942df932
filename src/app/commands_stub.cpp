// Placeholder until the command dispatcher lands: no command is known yet, and the settings
// are saved as they are on the way out.
#include <fmt/format.h>

#include "app/bootstrap.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "log/log.hpp"

namespace tk {

void dispatch_command(shell::Command command, shell::Reply reply) {
  reply(err(fmt::format("Command {} not found", command.name)));
}

void persist_config() {
  auto copy = app_state().config.get();
  if (!copy) return log::error(copy.error());
  if (Status s = config::save(*copy); !s) log::error(fmt::format("не удалось сохранить конфиг: {}", s.error()));
}

nlohmann::ordered_json bootstrap_payload(const config::Config& config, const std::string& config_path) {
  nlohmann::ordered_json b;
  b["config"] = config::to_json(config);
  b["configPath"] = config_path;
  return b;
}

}  // namespace tk
