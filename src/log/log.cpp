#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "config/config.hpp"
#include "core/unicode.hpp"

namespace tk::log {

std::atomic<bool> ENABLED{false};
std::mutex LOCK;

namespace {

// The run's own secrets (mask_also), few and short; a leaf lock.
std::mutex g_also_lock;
std::vector<std::string> g_also;

namespace fs = std::filesystem;

constexpr std::string_view kMask = "…";
constexpr std::uintmax_t kRotateAt = 1048576;

// Writes all of `data` to `fd`; a pipe or terminal takes an entry of this size in one call, so
// entries of different threads do not mix. Errors are dropped: logging never fails.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// First position at or after `from` that holds one of `stops` or a White_Space character.
std::size_t find_end(std::string_view s, std::size_t from, std::string_view stops) {
  std::size_t i = from;
  while (i < s.size() && stops.find(s[i]) == std::string_view::npos && text::space_at(s, i) == 0) ++i;
  return i;
}

void mask_user_info(std::string& s) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = s.find("://", pos);
    if (sep == std::string::npos) return;
    std::size_t start = sep + 3;
    std::size_t end = find_end(s, start, "/?#");
    std::size_t at = std::string_view(s).substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) {
      pos = end;
      continue;
    }
    s.replace(start, at, kMask);
    pos = start + kMask.size();
  }
}

void mask_value_of(std::string& s, std::string_view key) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t k = s.find(key, pos);
    if (k == std::string::npos) return;
    std::size_t start = k + key.size();
    std::size_t end = find_end(s, start, "&");
    s.replace(start, end - start, kMask);
    pos = start + kMask.size();
  }
}

void mask_run_secrets(std::string& s) {
  std::lock_guard guard(g_also_lock);
  for (const auto& secret : g_also) {
    for (std::size_t k = s.find(secret); k != std::string::npos; k = s.find(secret, k + kMask.size()))
      s.replace(k, secret.size(), kMask);
  }
}

// Local time as "2024-05-01 13:45:07.123" (milliseconds truncated).
std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}", fmt::localtime(t), ms);
}

void append_to_file(std::string_view entry) {
  std::lock_guard guard(LOCK);
  fs::path path = config::config_path();
  path.replace_filename("tivra-kelm.log");
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size >= kRotateAt) {
    fs::path old = path;
    old.replace_filename("tivra-kelm.log.old");
    fs::rename(path, old, ec);  // on failure the entry goes into the large file
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, entry);
  ::close(fd);
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string s(text);
  mask_user_info(s);
  mask_value_of(s, "authorization=");
  mask_value_of(s, "session=");
  mask_run_secrets(s);
  return s;
}

void mask_also(std::string text) {
  if (text.empty()) return;
  std::lock_guard guard(g_also_lock);
  g_also.push_back(std::move(text));
}

void write(std::string_view level, std::string_view message) {
  try {
    std::string masked = mask_secrets(message);
    write_all(STDERR_FILENO, fmt::format("[{}] {}\n", level, masked));
    if (!ENABLED.load(std::memory_order_relaxed)) return;
    append_to_file(fmt::format("{} [{}] {}\n", timestamp(), level, masked));
  } catch (...) {
    // Out of memory or a broken clock: the entry is lost, the caller goes on.
  }
}

}  // namespace tk::log
