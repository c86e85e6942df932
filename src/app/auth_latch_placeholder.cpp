// Stand-in for the login-rejected latch until src/app/auth_latch.cpp lands; delete it then.
#include <utility>

#include <fmt/format.h>

#include "app/auth_latch.hpp"
#include "log/log.hpp"
#include "shell/shell.hpp"

namespace tk {

Status clear_auth_failure(AppState& state, std::string_view reason) {
  auto was = state.login_rejected.with([](bool& v) { return std::exchange(v, false); });
  if (!was) return err(was.error());
  if (!*was) return {};
  log::info(fmt::format("отказ в учётке снят ({}) — пробую подключиться снова", reason));
  (void)shell::emit_all("auth-failed", "false");
  return {};
}

}  // namespace tk
