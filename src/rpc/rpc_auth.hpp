#pragma once
// What the program has learnt about authorising RPC calls on the current server.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace tk::rpc {

struct RpcAuth {
  std::optional<std::string> target;        // key of the server the other fields belong to
  std::optional<std::string> session;       // session id in use
  std::optional<std::uint32_t> api_version; // none: not learnt (see version_failed_at)
  // When the last version query failed: the next one waits until kVersionRetry has passed.
  std::optional<std::chrono::steady_clock::time_point> version_failed_at;
  std::optional<std::string> reading_logged;  // the version reading last logged
  std::optional<std::uint16_t> rtsp_port;   // learnt by the stream-URL choice
  bool basic = false;                       // credentials in the address instead of a session

  // Makes the record belong to the server: another address or other credentials start
  // everything afresh; the same ones keep what was learnt.
  void retarget(const config::ServerConfig& server);
};

}  // namespace tk::rpc
