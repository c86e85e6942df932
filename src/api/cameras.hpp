#pragma once
// The server's camera list.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/server_error.hpp"
#include "config/config.hpp"
#include "core/result.hpp"

namespace tk::api {

struct Camera {
  std::uint32_t id = 0;
  std::string name;
  bool operator==(const Camera&) const = default;
};

// GET "{origin}/cameras" with Basic authorisation, and the reply read as a camera list.
ServerResult<std::vector<Camera>> fetch_cameras(const config::ServerConfig& server, std::stop_token stop = {});

// Every element named "camera" (local name, any depth) with a usable "uri" child, read from the
// reply body as it came: in the encoding its XML declaration names, else as UTF-8.
Result<std::vector<Camera>> parse_cameras(std::string_view body);

}  // namespace tk::api
