#include "log/log.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace tk::log {

std::atomic<bool> ENABLED{false};
std::mutex LOCK;

// Placeholder until the log module lands: standard error only, no masking.
std::string mask_secrets(std::string_view text) { return std::string(text); }

void write(std::string_view level, std::string_view message) {
  std::string line = fmt::format("[{}] {}\n", level, mask_secrets(message));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tk::log
