/*
 * Maps a request's method and path to the relay's playlist, an init header or a segment, reading
 * the shared state only through Guarded's with. Each lookup ends in the same ladder: a failed with
 * gives 500, a missing value 503 or 404, and a found one the reply. HttpServer connects this to
 * the loopback server through a handler that holds its own SharedState.
 */
#include "relay/http.hpp"

namespace tk::relay {

namespace {

Reply text(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.text = std::move(body);
  return r;
}

Reply media(const char* type, SharedBytes bytes) {
  Reply r;
  r.content_type = type;
  r.no_store = true;
  r.bytes = std::move(bytes);
  return r;
}

}  // namespace

Reply answer(Guarded<RelayState>& state, std::string_view method, std::string_view target) {
  // "/live.m3u8?x=1" becomes "/live.m3u8"; with neither mark, npos keeps the whole target.
  auto path = target.substr(0, target.find_first_of("?#"));
  // The prefix has 5 characters, so a bare "/seg/" or a deeper path is no segment.
  bool seg = path.starts_with("/seg/") && path.size() > 5 && path.find('/', 5) == std::string_view::npos;
  bool init_version = path.starts_with("/init-") && path.find('/', 1) == std::string_view::npos;
  // The path is tested before the method, so a POST to an unknown path gets 404, not 405.
  if (path != "/live.m3u8" && path != "/init.mp4" && !seg && !init_version) return text(404, "");
  if (method != "GET" && method != "HEAD") return text(405, "");

  if (path == "/live.m3u8") {
    auto list = state.with([](RelayState& s) { return s.playlist(); });
    if (!list) return text(500, list.error());
    if (!*list) return text(503, "поток ещё не готов");
    Reply r;
    r.content_type = "application/vnd.apple.mpegurl";
    r.no_store = true;
    r.text = std::move(**list);
    return r;
  }
  if (path == "/init.mp4") {
    auto init = state.with([](RelayState& s) { return s.init; });
    if (!init) return text(500, init.error());
    if (!*init) return text(503, "заголовок ещё не получен");
    return media("video/mp4", std::move(*init));
  }
  if (init_version) {
    // Drops the 6 characters of "/init-"; the rest goes through the same parser as segment names.
    auto version = parse_segment_name(path.substr(6));
    if (!version) return text(400, "неизвестный заголовок");
    auto init = state.with([&](RelayState& s) { return s.init_of(*version); });
    if (!init) return text(500, init.error());
    if (!*init) return text(404, "заголовок уже выпал из окна");
    return media("video/mp4", std::move(*init));
  }
  auto seq = parse_segment_name(path.substr(5));
  if (!seq) return text(400, "неизвестный сегмент");
  // nullptr marks a number not among the held segments and becomes 404, distinct from the 500 of a
  // failed with.
  auto bytes = state.with([&](RelayState& s) -> SharedBytes {
    for (const auto& g : s.segments)
      if (g.seq == *seq) return g.data;
    return nullptr;
  });
  if (!bytes) return text(500, bytes.error());
  if (!*bytes) return text(404, "сегмент уже выпал из окна");
  return media("video/mp4", std::move(*bytes));
}

HttpServer::HttpServer(std::unique_ptr<net::HttpServer> server) : server_(std::move(server)) {}
HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return server_->port(); }
std::string HttpServer::url(std::string_view route) const { return server_->url(route); }

Result<std::unique_ptr<HttpServer>> HttpServer::start(SharedState state) {
  // Captured by value, since the handler runs long after start has returned.
  auto server = net::HttpServer::start("ретранслятор", [state](const net::Request& req) {
    return answer(*state, req.method, req.target);
  });
  if (!server) return err(server.error());
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(*server)));
}

}  // namespace tk::relay
