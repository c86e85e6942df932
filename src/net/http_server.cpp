/*
 * Serves loopback HTTP on one event-loop thread and moves each streamed body to a thread of its
 * own. HttpServer::start obtains the run's secret, binds a port, queues the accept coroutine and
 * only then starts the loop. listen spawns a session per connection; a session reads a request,
 * admits it through local_route, calls the handler and writes the reply, repeating while the
 * connection is kept alive. For a stream it sends just the header, then start_stream takes the
 * socket away from Asio and SocketWriter closes it in the end. Sessions share the Impl, which must
 * outlive the loop; stream threads get only the descriptor, the body and a stop token.
 */
#include "net/http_server.hpp"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace tk::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes co_await return the error code as a value instead of throwing, so session and listen can
// branch on it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr std::size_t kSecretBytes = 16;
constexpr const char* kRefused = "запрос не с локального адреса";

// Folds only A-Z, independent of the locale; other bytes must match exactly.
bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Compares without stopping at the first difference, so the time taken tells nothing of
// how much of a guess was right.
bool same_secret(std::string_view given, std::string_view secret) {
  // The length may be compared openly: local_route cuts the guess to the secret's length before
  // calling.
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

// How often a writer waiting for room in the socket looks at its stop token.
constexpr int kRoomCheckMs = 200;

// A streamed body written straight to the connection's socket, which it owns. The socket
// comes from Asio non-blocking: a full socket is a reader that paused, so the writer waits
// for room (the body's broadcast meanwhile skips what this reader falls behind on) until
// the reader goes or the server stops.
class SocketWriter : public BodyWriter {
 public:
  SocketWriter(int fd, std::stop_token st) : fd_(fd), st_(std::move(st)) {}
  ~SocketWriter() override { ::close(fd_); }

  // Gathers the pieces into one sendmsg without copying them, so their bytes must stay valid until
  // the call returns. With nothing but empty pieces it returns true without touching the socket.
  bool write(std::initializer_list<std::string_view> pieces) override {
    std::vector<iovec> iov;
    for (auto p : pieces)
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    std::size_t at = 0;
    while (at < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + at;
      msg.msg_iovlen = iov.size() - at;
      // Without MSG_NOSIGNAL a reader that has closed would raise SIGPIPE, which by default ends
      // the process; with it the call fails and write returns false.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_room()) continue;
        return false;
      }
      // A send may stop inside a piece. For pieces of 10 and 20 bytes and n = 15, the first is
      // passed over, left becomes 5, and the second resumes 5 bytes in with 15 to go.
      auto left = static_cast<std::size_t>(n);
      while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
      if (at < iov.size()) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
        iov[at].iov_len -= left;
      }
    }
    return true;
  }

  // Looks without waiting. Unread input is only peeked at, and a recv of 0 means the client has
  // closed its side.
  bool alive() override {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }

 private:
  // false once the reader is gone or the server stops.
  bool wait_for_room() {
    // The timeout bounds how long a stop request goes unnoticed while the reader is paused.
    while (!st_.stop_requested()) {
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, kRoomCheckMs);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      if (p.revents & POLLOUT) return true;
    }
    return false;
  }

  int fd_;
  std::stop_token st_;
};

template <typename Body>
void fill_head(http::response<Body>& res, const Reply& r, unsigned version, bool keep_alive) {
  res.result(r.status);
  res.version(version);
  res.set(http::field::content_type, r.content_type.empty() ? kTextType : r.content_type);
  if (r.no_store) res.set(http::field::cache_control, "no-store");
  // Must follow version(): which Connection header expresses the choice depends on the HTTP
  // version.
  res.keep_alive(keep_alive);
}

}  // namespace

// The port must match as decimal text, so a Host without a port is refused. On port 40123,
// "LOCALHOST:40123" passes and "localhost" does not.
bool from_local_page(const Request& request) {
  if (request.host_count != 1) return false;
  auto host = request.host;
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(request.port)) return false;
  auto name = host.substr(0, colon);
  return name == "127.0.0.1" || same_ascii_nocase(name, "localhost");
}

// An empty string means not made yet, so a failed attempt is not remembered and the next call
// tries again. Servers started in one run share the value.
Result<std::string> local_secret() {
  static std::mutex lock;
  static std::string secret;
  std::lock_guard guard(lock);
  if (!secret.empty()) return secret;
  unsigned char raw[kSecretBytes];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::system_category().message(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  // Masked before it is stored or returned, so no caller can log it in the clear.
  log::mask_also(hex);
  secret = std::move(hex);
  return secret;
}

// The result is a view into the request's target and lives no longer than that. With a secret of 4
// characters, a 10-character target "/wxyz/live" has its second slash at index 5 and yields
// "/live"; "/wxyz" alone is too short.
std::optional<std::string_view> local_route(const Request& request, std::string_view secret) {
  if (!from_local_page(request) || secret.empty()) return std::nullopt;
  auto target = request.target;
  if (target.size() < secret.size() + 2 || target[0] != '/' || target[secret.size() + 1] != '/') return std::nullopt;
  if (!same_secret(target.substr(1, secret.size()), secret)) return std::nullopt;
  return target.substr(secret.size() + 1);
}

struct HttpServer::Impl {
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::string secret;
  std::string name;
  Handler handler;
  std::stop_source streams;  // ends every streamed body when the server goes
  std::unique_ptr<runtime::Task> thread;
};

namespace {

// Hands the connection over to a thread of its own that writes the streamed body.
bool start_stream(beast::tcp_stream& stream, Reply& r, std::stop_token st) {
  // After release Asio no longer closes the descriptor: the SocketWriter does, or the catch below
  // when no thread can be started. Both cases return true, since the session has no socket left.
  beast::error_code ec;
  int fd = stream.release_socket().release(ec);
  if (ec) return false;
  try {
    std::thread([fd, body = std::move(r.stream), st] {
      SocketWriter out(fd, st);
      body(out, st);
    }).detach();
  } catch (const std::exception&) {
    ::close(fd);
  }
  return true;
}

asio::awaitable<void> session(tcp::socket socket, HttpServer::Impl* s) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests, because a read may already take in bytes of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    // An idle keep-alive connection is closed after a minute.
    stream.expires_after(std::chrono::seconds(60));
    http::request<http::empty_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, kTuple);
    if (rec) break;
    auto host = req[http::field::host];
    // These are views into req, valid for this round of the loop only. A repeated Host header
    // shows in the count and is refused by from_local_page.
    Request asked{std::string_view(req.method_string()), std::string_view(req.target()),
                  std::string_view(host.data(), host.size()), req.count(http::field::host), s->port};
    Reply r;
    if (auto route = local_route(asked, s->secret)) {
      asked.target = *route;
      // Runs on the loop's thread, so a slow handler holds up the other connections of this
      // server.
      r = s->handler(asked);
    } else {
      r.status = 403;
      r.text = kRefused;
    }
    bool keep = req.keep_alive() && !r.stream;
    // Shared bytes win over text when both are set.
    std::string_view body = r.bytes ? std::string_view(reinterpret_cast<const char*>(r.bytes->data()), r.bytes->size())
                                    : std::string_view(r.text);
    // The minute covers waiting for a request; a slow reader may take longer over the reply.
    stream.expires_never();
    beast::error_code wec;
    if (req.method() == http::verb::head || r.stream) {
      http::response<http::empty_body> res;
      fill_head(res, r, req.version(), keep);
      // A HEAD reply states the length the body would have, such as 5 for a five-byte text, but
      // sends none of it.
      if (!r.stream) res.content_length(body.size());
      http::response_serializer<http::empty_body> head(res);
      auto [ec, n] = co_await http::async_write_header(stream, head, kTuple);
      wec = ec;
      // The streamed body has no length: it runs until the connection closes.
      if (!wec && r.stream && req.method() != http::verb::head) {
        // Returns past the shutdown below, because the socket now belongs to the stream's thread.
        if (start_stream(stream, r, s->streams.get_token())) co_return;
        break;
      }
    } else {
      // The shared buffer (r.bytes) stays alive in this frame until the write is done.
      http::response<http::span_body<const char>> res;
      fill_head(res, r, req.version(), keep);
      res.body() = http::span_body<const char>::value_type(body.data(), body.size());
      res.prepare_payload();
      auto [ec, n] = co_await http::async_write(stream, res, kTuple);
      wec = ec;
    }
    if (wec || !keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Sessions run on the acceptor's executor and interleave on one thread, so they need no lock for
// the Impl. A failed accept ends accepting, while open sessions go on.
asio::awaitable<void> listen(HttpServer::Impl* s) {
  for (;;) {
    auto [ec, socket] = co_await s->acceptor.async_accept(kTuple);
    if (ec) {
      if (ec != asio::error::operation_aborted)
        log::write("error", fmt::format("{}: сервер остановлен: {}", s->name, ec.message()));
      co_return;
    }
    asio::co_spawn(s->acceptor.get_executor(), session(std::move(socket), s), asio::detached);
  }
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  // Stream threads are detached and not waited for, so a body may run briefly after this and must
  // own what it uses.
  impl_->streams.request_stop();
  // Stops the loop at once; open sessions go with the io_context.
  impl_->thread.reset();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(std::string_view route) const {
  return fmt::format("http://127.0.0.1:{}/{}{}", impl_->port, impl_->secret, route);
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(std::string name, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->name = std::move(name);
  impl->handler = std::move(handler);
  auto secret = local_secret();
  if (!secret) return err(fmt::format("Не удалось открыть локальный порт: {}", secret.error()));
  impl->secret = std::move(*secret);
  beast::error_code ec;
  // Port 0 lets the system choose; the actual number is read back from local_endpoint once
  // listening.
  tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(where.protocol(), ec);
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(fmt::format("Не удалось открыть локальный порт: {}", ec.message()));
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return err(fmt::format("Не удалось узнать порт: {}", ec.message()));
  impl->port = local.port();

  // Stays valid when the unique_ptr moves into the HttpServer, as the Impl itself does not move.
  Impl* raw = impl.get();
  // Queued before the loop starts: run() returns at once when it has no work.
  asio::co_spawn(impl->ioc, listen(raw), asio::detached);
  impl->thread = std::make_unique<runtime::Task>([raw](std::stop_token st) {
    // If a stop was already requested, the callback fires right here and run() returns without
    // serving.
    std::stop_callback stop(st, [raw] { raw->ioc.stop(); });
    try {
      raw->ioc.run();
    } catch (const std::exception& e) {
      log::write("error", fmt::format("{}: сервер остановлен: {}", raw->name, e.what()));
    }
  });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace tk::net
