/*
 * Takes each connection through accept, head, body, handler and reply as a chain of asynchronous
 * steps, all on one background thread that runs the io_context. The handler runs on that thread as
 * well, so state it shares with the test body needs its own synchronisation. A request is logged
 * under the mutex before its handler is called, and the test thread reads copies of that log. One
 * connection carries one request, after which it is half-closed and drained or parked open.
 * SilentListener shares none of this: it never accepts and only polls its listening socket.
 */
#pragma once
// A scripted HTTP server on 127.0.0.1 for client tests: records every request as it came
// in (raw head included) and answers each with the bytes a handler chooses.
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>

namespace tk::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and header lines, exactly as received
  std::string body;

  // The value of the first header with this name (any casing), if any.
  std::optional<std::string> header(std::string_view name) const {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t start = pos + 2;
      // The head is stored without its closing blank line, so the last header has no CRLF after it
      // and runs to the end of the string.
      size_t end = head.find("\r\n", start);
      std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
      size_t colon = line.find(':');
      // The length check comes first: it keeps strncasecmp inside both views, and lets "Range"
      // match only a line whose colon is at index 5.
      if (colon != std::string_view::npos && colon == name.size() &&
          strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      pos = end;
    }
    return std::nullopt;
  }
  // Header names in the order sent.
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t start = pos + 2;
      size_t end = head.find("\r\n", start);
      std::string line = head.substr(start, (end == std::string::npos ? head.size() : end) - start);
      if (line.empty()) break;
      names.push_back(line.substr(0, line.find(':')));
      pos = end;
    }
    return names;
  }
};

struct Scripted {
  std::string bytes;                     // written once the request is in
  std::chrono::milliseconds delay{0};    // wait before writing
  bool hang_after = false;               // then stay silent with the connection open
  // Further pieces, each written after its own pause (a body that arrives in chunks).
  std::vector<std::pair<std::chrono::milliseconds, std::string>> then;

  static Scripted reply(int status, std::string body, std::vector<std::string> headers = {}) {
    std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", status, body.size());
    for (auto& h : headers) out += h + "\r\n";
    return {out + "\r\n" + body};
  }
  static Scripted silent() { return {{}, {}, true}; }
};

class LoopbackHttp {
 public:
  using Handler = std::function<Scripted(const SeenRequest&)>;

  // Port 0 lets the system pick a free port. accept() must come before the thread starts, since
  // run() returns at once when no work is pending.
  explicit LoopbackHttp(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping abandons pending timers and reads, so a long delay does not hold up the test. The
  // join must finish before the members that the handlers use are destroyed.
  ~LoopbackHttp() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port()); }

  std::vector<SeenRequest> requests() {
    std::lock_guard lk(m_);
    return seen_;
  }
  // Waits (generously) until n requests have come in.
  bool wait_for_requests(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    // Requests are counted as they are logged, so true does not mean they have been answered. A
    // zero limit gives false without a look at the log.
    while (std::chrono::steady_clock::now() < until) {
      if (requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  // Kept alive by the shared_ptr in each pending handler, because the buffers must outlive the
  // asynchronous calls that use them.
  struct Conn {
    tcp::socket socket;
    boost::asio::streambuf buf;
    boost::asio::steady_timer timer;
    SeenRequest req;
    std::string out;
    explicit Conn(boost::asio::io_context& io) : socket(io), timer(io) {}
  };

  void accept() {
    auto conn = std::make_shared<Conn>(io_);
    acceptor_.async_accept(conn->socket, [this, conn](boost::system::error_code ec) {
      if (ec) return;
      read_head(conn);
      accept();
    });
  }

  void read_head(std::shared_ptr<Conn> c) {
    boost::asio::async_read_until(c->socket, c->buf, "\r\n\r\n", [this, c](boost::system::error_code ec, size_t n) {
      if (ec) return;
      // The read may go past the blank line, so everything is copied before consume and the
      // surplus becomes the start of the body. For "GET /a HTTP/1.1", "Host: x" and the blank
      // line, n is 28 and the head keeps 24 characters.
      std::string all(boost::asio::buffers_begin(c->buf.data()), boost::asio::buffers_end(c->buf.data()));
      c->buf.consume(n);
      c->req.head = all.substr(0, n - 4);
      std::string rest = all.substr(n);
      std::string line = c->req.head.substr(0, c->req.head.find("\r\n"));
      c->req.method = line.substr(0, line.find(' '));
      size_t t = line.find(' ') + 1;
      c->req.target = line.substr(t, line.rfind(' ') - t);
      size_t length = 0;
      if (auto cl = c->req.header("Content-Length")) length = std::stoul(*cl);
      read_body(c, std::move(rest), length);
    });
  }

  void read_body(std::shared_ptr<Conn> c, std::string have, size_t length) {
    if (have.size() >= length) {
      c->req.body = have.substr(0, length);
      answer(c);
      return;
    }
    // async_read succeeds only when the whole chunk is full: with length 10 and 4 bytes at hand it
    // waits for 6, and the next call answers. A request whose client closes early is never logged.
    auto chunk = std::make_shared<std::vector<char>>(length - have.size());
    boost::asio::async_read(c->socket, boost::asio::buffer(*chunk),
                            [this, c, chunk, have](boost::system::error_code ec, size_t) {
                              if (ec) return;
                              read_body(c, have + std::string(chunk->begin(), chunk->end()), have.size() + chunk->size());
                            });
  }

  void answer(std::shared_ptr<Conn> c) {
    {
      // The lock ends before the handler runs, so a handler may call requests() without deadlock.
      std::lock_guard lk(m_);
      seen_.push_back(c->req);
    }
    Scripted s;
    try {
      s = handler_(c->req);
    } catch (const std::exception& e) {
      // An exception leaving the io thread would end the process, so it becomes a test failure and
      // a 599 reply.
      ADD_FAILURE() << "test server handler threw: " << e.what() << " for " << c->req.head;
      s = Scripted::reply(599, "");
    }
    s.then.insert(s.then.begin(), {s.delay, std::move(s.bytes)});
    write_pieces(c, std::make_shared<Scripted>(std::move(s)), 0);
  }

  void write_pieces(std::shared_ptr<Conn> c, std::shared_ptr<Scripted> s, size_t i) {
    c->out = std::move(s->then[i].second);
    c->timer.expires_after(s->then[i].first);
    c->timer.async_wait([this, c, s, i](boost::system::error_code ec) {
      if (ec) return;
      boost::asio::async_write(c->socket, boost::asio::buffer(c->out), [this, c, s, i](boost::system::error_code ec, size_t) {
        if (!ec && i + 1 < s->then.size()) {
          write_pieces(c, s, i + 1);
          return;
        }
        if (s->hang_after) {
          std::lock_guard lk(m_);
          parked_.push_back(c);  // kept open until the server goes
          return;
        }
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        // Drain until the client closes, so the reply is not cut by a reset.
        auto sink = std::make_shared<std::array<char, 512>>();
        drain(c, sink);
      });
    });
  }

  void drain(std::shared_ptr<Conn> c, std::shared_ptr<std::array<char, 512>> sink) {
    // Ends at the client's close or an error; the last reference to the connection then goes, and
    // the socket closes.
    c->socket.async_read_some(boost::asio::buffer(*sink), [this, c, sink](boost::system::error_code ec, size_t) {
      if (!ec) drain(c, sink);
    });
  }

  Handler handler_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex m_;
  std::vector<SeenRequest> seen_;
  std::vector<std::shared_ptr<Conn>> parked_;
};

// A loopback port that only listens and never answers: a client that connects there shows
// as a connection waiting in its backlog.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool reached() {
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    // A zero timeout makes this a snapshot. The kernel finishes handshakes on its own, so the
    // socket turns readable without an accept.
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace tk::testing
