#pragma once
// The program log: standard error always, the log file beside the settings while enabled.
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace tk::log {

// The log file is written while this is set (from the settings key "logging").
extern std::atomic<bool> ENABLED;
// Serialises the file part of write(); nothing outside this module takes it.
extern std::mutex LOCK;

// Never fails; any thread.
void write(std::string_view level, std::string_view message);
inline void info(std::string_view m) { write("info", m); }
inline void error(std::string_view m) { write("error", m); }

// Replaces URL user information, the values of "authorization=" and "session=", and every
// text given to mask_also with "…".
std::string mask_secrets(std::string_view text);
// From now on every entry has this text masked wherever it stands (a secret of the run).
void mask_also(std::string text);

}  // namespace tk::log
