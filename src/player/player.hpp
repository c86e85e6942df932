#pragma once
// One libmpv instance playing one stream, drawn through libmpv's software renderer into a
// buffer the caller owns. Nothing here waits for the network or for a frame.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

struct mpv_handle;
struct mpv_render_context;

namespace tk::player {

struct EndReason {
  enum Kind { Eof, Stop, Quit, Error, Other };
  Kind kind = Other;
  std::string error;  // libmpv's error text, for Error only
};

struct PlayerEvent {
  struct Log {
    std::string prefix, level, text;
  };
  struct FileLoaded {};
  struct PlaybackRestart {};
  struct EndFile {
    EndReason reason;
  };
  std::variant<Log, FileLoaded, PlaybackRestart, EndFile> v;
};

// Whose file events are wanted: nothing, one playlist entry, or every entry (when loadfile
// gave no entry id back).
struct Expected {
  enum Kind { None, Entry, Any };
  Kind kind = None;
  int64_t entry = 0;
  bool operator==(const Expected&) const = default;
};

// The file-event tests of poll_events. End events carry their own entry id; loaded and
// restart events carry none and are matched against the last started entry.
bool end_file_wanted(const Expected& expected, int64_t event_entry);
bool started_file_wanted(const Expected& expected, std::optional<int64_t> started_entry);

// The options every instance is created with, in the order they are set.
struct Option {
  const char* name;
  const char* value;
};
extern const std::vector<Option> OPTIONS;
// Options a libmpv build may lack: "not found" for these is skipped.
bool skippable_option(std::string_view name);
// Sets OPTIONS in order through set (name, value) → libmpv status.
Status apply_options(const std::function<int(const char*, const char*)>& set);

// The loadfile command for url. with_index: libmpv's loadfile takes an insertion index
// before the per-file options (libmpv 0.35 has no index argument). ca_file, for an https
// URL, is the trust store its certificate is verified against.
std::vector<std::string> load_args(std::string_view url, bool with_index, std::string_view ca_file = {});

// A negative libmpv status as "mpv: {context}: {libmpv's text}".
Status check(int status, std::string_view context);
// The command's arguments as C strings; an argument holding a NUL byte is refused.
Result<std::vector<std::string>> c_args(const std::vector<std::string>& args);
// The NULL-terminated pointer array mpv_command takes; valid while args lives.
std::vector<const char*> arg_pointers(const std::vector<std::string>& args);

// libmpv's callback for wake-ups and render updates; user data is the boxed wake closure.
void wake_trampoline(void* user_data);

class Player {
 public:
  // wake must be callable from any thread and return at once; it must not call into libmpv.
  static Result<Player> create(std::function<void()> wake);

  Player(Player&& other) noexcept;
  Player& operator=(Player&& other) noexcept;
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  ~Player();

  // Opens url in place of whatever plays.
  Status load(std::string_view url);
  Status stop();
  // Frames shown as soon as decoded (yes) or at their timestamps (no).
  Status set_untimed(bool untimed);
  Status set_muted(bool muted);
  // Draws the newest frame into buffer ("bgr0": each word 0x00RRGGBB). False, buffer
  // untouched, when libmpv has no new frame. buffer must hold width × height words.
  Result<bool> render(uint32_t width, uint32_t height, std::span<uint32_t> buffer);
  // A property read as a number; none when libmpv has no value for it (yet).
  std::optional<double> double_property(const char* name);
  // Drains libmpv's queue without waiting; file events of earlier loads are dropped.
  std::vector<PlayerEvent> poll_events();
  // Runs a command; the playlist entry id of its reply, when it carries one.
  Result<std::optional<int64_t>> command_entry(const std::vector<std::string>& args);

  std::optional<int64_t> started_entry() const { return started_entry_; }
  Expected expected_entry() const { return expected_entry_; }

 private:
  Player() = default;
  void release();

  std::optional<int64_t> started_entry_;
  Expected expected_entry_;
  bool loadfile_index_ = true;
  // Boxed so that its address, given to libmpv as user data, survives moves.
  std::unique_ptr<std::function<void()>> wake_;
  mpv_handle* handle_ = nullptr;
  mpv_render_context* render_context_ = nullptr;
};

}  // namespace tk::player
