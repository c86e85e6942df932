// Stand-in for the server addressing until the api module lands; delete it then.
#include <fmt/format.h>

#include "api/address.hpp"

namespace tk::api {

std::string origin(const config::ServerConfig& s) {
  return fmt::format("{}://{}:{}", config::protocol_name(s.protocol), s.host, s.port);
}

std::string auth_query(const config::ServerConfig&) { return "authorization=Basic%20"; }

}  // namespace tk::api
