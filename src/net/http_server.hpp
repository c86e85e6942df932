#pragma once
// The loopback HTTP server of the local media servers (relay and decoder): Boost.Beast on a
// thread of its own, one handler for every request, whole bodies or streamed ones.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tk::net {

// The body side of one streamed response.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Writes the pieces in order; false once the client is gone.
  virtual bool write(std::initializer_list<std::string_view> pieces) = 0;
  // Whether the client is still there (for a body that has nothing to send for a while).
  virtual bool alive() = 0;
};

// What a handler answers: a status and a body that is shared bytes, a text, or a stream.
struct Reply {
  unsigned status = 200;
  std::string content_type;  // empty: the plain-text type of failures
  bool no_store = false;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::string text;
  // A body without a length, written on a thread of its own until the client goes, the
  // body ends, or the server stops (the stop token); the connection closes after it.
  std::function<void(BodyWriter&, std::stop_token)> stream;
};

struct Request {
  std::string_view method;
  std::string_view target;      // for a handler: the part below "/{secret}", starting with "/"
  std::string_view host;        // the Host header
  std::size_t host_count = 0;   // how many Host headers came
  std::uint16_t port = 0;       // the server's own port
};

using Handler = std::function<Reply(const Request&)>;

// Whether the request names this server as a page on this machine does: exactly one Host
// "127.0.0.1:{port}" or "localhost:{port}". A page elsewhere that rebinds its own name to
// 127.0.0.1 sends its own name, and is refused.
bool from_local_page(const Request& request);

// The secret of this run's loopback routes: 128 bits from the system's random source as 32
// lower-case hex digits, made on first use and masked in the log from then on. Every route
// lies below "/{secret}/", so a process or page that was not handed a URL reads nothing.
Result<std::string> local_secret();

// The route a request asks for, its target below "/{secret}" (starting with "/"), when it
// comes from a local page and carries the secret; none otherwise, which is answered 403.
std::optional<std::string_view> local_route(const Request& request, std::string_view secret);

class HttpServer {
 public:
  // Binds 127.0.0.1 on a port the system chooses and serves until destroyed. `name` starts
  // the log entry of a server that stops by itself ("{name}: сервер остановлен: {}"). Only
  // requests that `local_route` admits reach the handler, with the secret taken off.
  static Result<std::unique_ptr<HttpServer>> start(std::string name, Handler handler);
  ~HttpServer();
  std::uint16_t port() const;
  // "http://127.0.0.1:{port}/{secret}{route}": what a page is handed to reach `route`.
  std::string url(std::string_view route) const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tk::net
