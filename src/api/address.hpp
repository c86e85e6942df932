#pragma once
// The addresses under which the video-surveillance server is reached.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace tk::api {

// The host as typed, trimmed, without trailing slashes and without leading "http://" and
// then "https://" prefixes (each as often as it repeats).
std::string normalized_host(std::string_view host);

// Every byte outside RFC 3986's unreserved set as "%XX", so that a '/', '?', '#', '@', ':',
// '&', '+', '=' or blank neither ends nor splits the part it stands in (user information, a
// query value); letters, digits and "-._~" stay as they are.
std::string percent_encoded(std::string_view text);

// "{scheme}://{host}:{port}", never ending in "/".
std::string origin(const config::ServerConfig& server);
// "authorization=Basic%20" and the Base64 of "login:password" with "+" written "%2B".
std::string auth_query(const config::ServerConfig& server);
// The live fragmented-MP4 stream with the credentials query.
std::string stream_url(const config::ServerConfig& server, std::uint32_t camera, std::string_view stream);
// The RTSP live stream; login and password go into its user information percent-encoded.
std::string rtsp_url(const config::ServerConfig& server, std::uint16_t rtsp_port, std::uint32_t camera,
                     std::string_view stream, bool with_sound);

// An unsigned 32-bit decimal: an optional leading "+", then digits only.
std::optional<std::uint32_t> read_u32(std::string_view text);

}  // namespace tk::api
