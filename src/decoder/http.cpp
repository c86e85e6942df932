#include "decoder/http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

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

#include "decoder/decoder.hpp"
#include "log/log.hpp"

namespace tk::decoder {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTextType = "text/plain; charset=utf-8";
// How often an idle streamed body looks whether its client is still there.
constexpr runtime::milliseconds kAliveCheck{1000};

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

bool allowed_host(std::string_view host, std::uint16_t port) {
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port)) return false;
  auto name = host.substr(0, colon);
  return name == "127.0.0.1" || same_ascii_nocase(name, "localhost");
}

Reply text(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.text = std::move(body);
  return r;
}

std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Hands every message the receiver gets to `send` until it fails, the broadcast closes or
// the server stops. A listener that fell behind goes on from the oldest message still held.
template <typename Send>
void pump(runtime::Broadcast<Bytes>::Receiver& rx, BodyWriter& out, std::stop_token st, Send send) {
  for (;;) {
    auto got = rx.recv(st, kAliveCheck);
    if (auto* item = std::get_if<std::shared_ptr<const Bytes>>(&got)) {
      if (!send(**item)) return;
    } else if (std::holds_alternative<runtime::Broadcast<Bytes>::Closed>(got)) {
      return;
    } else if (std::holds_alternative<runtime::Broadcast<Bytes>::TimedOut>(got)) {
      if (st.stop_requested() || !out.alive()) return;
    }
  }
}

// A streamed body written straight to the connection's socket, which it owns.
class SocketWriter : public BodyWriter {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}
  ~SocketWriter() override { ::close(fd_); }

  bool write(std::initializer_list<std::string_view> pieces) override {
    std::vector<iovec> iov;
    for (auto p : pieces)
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    std::size_t at = 0;
    while (at < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + at;
      msg.msg_iovlen = iov.size() - at;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto left = static_cast<std::size_t>(n);
      while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
      if (at < iov.size()) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
        iov[at].iov_len -= left;
      }
    }
    return true;
  }

  bool alive() override {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }

 private:
  int fd_;
};

}  // namespace

Reply serve_mjpeg(Frames& frames, runtime::milliseconds pacing) {
  Reply r;
  r.content_type = fmt::format("multipart/x-mixed-replace; boundary={}", kBoundary);
  r.no_store = true;
  r.stream = [rx = frames.subscribe(), pacing](BodyWriter& out, std::stop_token st) mutable {
    pump(rx, out, st, [&](const Bytes& jpeg) {
      if (!runtime::sleep_for(st, pacing)) return false;
      return out.write({mjpeg_part_head(jpeg.size()), view(jpeg), "\r\n"});
    });
  };
  return r;
}

Reply serve_mp3(Audio& audio) {
  auto rx = audio.subscribe();
  if (!rx) return text(503, "звук не настроен");
  Reply r;
  r.content_type = "audio/mpeg";
  r.no_store = true;
  r.stream = [rx = std::move(*rx)](BodyWriter& out, std::stop_token st) mutable {
    pump(rx, out, st, [&](const Bytes& sound) { return out.write({view(sound)}); });
  };
  return r;
}

Reply answer(Output& output, Audio& audio, runtime::milliseconds pacing, std::uint16_t port,
             std::string_view method, std::string_view target, std::string_view host, std::size_t host_count) {
  if (host_count != 1 || !allowed_host(host, port)) return text(403, "запрос не с локального адреса");
  auto path = target.substr(0, target.find_first_of("?#"));
  if (path != "/decoded.mjpeg" && path != "/decoded.mp3") return text(404, "");
  if (method != "GET") return text(405, "");
  if (path == "/decoded.mjpeg") return serve_mjpeg(output.frames(), pacing);
  return serve_mp3(audio);
}

struct HttpServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::shared_ptr<Output> output;
  std::shared_ptr<Audio> audio;
  runtime::milliseconds pacing{};
  std::stop_source streams;  // ends every streamed body when the server goes
  std::unique_ptr<runtime::Task> thread;
};

namespace {

asio::awaitable<void> session(tcp::socket socket, HttpServer::Impl* s) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // An idle keep-alive connection is closed after a minute.
    stream.expires_after(std::chrono::seconds(60));
    http::request<http::empty_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, kTuple);
    if (rec) break;
    auto host = req[http::field::host];
    Reply r = answer(*s->output, *s->audio, s->pacing, s->port, std::string_view(req.method_string()),
                     std::string_view(req.target()), std::string_view(host.data(), host.size()),
                     req.count(http::field::host));
    stream.expires_never();
    if (r.stream) {
      // The head, then the body on a thread of its own until the client or the server goes.
      std::string head = fmt::format(
          "HTTP/1.1 {} OK\r\nContent-Type: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n", r.status,
          r.content_type);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
      if (wec) break;
      beast::error_code ec;
      int fd = stream.release_socket().release(ec);
      if (ec) co_return;
      try {
        std::thread([fd, body = std::move(r.stream), st = s->streams.get_token()] {
          SocketWriter out(fd);
          body(out, st);
        }).detach();
      } catch (const std::exception&) {
        ::close(fd);
      }
      co_return;
    }
    bool keep = req.keep_alive();
    http::response<http::string_body> res;
    res.result(r.status);
    res.version(req.version());
    res.set(http::field::content_type, r.content_type.empty() ? kTextType : r.content_type);
    if (r.no_store) res.set(http::field::cache_control, "no-store");
    res.keep_alive(keep);
    res.body() = std::move(r.text);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> listen(HttpServer::Impl* s) {
  for (;;) {
    auto [ec, socket] = co_await s->acceptor.async_accept(kTuple);
    if (ec) {
      if (ec != asio::error::operation_aborted)
        log::write("error", fmt::format("декодер: сервер остановлен: {}", ec.message()));
      co_return;
    }
    asio::co_spawn(s->acceptor.get_executor(), session(std::move(socket), s), asio::detached);
  }
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  impl_->streams.request_stop();
  // Stops the loop at once; open sessions go with the io_context.
  impl_->thread.reset();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

Result<std::unique_ptr<HttpServer>> HttpServer::start(std::shared_ptr<Output> output, std::shared_ptr<Audio> audio,
                                                      runtime::milliseconds pacing) {
  auto impl = std::make_unique<Impl>();
  impl->output = std::move(output);
  impl->audio = std::move(audio);
  impl->pacing = pacing;
  beast::error_code ec;
  tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(where.protocol(), ec);
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(fmt::format("Не удалось открыть локальный порт: {}", ec.message()));
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return err(fmt::format("Не удалось узнать порт: {}", ec.message()));
  impl->port = local.port();

  Impl* raw = impl.get();
  asio::co_spawn(impl->ioc, listen(raw), asio::detached);
  impl->thread = std::make_unique<runtime::Task>([raw](std::stop_token st) {
    std::stop_callback stop(st, [raw] { raw->ioc.stop(); });
    try {
      raw->ioc.run();
    } catch (const std::exception& e) {
      log::write("error", fmt::format("декодер: сервер остановлен: {}", e.what()));
    }
  });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace tk::decoder
