#include "relay/http.hpp"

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

namespace tk::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTextType = "text/plain; charset=utf-8";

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

Reply media(const char* type, SharedBytes bytes) {
  Reply r;
  r.content_type = type;
  r.no_store = true;
  r.bytes = std::move(bytes);
  return r;
}

}  // namespace

Reply answer(Guarded<RelayState>& state, std::uint16_t port, std::string_view method,
             std::string_view target, std::string_view host, std::size_t host_count) {
  if (host_count != 1 || !allowed_host(host, port)) return text(403, "запрос не с локального адреса");
  auto path = target.substr(0, target.find_first_of("?#"));
  bool seg = path.starts_with("/seg/") && path.size() > 5 && path.find('/', 5) == std::string_view::npos;
  if (path != "/live.m3u8" && path != "/init.mp4" && !seg) return text(404, "");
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
  auto seq = parse_segment_name(path.substr(5));
  if (!seq) return text(400, "неизвестный сегмент");
  auto bytes = state.with([&](RelayState& s) -> SharedBytes {
    for (const auto& g : s.segments)
      if (g.seq == *seq) return g.data;
    return nullptr;
  });
  if (!bytes) return text(500, bytes.error());
  if (!*bytes) return text(404, "сегмент уже выпал из окна");
  return media("video/mp4", std::move(*bytes));
}

namespace {

template <typename Body>
void fill_head(http::response<Body>& res, const Reply& r, unsigned version, bool keep_alive) {
  res.result(r.status);
  res.version(version);
  res.set(http::field::content_type, r.content_type.empty() ? kTextType : r.content_type);
  if (r.no_store) res.set(http::field::cache_control, "no-store");
  res.keep_alive(keep_alive);
}

asio::awaitable<void> session(tcp::socket socket, SharedState state, std::uint16_t port) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // An idle keep-alive connection is closed after a minute.
    stream.expires_after(std::chrono::seconds(60));
    http::request<http::empty_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, kTuple);
    if (rec) break;
    auto host = req[http::field::host];
    std::size_t host_count = req.count(http::field::host);
    Reply r = answer(*state, port, std::string_view(req.method_string()), std::string_view(req.target()),
                     std::string_view(host.data(), host.size()), host_count);
    bool keep = req.keep_alive();
    std::string_view body = r.bytes ? std::string_view(reinterpret_cast<const char*>(r.bytes->data()), r.bytes->size())
                                    : std::string_view(r.text);
    // A reader that stops taking bytes is dropped after a minute as well.
    stream.expires_after(std::chrono::seconds(60));
    beast::error_code wec;
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> res;
      fill_head(res, r, req.version(), keep);
      res.content_length(body.size());
      auto [ec, n] = co_await http::async_write(stream, res, kTuple);
      wec = ec;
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

asio::awaitable<void> listen(tcp::acceptor& acceptor, SharedState state, std::uint16_t port) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec != asio::error::operation_aborted)
        log::write("error", fmt::format("ретранслятор: сервер остановлен: {}", ec.message()));
      co_return;
    }
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), state, port), asio::detached);
  }
}

}  // namespace

struct HttpServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::unique_ptr<runtime::Task> thread;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  // Stops the loop at once; open sessions go with the io_context.
  impl_->thread.reset();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

Result<std::unique_ptr<HttpServer>> HttpServer::start(SharedState state) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(where.protocol(), ec);
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(fmt::format("Не удалось открыть локальный порт: {}", ec.message()));
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return err(fmt::format("Не удалось узнать порт: {}", ec.message()));
  impl->port = local.port();

  asio::co_spawn(impl->ioc, listen(impl->acceptor, std::move(state), impl->port), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::make_unique<runtime::Task>([raw](std::stop_token st) {
    std::stop_callback stop(st, [raw] { raw->ioc.stop(); });
    try {
      raw->ioc.run();
    } catch (const std::exception& e) {
      log::write("error", fmt::format("ретранслятор: сервер остановлен: {}", e.what()));
    }
  });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace tk::relay
