/*
 * Keeps a flag in AppState that says the server refused the login, and runs side effects when it
 * changes. Raising it stops the video and notifies the shell; clearing it just notifies. Repeated
 * raises or clears do nothing, so callers need not check the flag first.
 */
#include "server/auth_latch.hpp"

#include <fmt/format.h>

#include "api/address.hpp"
#include "log/log.hpp"
#include "shell/shell.hpp"

namespace tk {

// Hands out one shared instance by reference so that it can be filled in later. An effect may be
// empty, hence the checks before each call.
AuthLatchEffects& auth_latch_effects() {
  // stop_video is start-up's to fill in: the video sits above the latch.
  static AuthLatchEffects effects{
      {},
      [](bool rejected) { (void)shell::emit_all("auth-failed", rejected ? "true" : "false"); },
  };
  return effects;
}

Result<bool> auth_rejected(AppState& state) { return state.login_rejected.get(); }

// With the flag down, exchange returns false and the caller goes on; a second caller gets true and
// leaves quietly. The effects run after with() has returned.
Status report_auth_failure(AppState& state, std::string_view source) {
  // Test and set in one step: of concurrent raises exactly one goes on.
  auto changed = state.login_rejected.with([](bool& v) { return !std::exchange(v, true); });
  if (!changed) return err(changed.error());
  if (!*changed) return {};
  log::error(fmt::format(
      "сервер не принял логин и пароль ({}) — видео и опросы остановлены до сохранения настроек или «Подключиться»",
      source));
  auto& effects = auth_latch_effects();
  if (effects.stop_video) effects.stop_video(state);
  if (effects.notify) effects.notify(true);
  return {};
}

// Ignores a refusal of a server or credentials that have since been replaced in the settings, so a
// late reply cannot latch the new ones.
Status report_auth_failure_for(AppState& state, std::string_view source, const config::ServerConfig& server) {
  auto current = state.config.with([](config::Config& c) { return c.server; });
  if (!current) return err(current.error());
  if (api::origin(*current) != api::origin(server)) return {};
  if (api::auth_query(*current) != api::auth_query(server)) return {};
  return report_auth_failure(state, source);
}

Status clear_auth_failure(AppState& state, std::string_view reason) {
  // Yields the old value, so the log line and the notification follow only a flag that was really
  // up.
  auto changed = state.login_rejected.with([](bool& v) { return std::exchange(v, false); });
  if (!changed) return err(changed.error());
  if (!*changed) return {};
  log::info(fmt::format("отказ в учётке снят ({}) — пробую подключиться снова", reason));
  if (auto& effects = auth_latch_effects(); effects.notify) effects.notify(false);
  return {};
}

}  // namespace tk
