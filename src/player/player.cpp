/*
 * Drives one libmpv core through its C API and turns its failures into errors whose text begins
 * with "mpv: ". create sets options, initializes the core and attaches the software render
 * context; both libmpv callbacks end in the same boxed closure. load sends loadfile and keeps in
 * expected_entry_ whose file events count, stop clears that, and poll_events notes the started
 * entry and filters file events against both. render works apart from the event queue. The members
 * are read and written without a lock, so calls on one Player must not overlap.
 */
#include "player/player.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <glib.h>
#include <mpv/client.h>
#include <mpv/render.h>

#include "api/trust.hpp"
#include "log/log.hpp"

namespace tk::player {

namespace {

// libmpv's C text as UTF-8, invalid sequences replaced.
std::string text_of(const char* s) {
  if (s == nullptr) return {};
  gchar* valid = g_utf8_make_valid(s, -1);
  std::string out(valid);
  // GLib allocates a new string even for valid input, so it is freed once std::string has its
  // copy.
  g_free(valid);
  return out;
}

std::string trimmed(std::string s) {
  constexpr const char* blanks = " \t\n\r\v\f";
  auto b = s.find_first_not_of(blanks);
  // Blank-only text ends here, which keeps npos out of the length below. For " a b\n", b is 1 and
  // e is 3, so 3 characters remain: "a b".
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// The argument quoted, with quotes, backslashes and control characters escaped.
std::string quoted_arg(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up pass the control test unchanged; as negative chars
  // they would count as below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Only the error reason carries a text, since e.error has a meaning only there; reasons without a
// case here, a redirect for one, become Other.
EndReason end_reason(const mpv_event_end_file& e) {
  switch (e.reason) {
    case MPV_END_FILE_REASON_EOF: return {EndReason::Eof, {}};
    case MPV_END_FILE_REASON_STOP: return {EndReason::Stop, {}};
    case MPV_END_FILE_REASON_QUIT: return {EndReason::Quit, {}};
    case MPV_END_FILE_REASON_ERROR: return {EndReason::Error, text_of(mpv_error_string(e.error))};
    default: return {EndReason::Other, {}};
  }
}

// Whether libmpv's loadfile takes an insertion index before the per-file options; newer
// libmpv has it, 0.35 does not and refuses the index as malformed options.
bool loadfile_takes_index(mpv_handle* h) {
  mpv_node list;
  // A failed query leaves no node to free and falls back to the form with an index.
  if (mpv_get_property(h, "command-list", MPV_FORMAT_NODE, &list) < 0) return true;
  bool found = false, index = false;
  if (list.format == MPV_FORMAT_NODE_ARRAY) {
    for (int i = 0; i < list.u.list->num && !found; ++i) {
      const mpv_node& cmd = list.u.list->values[i];
      if (cmd.format != MPV_FORMAT_NODE_MAP) continue;
      // Both pointers lead into list, so they hold until its contents are freed. The keys are
      // compared by name because the order of a map's pairs is not relied on.
      const mpv_node* name = nullptr;
      const mpv_node* args = nullptr;
      for (int k = 0; k < cmd.u.list->num; ++k) {
        if (std::strcmp(cmd.u.list->keys[k], "name") == 0) name = &cmd.u.list->values[k];
        if (std::strcmp(cmd.u.list->keys[k], "args") == 0) args = &cmd.u.list->values[k];
      }
      if (name == nullptr || name->format != MPV_FORMAT_STRING ||
          std::strcmp(name->u.string, "loadfile") != 0)
        continue;
      found = true;
      // With found already set, a loadfile entry without an argument array ends the search and
      // counts as having no index.
      if (args == nullptr || args->format != MPV_FORMAT_NODE_ARRAY) continue;
      for (int a = 0; a < args->u.list->num; ++a) {
        const mpv_node& arg = args->u.list->values[a];
        if (arg.format != MPV_FORMAT_NODE_MAP) continue;
        for (int k = 0; k < arg.u.list->num; ++k) {
          const mpv_node& v = arg.u.list->values[k];
          if (std::strcmp(arg.u.list->keys[k], "name") == 0 && v.format == MPV_FORMAT_STRING &&
              std::strcmp(v.u.string, "index") == 0)
            index = true;
        }
      }
    }
  }
  mpv_free_node_contents(&list);
  // Without a loadfile entry the answer is the same default as for a failed query.
  return found ? index : true;
}

}  // namespace

// A profile takes effect at the point where it is set, so an entry meant to override it must stand
// below it, as video-sync does.
const std::vector<Option> OPTIONS = {
    {"vo", "libmpv"},
    {"hwdec", "auto-copy"},
    {"profile", "low-latency,sw-fast"},
    {"mute", "yes"},
    {"input-media-keys", "no"},
    {"idle", "yes"},
    {"keep-open", "no"},
    {"terminal", "no"},
    {"audio-client-name", "tivra-kelm"},
    {"load-scripts", "no"},
    {"ytdl", "no"},
    {"osc", "no"},
    {"load-stats-overlay", "no"},
    {"load-auto-profiles", "no"},
    {"load-console", "no"},
    {"load-commands", "no"},
    {"load-context-menu", "no"},
    {"load-positioning", "no"},
    {"load-select", "no"},
    // A live picture is never sought back: the played packets libmpv keeps for that would
    // grow to 50 MiB in each player over a long stretch on one camera.
    {"demuxer-max-back-bytes", "0"},
    // libmpv checks no certificate unless told; the trust store is set at create and per load.
    {"tls-verify", "yes"},
    // A live camera's picture runs on the system clock, never held for the sound: a sound
    // output that lags, drifts or hangs would otherwise slow or freeze it (the low-latency
    // profile's video-sync=audio).
    {"video-sync", "desync"},
};

// Names match exactly. An unknown option outside this list, tls-verify for one, makes create fail
// instead of being passed over.
bool skippable_option(std::string_view name) {
  static constexpr std::string_view names[] = {
      "osc",           "ytdl",          "load-select",      "load-scripts",
      "load-console",  "load-commands", "load-positioning", "load-context-menu",
      "load-stats-overlay", "load-auto-profiles"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

Status apply_options(const std::function<int(const char*, const char*)>& set) {
  for (const auto& o : OPTIONS) {
    int r = set(o.name, o.value);
    // Only "not found" is forgiven: a skippable option that exists but refuses its value still
    // stops the loop with an error.
    if (r == MPV_ERROR_OPTION_NOT_FOUND && skippable_option(o.name)) continue;
    if (auto s = check(r, fmt::format("опция {}", o.name)); !s) return s;
  }
  return {};
}

std::vector<std::string> load_args(std::string_view url, bool with_index, std::string_view ca_file) {
  std::vector<std::string> args = {"loadfile", std::string(url), "replace"};
  if (url.size() >= 7 && url.substr(0, 7) == "rtsp://") {
    // A 10 s network time-out (in microseconds) for the demuxer.
    if (with_index) args.push_back("-1");
    args.push_back(fmt::format("demuxer-lavf-o=timeout={}", 10000000));
  } else if (!ca_file.empty()) {
    // The value in libmpv's "%length%" quoting, so that no comma in the path splits it.
    if (with_index) args.push_back("-1");
    // The length counts bytes, as size() does: /a,b.pem becomes %8%/a,b.pem.
    args.push_back(fmt::format("tls-verify=yes,tls-ca-file=%{}%{}", ca_file.size(), ca_file));
  }
  return args;
}

// After load got entry 4, the end of entry 3, the stream it replaced, is refused. None, the state
// after stop or a failed load, refuses every end.
bool end_file_wanted(const Expected& expected, int64_t event_entry) {
  switch (expected.kind) {
    case Expected::None: return false;
    case Expected::Entry: return event_entry == expected.entry;
    case Expected::Any: return true;
  }
  return false;
}

// With Entry, a file event before any start is refused, as there is no number to compare; Any
// accepts it even then.
bool started_file_wanted(const Expected& expected, std::optional<int64_t> started_entry) {
  switch (expected.kind) {
    case Expected::None: return false;
    case Expected::Entry: return started_entry && *started_entry == expected.entry;
    case Expected::Any: return true;
  }
  return false;
}

Status check(int status, std::string_view context) {
  // Zero and positive values are successes; libmpv's error codes are all negative.
  if (status >= 0) return {};
  return err(fmt::format("mpv: {}: {}", context, text_of(mpv_error_string(status))));
}

Result<std::vector<std::string>> c_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    // A C string ends at its first NUL, so libmpv would otherwise act on a shortened argument,
    // such as a cut URL.
    if (a.find('\0') != std::string::npos)
      return err(fmt::format("mpv: аргумент команды содержит нулевой байт: {}", quoted_arg(a)));
    out.push_back(a);
  }
  return out;
}

std::vector<const char*> arg_pointers(const std::vector<std::string>& args) {
  // One slot more than the arguments, for the terminator by which libmpv finds the end.
  std::vector<const char*> p;
  p.reserve(args.size() + 1);
  for (const auto& a : args) p.push_back(a.c_str());
  p.push_back(nullptr);
  return p;
}

// The pointer must lead to a std::function that holds a target. The call arrives from C code, on
// whatever thread libmpv uses, so the closure must not throw.
void wake_trampoline(void* user_data) { (*static_cast<std::function<void()>*>(user_data))(); }

Result<Player> Player::create(std::function<void()> wake) {
  mpv_handle* h = mpv_create();
  if (h == nullptr) return err("mpv: не удалось создать экземпляр");
  Player p;
  p.handle_ = h;
  p.wake_ = std::make_unique<std::function<void()>>(std::move(wake));
  // On failure the player releases the core and then the closure.
  if (auto s = apply_options([h](const char* n, const char* v) {
        return mpv_set_option_string(h, n, v);
      });
      !s)
    return err(s.error());
  // This is the default for every file; the per-file tls-ca-file from load_args overrides it for a
  // single load. It comes before mpv_initialize, like the rest of the start-up options.
  if (auto s = check(mpv_set_option_string(h, "tls-ca-file", api::system_ca_file().c_str()), "опция tls-ca-file"); !s)
    return err(s.error());
  if (auto s = check(mpv_initialize(h), "инициализация"); !s) return err(s.error());
  // Messages of level warn and graver enter the event queue and leave it as Log events in
  // poll_events.
  if (auto s = check(mpv_request_log_messages(h, "warn"), "лог"); !s) return err(s.error());
  // libmpv gets the address of the heap closure, which stays the same when p is moved out to the
  // caller.
  mpv_set_wakeup_callback(h, wake_trampoline, p.wake_.get());
  // A writable array, because the parameter's data field is a plain void*, which a string literal
  // does not convert to.
  char sw[] = MPV_RENDER_API_TYPE_SW;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, sw},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (auto s = check(mpv_render_context_create(&p.render_context_, h, params), "render-контекст");
      !s) {
    // Anything but null here would make release hand a context that was never created to
    // mpv_render_context_free.
    p.render_context_ = nullptr;
    return err(s.error());
  }
  mpv_render_context_set_update_callback(p.render_context_, wake_trampoline, p.wake_.get());
  // Asked once, after initialization, because properties can be read only from a running core;
  // load reuses the answer.
  p.loadfile_index_ = loadfile_takes_index(h);
  return p;
}

// The source's handles become null, so its destructor frees nothing. It keeps its old entry
// numbers and is fit only for destruction or a new assignment.
Player::Player(Player&& o) noexcept
    : started_entry_(o.started_entry_),
      expected_entry_(o.expected_entry_),
      loadfile_index_(o.loadfile_index_),
      wake_(std::move(o.wake_)),
      handle_(std::exchange(o.handle_, nullptr)),
      render_context_(std::exchange(o.render_context_, nullptr)) {}

Player& Player::operator=(Player&& o) noexcept {
  if (this != &o) {
    // The old core must be gone before wake_ is replaced, since its callbacks still point at the
    // old closure. The self-assignment test keeps this from destroying the very core being moved.
    release();
    started_entry_ = o.started_entry_;
    expected_entry_ = o.expected_entry_;
    loadfile_index_ = o.loadfile_index_;
    wake_ = std::move(o.wake_);
    handle_ = std::exchange(o.handle_, nullptr);
    render_context_ = std::exchange(o.render_context_, nullptr);
  }
  return *this;
}

Player::~Player() { release(); }

// The render context goes while the core still exists; the closure outlives both, since
// libmpv may call the trampoline until the instance is destroyed.
void Player::release() {
  // Each member is nulled as it is freed, so a repeated release does nothing.
  if (render_context_ != nullptr) mpv_render_context_free(std::exchange(render_context_, nullptr));
  if (handle_ != nullptr) mpv_terminate_destroy(std::exchange(handle_, nullptr));
  wake_.reset();
}

Result<std::optional<int64_t>> Player::command_entry(const std::vector<std::string>& args) {
  auto c = c_args(args);
  if (!c) return err(c.error());
  // The pointers lead into the strings of c, which therefore has to outlive the command call.
  auto ptrs = arg_pointers(*c);
  // libmpv fills this only on success, so the error return below has nothing to free.
  mpv_node reply;
  int r = mpv_command_ret(handle_, ptrs.data(), &reply);
  if (auto s = check(r, fmt::format("команда {}", args.empty() ? "" : args[0])); !s)
    return err(s.error());
  // Stays empty when the reply is no map or holds no integer id; load then accepts events of every
  // entry.
  std::optional<int64_t> entry;
  if (reply.format == MPV_FORMAT_NODE_MAP && reply.u.list->num > 0) {
    for (int i = 0; i < reply.u.list->num; ++i) {
      const mpv_node& v = reply.u.list->values[i];
      if (std::strcmp(reply.u.list->keys[i], "playlist_entry_id") == 0 &&
          v.format == MPV_FORMAT_INT64)
        entry = v.u.int64;
    }
  }
  mpv_free_node_contents(&reply);
  return entry;
}

Status Player::load(std::string_view url) {
  // The same trust store as the HTTP client's for this server.
  bool tls = url.size() >= 8 && url.substr(0, 8) == "https://";
  // Only an https URL gets a trust store path; the empty string for others makes load_args add no
  // TLS options.
  auto r = command_entry(load_args(url, loadfile_index_, tls ? api::ca_file_for(url) : std::string()));
  if (!r) {
    // After a failed load, late file events of the previous stream are dropped too.
    expected_entry_ = {};
    return err(r.error());
  }
  if (*r) {
    // Events queued while the command ran are judged only in the next poll_events, so they already
    // meet this value: with reply id 7, an end of entry 6 is dropped.
    expected_entry_ = {Expected::Entry, **r};
  } else {
    expected_entry_ = {Expected::Any, 0};
    log::info("mpv: loadfile не вернул номер файла — события прошлого потока не отсекаю");
  }
  return {};
}

Status Player::stop() {
  // Cleared before the command and whatever its result, so the end event that stop causes never
  // reaches the caller.
  expected_entry_ = {};
  const char* args[] = {"stop", nullptr};
  return check(mpv_command(handle_, args), "команда stop");
}

// OPTIONS starts each instance muted, so sound needs a call with false.
Status Player::set_muted(bool muted) {
  return check(mpv_set_property_string(handle_, "mute", muted ? "yes" : "no"), "mute");
}

Status Player::set_untimed(bool untimed) {
  // Under video-sync=desync libmpv waits out a frame's time even when untimed: across a jump
  // the picture goes by the default sync, and back to the system clock once it caught up.
  if (auto s = check(mpv_set_property_string(handle_, "video-sync", untimed ? "audio" : "desync"), "video-sync"); !s)
    return s;
  // Reached only once video-sync has switched; if that fails, untimed keeps its old value.
  return check(mpv_set_property_string(handle_, "untimed", untimed ? "yes" : "no"), "untimed");
}

std::optional<double> Player::double_property(const char* name) {
  double value = 0;
  // Every failure gives none, so an unknown name looks the same as a value that is not there yet.
  if (mpv_get_property(handle_, name, MPV_FORMAT_DOUBLE, &value) < 0) return std::nullopt;
  return value;
}

// A short buffer is a caller's mistake and throws, while libmpv failures come back as a Result.
// For 65536 × 65536 a 32-bit product would be 0 and let any buffer pass.
Result<bool> Player::render(uint32_t width, uint32_t height, std::span<uint32_t> buffer) {
  // The product in 64 bits: a wrapped 32-bit one would let libmpv write past the buffer.
  if (buffer.size() < uint64_t(width) * height) throw std::logic_error("буфер меньше кадра");
  if ((mpv_render_context_update(render_context_) & MPV_RENDER_UPDATE_FRAME) == 0) return false;
  // By default libmpv waits inside the render call for the frame's target time; zero turns that
  // off, so the calling thread is not held.
  int block = 0;
  int size[2] = {static_cast<int>(width), static_cast<int>(height)};
  // The bytes lie in memory as blue, green, red, padding, which a little-endian machine reads as
  // the word the header promises.
  char format[] = "bgr0";
  // Bytes per row, with no gap between rows: a width of 1920 gives 7680.
  size_t stride = size_t(width) * 4;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
      {MPV_RENDER_PARAM_SW_SIZE, size},
      {MPV_RENDER_PARAM_SW_FORMAT, format},
      {MPV_RENDER_PARAM_SW_STRIDE, &stride},
      {MPV_RENDER_PARAM_SW_POINTER, buffer.data()},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (auto s = check(mpv_render_context_render(render_context_, params), "render"); !s)
    return err(s.error());
  return true;
}

std::vector<PlayerEvent> Player::poll_events() {
  std::vector<PlayerEvent> out;
  for (;;) {
    // A zero time-out returns at once, with MPV_EVENT_NONE for an empty queue. The loop must run
    // that far, since one wake-up may stand for several events. The event and its data last only
    // until the next call, so whatever is kept is copied out.
    mpv_event* e = mpv_wait_event(handle_, 0);
    if (e->event_id == MPV_EVENT_NONE) break;
    switch (e->event_id) {
      case MPV_EVENT_LOG_MESSAGE: {
        auto* m = static_cast<mpv_event_log_message*>(e->data);
        // libmpv ends its log texts with a newline, which trimmed takes off.
        out.push_back({PlayerEvent::Log{trimmed(text_of(m->prefix)), trimmed(text_of(m->level)),
                                        trimmed(text_of(m->text))}});
        break;
      }
      case MPV_EVENT_START_FILE: {
        auto* s = static_cast<mpv_event_start_file*>(e->data);
        // Noted for unwanted entries as well: the loaded and restart events that follow in the
        // queue are matched through this number.
        started_entry_ = s->playlist_entry_id;
        break;
      }
      case MPV_EVENT_END_FILE: {
        auto* f = static_cast<mpv_event_end_file*>(e->data);
        if (end_file_wanted(expected_entry_, f->playlist_entry_id))
          out.push_back({PlayerEvent::EndFile{end_reason(*f)}});
        break;
      }
      // If load already expects entry 4 but the queue still holds entry 3's events, started_entry_
      // is 3 here and the event is dropped; once the start of 4 is read, its own passes.
      case MPV_EVENT_FILE_LOADED:
        if (started_file_wanted(expected_entry_, started_entry_)) out.push_back({PlayerEvent::FileLoaded{}});
        break;
      case MPV_EVENT_PLAYBACK_RESTART:
        if (started_file_wanted(expected_entry_, started_entry_)) {
          out.push_back({PlayerEvent::PlaybackRestart{}});
        } else {
          log::info("mpv: «воспроизведение пошло» от прошлого потока — пропускаю");
        }
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace tk::player
