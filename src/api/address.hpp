#pragma once
// The server's addresses as the settings describe it.
#include <string>

#include "config/config.hpp"

namespace tk::api {

// "{scheme}://{host}:{port}" with the host trimmed and any leading scheme cut off.
std::string origin(const config::ServerConfig& server);
// "authorization=Basic%20" and the Base64 of "login:password", "+" written "%2B".
std::string auth_query(const config::ServerConfig& server);

}  // namespace tk::api
