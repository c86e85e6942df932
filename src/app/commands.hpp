#pragma once
// The command dispatcher: the 30 commands the pages may call, their arguments, where each runs,
// and the settings and camera commands.
//
// Every command has its row in command_table() (commands.cpp) with its argument list, where it
// runs and its handler, e.g.
//   {"preview_opacity", {Arg::Opacity}, Runs::Main,
//    [](AppState& s, const Args& a) { return done(preview_opacity(s, a.opacity)); }},
// The arguments named in the row are read and checked before the handler runs, so the handler
// reads its fields of Args without further checks. Asynchronous rows (Runs::Runtime) run on a
// runtime worker and may block there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bootstrap.hpp"
#include "state/state.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "shell/shell.hpp"

namespace tk {

// The argument keys of the pages' commands.
enum class Arg {
  Camera,     // "camera": a number that fits an unsigned 32-bit integer
  Stream,     // "stream": a string
  Server,     // "server": the server part of the settings
  Next,       // "next": whole settings
  Connected,  // "connected": a boolean
  Enabled,    // "enabled": a boolean
  Hovered,    // "hovered": a boolean
  Muted,      // "muted": a boolean
  Immediate,  // "immediate": a boolean, null or absent
  Opacity,    // "opacity": a number that fits an unsigned 8-bit integer
  Level,      // "level": a string
  Message,    // "message": a string
  Sha256,     // "sha256": a string, a certificate's fingerprint
};

// A command's arguments once read; only the fields of the command's row are filled in.
struct Args {
  std::uint32_t camera = 0;
  std::string stream;
  config::ServerConfig server;
  config::Config next;
  bool connected = false;
  bool enabled = false;
  bool hovered = false;
  bool muted = false;
  std::optional<bool> immediate;
  std::uint8_t opacity = 0;
  std::string level;
  std::string message;
  std::string sha256;
};

enum class Runs { Main, Runtime };

// A handler's answer: the JSON result (null for none) or the error text the page shows.
using Answer = Result<nlohmann::ordered_json>;
using Handler = Answer (*)(AppState& state, const Args& args);

struct CommandSpec {
  std::string_view name;
  std::vector<Arg> args;
  Runs runs;
  Handler handler;
};

const std::vector<CommandSpec>& command_table();
// The row of exactly this name (bytes compared, case included), or nullptr.
const CommandSpec* find_command(std::string_view name);
// Reads the row's arguments; a missing key or a wrong type is refused with an English text.
Result<Args> read_args(const CommandSpec& spec, const nlohmann::json& args);

// Answers a call: synchronous commands before returning, asynchronous ones later from a
// runtime worker; a name outside the table gets "Command NAME not found".
void answer_command(AppState& state, shell::Command call, shell::Reply reply);
// The shell's command handler (main thread): answer_command on the program's AppState.
void dispatch_command(shell::Command call, shell::Reply reply);

// Answer helpers for handlers.
Answer done(const Status& status);  // null, or the error
Answer boot_answer(const Result<Bootstrap>& boot);
Answer plain(const Result<nlohmann::json>& value);  // a handler's unordered JSON value

// The settings and camera commands.
Result<Bootstrap> load_config(AppState& state);
// Saves the page's settings, keeping the live window bounds and settings window position.
Result<Bootstrap> save_config(AppState& state, config::Config next);
Status set_camera(AppState& state, std::uint32_t camera);
// Like set_camera, but the camera reaches the file only with the next save of any kind.
Status advance_camera(AppState& state, std::uint32_t camera);
// Blocks on the local servers' slots: call it on a runtime worker.
Status set_connected(AppState& state, bool connected);
void quit_app(AppState& state);

// Saves a copy of the live settings; a failure is only logged.
void persist_config(AppState& state);
void persist_config();  // on the program's AppState
// Logs a failed "config-updated" and gives the text the page shows.
std::string notify_failed(std::string_view emit_error);
// Sends "config-updated" with the record to all windows.
Status emit_config_updated(const Bootstrap& boot);

}  // namespace tk
