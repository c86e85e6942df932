#pragma once
// A stand-in for the server's live-stream endpoint on loopback: answers every GET with a
// status and then either a live ffmpeg stream (fragmented MP4, paced in real time) or fixed
// bytes, and records what it was asked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "mp4_build.hpp"

extern char** environ;

namespace mp4test {

// Polls `done` every 20 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// ffmpeg writing a live fragmented-MP4 stream to a pipe.
class LiveFfmpeg {
 public:
  explicit LiveFfmpeg(std::string_view video) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // ffmpeg must not hold the test's sockets open (the relay's among them).
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::string cmd = fmt::format("exec ffmpeg -hide_banner -loglevel error -nostdin {} pipe:1",
                                  ffmpeg_stream_args(video, 120, true));
    const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawnp(&pid_, "sh", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
  }
  ~LiveFfmpeg() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int fd() const { return fd_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

struct SourceBehaviour {
  int status = 200;
  std::string video = kH264;        // ffmpeg encoder options of the live stream
  std::optional<Bytes> body;        // fixed bytes instead of ffmpeg; the connection then stays open
  bool close_after_body = false;    // close once the fixed bytes are sent
  bool send_head = true;            // false: read the request and answer nothing
  // With fixed bytes: sent as a live camera sends them, the init at once and then one
  // fragment every `pace`; after `hold_after` fragments (0: never) nothing more until release().
  std::chrono::milliseconds pace{0};
  std::size_t hold_after = 0;
};

class StreamSource {
 public:
  struct Request {
    std::string line;           // "GET /path HTTP/1.1"
    std::string authorization;  // the header's value
  };
  using Behaviour = SourceBehaviour;

  explicit StreamSource(Behaviour b = {}) : behaviour_(std::move(b)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~StreamSource() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    {
      std::lock_guard lk(m_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (auto& t : sessions_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::vector<Request> requests() {
    std::lock_guard lk(m_);
    return requests_;
  }
  int connections() {
    std::lock_guard lk(m_);
    return static_cast<int>(requests_.size());
  }
  int closed() const { return closed_; }
  // Ends every open connection, as a server that goes away does; later ones are served again.
  void drop() {
    std::lock_guard lk(m_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  // Lets a paced body go on past its hold.
  void release() { released_ = true; }
  // Fragments of a paced body sent so far, over all connections.
  std::size_t fragments_sent() const { return fragments_sent_; }
  // When the latest response head went out.
  std::chrono::steady_clock::time_point answered_at() {
    std::lock_guard lk(m_);
    return answered_at_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lk(m_);
      if (stopping_) {
        close(fd);
        return;
      }
      open_.push_back(fd);
      sessions_.emplace_back([this, fd] { serve(fd); });
    }
  }

  bool send_all(int fd, const void* data, std::size_t n) {
    auto p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  void serve(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    Request req{head.substr(0, head.find("\r\n")), {}};
    auto at = head.find("\r\nAuthorization: ");
    if (at != std::string::npos) {
      auto from = at + 17;
      req.authorization = head.substr(from, head.find("\r\n", from) - from);
    }
    {
      std::lock_guard lk(m_);
      requests_.push_back(req);
    }
    run(fd);
    {
      std::lock_guard lk(m_);
      std::erase(open_, fd);
    }
    close(fd);
    ++closed_;
  }

  // Holds the connection open until the client or the destructor ends it.
  void wait_for_close(int fd) {
    char c;
    while (!stopping_ && recv(fd, &c, 1, 0) > 0) {
    }
  }

  // Box by box (32-bit sizes, as ffmpeg writes them), waiting `pace` after each mdat.
  bool send_paced(int fd, const Bytes& body) {
    std::size_t at = 0;
    while (body.size() - at >= 8 && !stopping_) {
      std::size_t size = (std::size_t{body[at]} << 24) | (std::size_t{body[at + 1]} << 16) |
                         (std::size_t{body[at + 2]} << 8) | body[at + 3];
      if (size < 8 || size > body.size() - at) size = body.size() - at;
      if (!send_all(fd, body.data() + at, size)) return false;
      bool mdat = std::memcmp(body.data() + at + 4, "mdat", 4) == 0;
      at += size;
      if (!mdat) continue;
      if (++fragments_sent_ == behaviour_.hold_after)
        while (!released_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(behaviour_.pace);
    }
    return true;
  }

  void run(int fd) {
    const auto& b = behaviour_;
    if (!b.send_head) {
      wait_for_close(fd);
      return;
    }
    std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Type: video/mp4\r\nConnection: close\r\n{}\r\n",
                                   b.status, b.status == 200 ? "" : "Content-Length: 0\r\n");
    bool sent = send_all(fd, head.data(), head.size());
    {
      std::lock_guard lk(m_);
      answered_at_ = std::chrono::steady_clock::now();
    }
    if (!sent || b.status != 200) return;
    if (b.body && b.pace.count() > 0) {
      if (!send_paced(fd, *b.body) || b.close_after_body) return;
      wait_for_close(fd);
      return;
    }
    if (b.body) {
      if (!send_all(fd, b.body->data(), b.body->size()) || b.close_after_body) return;
      wait_for_close(fd);
      return;
    }
    LiveFfmpeg ff(b.video);
    char buf[16384];
    for (;;) {
      if (stopping_) return;
      ssize_t n = read(ff.fd(), buf, sizeof buf);
      if (n <= 0 || !send_all(fd, buf, static_cast<std::size_t>(n))) return;
    }
  }

  Behaviour behaviour_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> sessions_;
  std::vector<int> open_;
  std::vector<Request> requests_;
  std::chrono::steady_clock::time_point answered_at_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_{0};
  std::atomic<bool> released_{false};
  std::atomic<std::size_t> fragments_sent_{0};
};

// The source as the server the program is configured with.
inline tk::config::ServerConfig source_server(const StreamSource& src) {
  tk::config::ServerConfig s;
  s.host = "127.0.0.1";
  s.port = src.port();
  s.login = "admin";
  s.password = "secret";
  return s;
}

}  // namespace mp4test
