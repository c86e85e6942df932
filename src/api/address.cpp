/*
 * Turns server settings into the HTTP and RTSP addresses of its cameras, and reads unsigned
 * decimals. The host is cleaned each time an address is built, so the settings may hold it as
 * typed. Stream URLs carry the login and password, in the query for HTTP and before the host for
 * RTSP, so they need masking wherever they are shown.
 */
#include "api/address.hpp"

#include <glib.h>
#include <fmt/format.h>

namespace tk::api {

namespace {

void strip_prefix_repeatedly(std::string& s, std::string_view prefix) {
  // The prefix must not be empty: an empty one matches forever.
  while (s.size() >= prefix.size() && std::string_view(s).substr(0, prefix.size()) == prefix)
    s.erase(0, prefix.size());
}

}  // namespace

std::string percent_encoded(std::string_view text) {
  // GLib needs a terminated string, which a view does not promise.
  std::string raw(text);
  gchar* escaped = g_uri_escape_string(raw.c_str(), nullptr, FALSE);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

std::string normalized_host(std::string_view host) {
  std::string h = config::trim_unicode(host);
  while (!h.empty() && h.back() == '/') h.pop_back();
  // "http://" goes first, so "https://http://x" keeps its inner "http://".
  strip_prefix_repeatedly(h, "http://");
  strip_prefix_repeatedly(h, "https://");
  return h;
}

std::string origin(const config::ServerConfig& server) {
  const char* scheme = server.protocol == config::Protocol::Https ? "https" : "http";
  return fmt::format("{}://{}:{}", scheme, normalized_host(server.host), server.port);
}

std::string auth_query(const config::ServerConfig& server) {
  std::string pair = fmt::format("{}:{}", server.login, server.password);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
  std::string out = "authorization=Basic%20";
  for (const gchar* p = encoded; *p; ++p) {
    // A bare "+" in a query is commonly decoded as a blank, which would corrupt the Base64.
    if (*p == '+')
      out += "%2B";
    else
      out += *p;
  }
  g_free(encoded);
  return out;
}

std::string stream_url(const config::ServerConfig& server, std::uint32_t camera, std::string_view stream) {
  return fmt::format("{}/cameras/{}/streaming/{}.mp4?{}", origin(server), camera, stream, auth_query(server));
}

std::string rtsp_url(const config::ServerConfig& server, std::uint16_t rtsp_port, std::uint32_t camera,
                     std::string_view stream, bool with_sound) {
  return fmt::format("rtsp://{}:{}@{}:{}/cameras/{}/streaming/{}{}", percent_encoded(server.login),
                     percent_encoded(server.password), normalized_host(server.host), rtsp_port, camera, stream,
                     with_sound ? "?audio=1" : "");
}

std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Checked after the sign is dropped, so a lone "+" gives none too.
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v far from 64-bit overflow however long the text: 4294967295
    // passes, 4294967296 stops at its last digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace tk::api
