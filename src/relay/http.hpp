#pragma once
// The relay's loopback HTTP server and its routes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/http_server.hpp"
#include "relay/relay.hpp"

namespace tk::relay {

// What a route answers: a status, and either shared bytes or a text.
using Reply = net::Reply;

// Answers one request the loopback server admitted (a local page holding the run's secret),
// its target the route below the secret.
Reply answer(Guarded<RelayState>& state, std::string_view method, std::string_view target);

// The relay's routes on the loopback server.
class HttpServer {
 public:
  // Binds 127.0.0.1 on a port the system chooses and serves on a thread of its own until
  // destroyed.
  static Result<std::unique_ptr<HttpServer>> start(SharedState state);
  ~HttpServer();
  std::uint16_t port() const;
  // The URL a page is handed for a route ("/live.m3u8").
  std::string url(std::string_view route) const;

 private:
  explicit HttpServer(std::unique_ptr<net::HttpServer> server);
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace tk::relay
