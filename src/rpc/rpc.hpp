#pragma once
// Calls to the server's RPC endpoint, with sessions where the server issues them.
//
// Callers hold the lock of the RpcAuth record (AppState.rpc_auth) for the whole of one
// invoke: it may wait on the network up to five times while the lock is held.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "api/server_error.hpp"
#include "config/config.hpp"
#include "rpc/rpc_auth.hpp"
#include "runtime/runtime.hpp"

namespace tk::rpc {

// Sessions need at least this API version.
constexpr std::uint32_t kSessionApiVersion = 93;
constexpr std::uint32_t kCameraStateVersion = 13;
constexpr std::uint32_t kServerInfoVersion = 12;
// A server that failed to give its version is asked again only after this long (or once the
// server or the credentials change): older servers have no version route at all.
constexpr std::chrono::minutes kVersionRetry{10};

// The reply of one call, or none when the server refused its authorisation (status 401).
struct CallOutcome {
  std::optional<nlohmann::json> value;
};

// The server's API version; none when it cannot be learnt. Never logs.
std::optional<std::uint32_t> fetch_api_version(const config::ServerConfig& server, std::stop_token stop = {});
// A new session id, or none when the server issues no sessions.
api::ServerResult<std::optional<std::string>> create_session(const config::ServerConfig& server,
                                                             std::stop_token stop = {});
// One call with the given auth text ("session=…" or the credentials query).
api::ServerResult<CallOutcome> invoke_with_auth(const config::ServerConfig& server, std::string_view auth,
                                                std::string_view method, const nlohmann::json& params,
                                                std::uint32_t version, std::string_view label,
                                                std::stop_token stop = {});
// One call under the record: learns the version, opens a session, renews it once on 401.
api::ServerResult<nlohmann::json> invoke(RpcAuth& auth, const config::ServerConfig& server, std::string_view method,
                                         const nlohmann::json& params, std::uint32_t own_version,
                                         std::string_view label, std::stop_token stop = {});

// "get_camera_state" for the camera.
api::ServerResult<nlohmann::json> fetch_camera_state(RpcAuth& auth, const config::ServerConfig& server,
                                                     std::uint32_t camera, std::stop_token stop = {});
// "get_server_info".
api::ServerResult<nlohmann::json> get_server_info(RpcAuth& auth, const config::ServerConfig& server,
                                                  std::stop_token stop = {});

// Runs f(record) while holding the record's fair lock; none when stop came first.
// `guarded` is AppState.rpc_auth (anything with `lock` and `value`).
template <typename Guarded, typename F>
auto with_auth(Guarded& guarded, std::stop_token stop, F&& f) -> std::optional<std::invoke_result_t<F, RpcAuth&>> {
  if (!guarded.lock.lock(stop)) return std::nullopt;
  struct Unlock {
    runtime::FairMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{guarded.lock};
  return f(guarded.value);
}

}  // namespace tk::rpc
