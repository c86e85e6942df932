/*
 * Turns the settings file into a Config and back, and decides which directory holds it. Reading
 * goes from raw bytes through a UTF-8 check and TreeBuilder to a JSON tree, which read_config
 * checks against tables of fields; one bad value fails the whole record. Writing goes through
 * to_json and write_replacing. Saving and moving an unreadable file aside share one mutex and the
 * kept_in_place path. load_at_start has to run before the first save, which would otherwise
 * replace an unreadable file that was not yet moved aside.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "log/log.hpp"

namespace tk::config {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kFileName = "tivra-kelm.json";

// ---------------------------------------------------------------------------------------------
// Parsing the file text. nlohmann's own parser keeps the last of two equal keys, so the tree is
// built through its SAX interface instead: a key seen twice in one object gets a binary value in
// place of both, which no field accepts, while an unknown key twice is still skipped.

class TreeBuilder : public nlohmann::json_sax<json> {
 public:
  json root;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    json* node = slot();
    *node = json::object();
    // The container already sits in its slot when its children arrive, so the frame points into
    // the tree and nothing is copied when it closes.
    stack_.push_back({node, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // The repeat is only noted here, because the value that follows goes into the same slot and
    // would overwrite a marker set now. end_object sets it: {"rtsp": true, "rtsp": false} ends
    // with a binary "rtsp", which read_record reports as occurring twice.
    if (f.node->contains(k)) f.repeated.push_back(k);
    f.key = std::move(k);
    return true;
  }
  bool end_object() override {
    Frame& f = stack_.back();
    for (const auto& k : f.repeated) (*f.node)[k] = json::binary({});
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    json* node = slot();
    *node = json::array();
    stack_.push_back({node, {}, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Returning false makes sax_parse stop and return false as well; parse_config then hands this
    // text to its caller.
    error = e.what();
    return false;
  }

  std::string error;

 private:
  struct Frame {
    json* node;
    std::string key;
    std::vector<std::string> repeated;
  };
  // The open containers, outermost first. It is empty before the root value begins and again after
  // the root closes.
  std::vector<Frame> stack_;

  // Where the next value goes. Pointers stay valid: a container only grows after its open
  // child has been closed.
  json* slot() {
    if (stack_.empty()) return &root;
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      f.node->push_back(nullptr);
      return &f.node->back();
    }
    // For a repeated key this is the member already there, so the second value replaces the first
    // until end_object marks it.
    return &(*f.node)[f.key];
  }
  bool put(json v) {
    *slot() = std::move(v);
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Reading a value by the record tables.

using Fail = std::string;  // empty: no failure

// One row of a record table: the name in the file, whether its absence fails the record, and a
// reader that checks the value and stores it. The readers hold references to their targets, so a
// table must not outlive the record it fills.
struct Field {
  const char* key;
  bool required;
  std::function<Fail(const json&)> read;
};

// Accepts whole numbers only: 5.0 is a float to the parser and fails, as does -1. On failure `out`
// keeps its value, and the text returned names the permitted range.
Fail read_unsigned(const json& v, std::uint64_t max, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= max) {
      out = n;
      return {};
    }
  } else if (v.is_number_integer()) {  // signed: only a value built in code can be non-negative here
    auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) {
      out = static_cast<std::uint64_t>(n);
      return {};
    }
  }
  return fmt::format("expected an integer from 0 to {}", max);
}

// The limit comes from T itself, so the cast cannot lose bits. For a 32-bit camera id, 4294967295
// is accepted, while 4294967296 fails instead of becoming 0.
template <typename T>
std::function<Fail(const json&)> unsigned_into(T& out) {
  return [&out](const json& v) -> Fail {
    std::uint64_t n = 0;
    if (auto f = read_unsigned(v, std::numeric_limits<T>::max(), n); !f.empty()) return f;
    out = static_cast<T>(n);
    return {};
  };
}

std::function<Fail(const json&)> i32_into(std::int32_t& out) {
  return [&out](const json& v) -> Fail {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    // The unsigned test has to come first, because nlohmann counts an unsigned number as an
    // integer too. Read as a signed 64-bit value, 18446744073709551615 would turn into -1 and pass
    // the range check. Negative numbers from a file take the second branch.
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(hi)) {
        out = static_cast<std::int32_t>(n);
        return {};
      }
    } else if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n >= lo && n <= hi) {
        out = static_cast<std::int32_t>(n);
        return {};
      }
    }
    return "expected an integer from -2147483648 to 2147483647";
  };
}

std::function<Fail(const json&)> bool_into(bool& out) {
  return [&out](const json& v) -> Fail {
    if (!v.is_boolean()) return "expected true or false";
    out = v.get<bool>();
    return {};
  };
}

std::function<Fail(const json&)> string_into(std::string& out) {
  return [&out](const json& v) -> Fail {
    if (!v.is_string()) return "expected a string";
    out = v.get<std::string>();
    return {};
  };
}

Fail read_protocol(const json& v, Protocol& out) {
  auto from_name = [&](const std::string& name) {
    if (name == "http") out = Protocol::Http;
    else if (name == "https") out = Protocol::Https;
    else return false;
    return true;
  };
  if (v.is_string() && from_name(v.get<std::string>())) return {};
  // The name may also be the one key of an object whose value is null, so {"https": null} reads
  // like "https". Names are compared exactly: "HTTPS" fails in both forms.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null() && from_name(v.begin().key())) return {};
  return "expected \"http\" or \"https\"";
}

// A record as an object (keys in any order, unknown keys skipped) or as an array of its values
// in table order (a shorter one leaves the rest at their missing values).
Fail read_record(const json& v, const std::vector<Field>& fields) {
  // The position in the table gives the meaning here, so reordering the rows changes what an array
  // means. A window of [10, 20, 300, 200] is x, y, width and height; [10, 20] fails with missing
  // "width", and a fifth value fails too.
  if (v.is_array()) {
    if (v.size() > fields.size()) return fmt::format("expected at most {} values", fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) {
        if (fields[i].required) return fmt::format("missing \"{}\"", fields[i].key);
        continue;
      }
      // Each level puts its own key in front of the failure, so a bad port inside the whole record
      // reads as "server": "port": followed by the cause.
      if (auto f = fields[i].read(v[i]); !f.empty()) return fmt::format("\"{}\": {}", fields[i].key, f);
    }
    return {};
  }
  if (!v.is_object()) return "expected an object or an array";
  std::vector<bool> seen(fields.size(), false);
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (it.key() != fields[i].key) continue;
      // Tested before the reader runs, so that the message names the repetition and not a wrong
      // type.
      if (it.value().is_binary()) return fmt::format("\"{}\" occurs twice", fields[i].key);
      // Fields are stored as they are read, so a later failure leaves the earlier ones changed.
      // The public readers therefore hand out a record only on success.
      if (auto f = fields[i].read(it.value()); !f.empty()) return fmt::format("\"{}\": {}", fields[i].key, f);
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fmt::format("missing \"{}\"", fields[i].key);
  }
  return {};
}

// Starts from a fresh record, so an absent key means the ServerConfig default whatever the caller
// passed in. The readers for the window, cycle and detection do not reset theirs; they build on
// the defaults read_config has just set.
Fail read_server(const json& v, ServerConfig& s) {
  s = ServerConfig{};
  return read_record(v, {
      {"host", false, string_into(s.host)},
      {"port", false, unsigned_into(s.port)},
      {"protocol", false, [&s](const json& x) { return read_protocol(x, s.protocol); }},
      {"login", false, string_into(s.login)},
      {"password", false, string_into(s.password)},
  });
}

// All four numbers are required: once the window key is present, a partial rectangle fails the
// record instead of mixing with defaults.
Fail read_bounds(const json& v, WindowBounds& b) {
  return read_record(v, {
      {"x", true, i32_into(b.x)},
      {"y", true, i32_into(b.y)},
      {"width", true, unsigned_into(b.width)},
      {"height", true, unsigned_into(b.height)},
  });
}

// Null means no remembered position. The pair is read into a local first, so a failure leaves
// `out` as it was.
Fail read_position(const json& v, std::optional<WindowPosition>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  WindowPosition p;
  if (auto f = read_record(v, {{"x", true, i32_into(p.x)}, {"y", true, i32_into(p.y)}}); !f.empty()) return f;
  out = p;
  return {};
}

// Null clears the camera, whereas 0 is stored as an id like any other number.
Fail read_camera(const json& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::uint32_t id = 0;
  if (auto f = unsigned_into(id)(v); !f.empty()) return f;
  out = id;
  return {};
}

// The list is built aside and moved in at the end, so one bad id leaves `out` untouched. Order and
// repeats are kept: [3, 1, 3] gives three entries.
Fail read_cameras(const json& v, std::vector<std::uint32_t>& out) {
  if (!v.is_array()) return "expected a list of camera ids";
  std::vector<std::uint32_t> ids;
  ids.reserve(v.size());
  for (const auto& x : v) {
    std::uint32_t id = 0;
    if (auto f = unsigned_into(id)(x); !f.empty()) return f;
    ids.push_back(id);
  }
  out = std::move(ids);
  return {};
}

Fail read_cycle(const json& v, CycleConfig& c) {
  return read_record(v, {
      {"enabled", false, bool_into(c.enabled)},
      {"cameras", false, [&c](const json& x) { return read_cameras(x, c.cameras); }},
      {"periodSecs", false, unsigned_into(c.period_secs)},
  });
}

Fail read_detection(const json& v, DetectionConfig& d) {
  return read_record(v, {
      {"motion", false, bool_into(d.motion)},
      {"people", false, bool_into(d.people)},
      {"transport", false, bool_into(d.transport)},
      {"sound", false, bool_into(d.sound)},
  });
}

Fail read_config(const json& v, Config& c) {
  // None of the fields below is required, so an empty object is a valid record: the struct's
  // defaults, with `connected` true.
  c = Config{};
  c.connected = true;  // a record read without the key counts as connected
  return read_record(v, {
      {"server", false, [&c](const json& x) { return read_server(x, c.server); }},
      {"camera", false, [&c](const json& x) { return read_camera(x, c.camera); }},
      {"stream", false, string_into(c.stream)},
      {"opacity", false, unsigned_into(c.opacity)},
      {"frameIntervalMs", false, unsigned_into(c.frame_interval_ms)},
      {"window", false, [&c](const json& x) { return read_bounds(x, c.window); }},
      {"settingsWindow", false, [&c](const json& x) { return read_position(x, c.settings_window); }},
      {"cycle", false, [&c](const json& x) { return read_cycle(x, c.cycle); }},
      {"detection", false, [&c](const json& x) { return read_detection(x, c.detection); }},
      {"connected", false, bool_into(c.connected)},
      {"showCameraState", false, bool_into(c.show_camera_state)},
      {"rtsp", false, bool_into(c.rtsp)},
      {"logging", false, bool_into(c.logging)},
  });
}

// ---------------------------------------------------------------------------------------------
// The settings directory.

std::optional<fs::path> executable_path() {
  // The link names the running executable whatever the working directory is. When it cannot be
  // read, config_path goes on without a portable candidate.
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<fs::path> per_user_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME, since the XDG rules count such a
  // value as invalid.
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "tivra-kelm";
  const char* home = std::getenv("HOME");
  if (home) return fs::path(home) / ".config" / "tivra-kelm";
  return std::nullopt;
}

std::string os_error(int code) { return std::error_code(code, std::system_category()).message(); }

// Writes `text` to a fresh 0600 file beside `path` and renames it over `path`, so the settings
// file always holds one whole record, whatever happens mid-write. Empty on success, else the
// system's error text.
std::string write_replacing(const fs::path& path, std::string_view text) {
  // The temporary file must lie in the target's own directory, because rename does not work across
  // file systems. A bare file name has no parent path, hence the dot.
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the name it chose over the X's in `tmp`, which is then the name to rename or
  // remove.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  // The error code comes in as an argument, because close and unlink may change errno before the
  // text is made.
  auto fail = [&](int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return os_error(code);
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);  // mkstemp's mode is narrowed by the umask
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than offered. If 4096 of 10000 go out, the next pass starts at
    // offset 4096 with 5904 left.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a power loss could leave the
  // settings name on an empty or partial file.
  if (::fsync(fd) != 0) return fail(errno);
  int rc = ::close(fd);
  // The descriptor is given up even when close fails, so `fail` must not close it again.
  fd = -1;
  if (rc != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here does not undo the write.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The file a save replaces: the settings path itself, or, when it is a symbolic link, the file
// the link leads to, so the link stays. A dangling link leads to the file it names, which the
// save then creates. Empty with the system's error text when the links cannot be followed
// (a loop among them, say).
std::pair<fs::path, std::string> write_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return {path, {}};
  // Works when the whole chain ends at an existing file. Otherwise the loop below follows the
  // links one at a time, to learn which name a dangling one leads to.
  if (fs::path real = fs::canonical(path, ec); !ec) return {real, {}};
  fs::path p = path;
  for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return {{}, ec.message()};
    p = p.parent_path() / next;  // an absolute link replaces the whole path
  }
  if (fs::is_symlink(p, ec)) return {{}, os_error(ELOOP)};
  return {p, {}};
}

// Held by save, and by load_at_start while it moves a file aside. A static inside the function is
// created on first use, which C++ makes thread-safe.
std::mutex& save_lock() {
  static std::mutex m;
  return m;
}

// An unreadable settings file that could not be moved aside: no save replaces it. Under
// save_lock.
std::optional<fs::path>& kept_in_place() {
  static std::optional<fs::path> path;
  return path;
}

// What is in the settings file: a record, nothing (no file), or the cause it cannot be read.
struct FileReading {
  std::optional<Config> config;
  bool missing = false;
  std::string unreadable;  // the cause; never the file's own text, which holds the password
};

FileReading read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only this error means there is no file, and a dangling link gives it too. Others, such as
    // denied permission, make the file unreadable, so that load_at_start does not mistake it for a
    // first start.
    if (errno == ENOENT) return {.missing = true};
    return {.unreadable = os_error(errno)};
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      int code = errno;
      ::close(fd);
      return {.unreadable = os_error(code)};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::valid_utf8(text)) return {.unreadable = "текст не в UTF-8"};
  auto read = parse_config(text);
  // The parser's own message can quote a piece of the text it stopped at, so a fixed cause takes
  // its place.
  if (!read) return {.unreadable = "не по правилам файла настроек"};
  return {.config = std::move(read).value()};
}

// "{file}.unreadable-YYYYMMDD-HHMMSS" in local time, with "-2", "-3"… when that name is taken;
// an existing file is never replaced.
Result<fs::path> move_aside(const fs::path& path) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string base = path.string() + ".unreadable-" + stamp;
  // The first try uses the plain name and the later ones end in -2 up to -999; after that the move
  // fails.
  for (int n = 1; n < 1000; ++n) {
    fs::path aside = n == 1 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    // EINVAL leads to the fallback below, and any further error ends the search, since another
    // name would not help.
    if (errno != EINVAL) return err(os_error(errno));
    // A file system without the no-replace rename.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link under this name also counts as
    // taken.
    if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found) continue;
    if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
    return err(os_error(errno));
  }
  return err(os_error(EEXIST));
}

}  // namespace

std::string default_stream() { return "sub"; }

// These names have to match the ones read_protocol accepts, or a saved file would not read back.
const char* protocol_name(Protocol p) { return p == Protocol::Https ? "https" : "http"; }

Result<Config> parse_config(std::string_view text) {
  // nlohmann skips a leading byte order mark, which is not JSON whitespace.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return err("the text does not start with a JSON value");
  TreeBuilder tree;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &tree)) return err(tree.error);
  } catch (const std::exception& e) {
    return err(e.what());
  }
  Config c;
  if (auto f = read_config(tree.root, c); !f.empty()) return err(std::move(f));
  return c;
}

// Applies the same tables as parse_config, but cannot notice a repeated key: an object already
// built holds one value per key.
Result<Config> config_from_json(const nlohmann::json& value) {
  Config c;
  if (auto f = read_config(value, c); !f.empty()) return err(std::move(f));
  return c;
}

Result<ServerConfig> server_from_json(const nlohmann::json& value) {
  ServerConfig s;
  if (auto f = read_server(value, s); !f.empty()) return err(std::move(f));
  return s;
}

// The ordered type keeps the keys in the order they are set here. The password is included as it
// stands, because the next read has to get it back.
nlohmann::ordered_json to_json(const ServerConfig& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["host"] = s.host;
  j["port"] = s.port;
  j["protocol"] = protocol_name(s.protocol);
  j["login"] = s.login;
  j["password"] = s.password;
  return j;
}

// Each key must be spelled as in the read tables. A name the tables lack would be skipped on
// reading without an error, and the setting would fall back to its default.
nlohmann::ordered_json to_json(const Config& c) {
  using oj = nlohmann::ordered_json;
  oj j = oj::object();
  j["server"] = to_json(c.server);
  j["camera"] = c.camera ? oj(*c.camera) : oj(nullptr);
  j["stream"] = c.stream;
  j["opacity"] = c.opacity;
  j["frameIntervalMs"] = c.frame_interval_ms;
  j["window"] = oj{{"x", c.window.x}, {"y", c.window.y}, {"width", c.window.width}, {"height", c.window.height}};
  j["settingsWindow"] = c.settings_window ? oj{{"x", c.settings_window->x}, {"y", c.settings_window->y}} : oj(nullptr);
  // Made an array from the start, so that an empty list is written as [] and not as null, which
  // read_cameras refuses.
  oj cameras = oj::array();
  for (auto id : c.cycle.cameras) cameras.push_back(id);
  j["cycle"] = oj{{"enabled", c.cycle.enabled}, {"cameras", std::move(cameras)}, {"periodSecs", c.cycle.period_secs}};
  j["detection"] = oj{{"motion", c.detection.motion},
                      {"people", c.detection.people},
                      {"transport", c.detection.transport},
                      {"sound", c.detection.sound}};
  j["connected"] = c.connected;
  j["showCameraState"] = c.show_camera_state;
  j["rtsp"] = c.rtsp;
  j["logging"] = c.logging;
  return j;
}

// Texts that are not UTF-8 cannot come from a file or a page; here they are replaced rather
// than thrown. `save` uses the strict writer and reports the failure.
std::string to_pretty_text(const Config& c) {
  return to_json(c).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_compact_text(const Config& c) {
  // An indent of -1 puts everything on one line, where to_pretty_text indents by two spaces.
  return to_json(c).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Climbs from the executable's directory to the nearest one whose name ends in .app and gives the
// directory that holds it; without one, gives the executable's own. So /opt/X.app/Contents/MacOS/x
// gives /opt, and /opt/x/bin/x gives /opt/x/bin. The climb ends at the root or when a relative
// path runs out.
std::optional<fs::path> portable_candidate(const fs::path& exe) {
  fs::path dir = exe.parent_path();
  if (dir.empty()) return std::nullopt;
  for (fs::path d = dir;;) {
    std::string name = d.filename().string();
    if (text::valid_utf8(name) && name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
      fs::path holder = d.parent_path();
      if (holder.empty() || holder == d) return std::nullopt;
      return holder;
    }
    fs::path up = d.parent_path();
    if (up.empty() || up == d) break;
    d = up;
  }
  return dir;
}

// A settings file already there is enough, even in a directory that cannot be written. The marker
// file alone counts only when a probe file can be created beside it.
bool is_portable(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir / kFileName, ec)) return true;
  if (!fs::exists(dir / "tivra-kelm.portable", ec)) return false;
  fs::path probe = dir / ".tivra-kelm-write-test";
  // An existing probe is simply opened again, so one left behind earlier does not make the
  // directory look unwritable.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  fs::remove(probe, ec);  // a failed removal does not matter
  return true;
}

fs::path config_path() {
  std::optional<fs::path> override_dir;
  if (const char* v = std::getenv("TIVRA_KELM_CONFIG_DIR"); v && v[0] != '\0') override_dir = fs::path(v);
  // The probe runs even under the override: what is on disk at each call decides.
  std::optional<fs::path> candidate;
  if (auto exe = executable_path()) candidate = portable_candidate(*exe);
  bool portable = candidate && is_portable(*candidate);
  std::optional<fs::path> user = per_user_dir();

  // The override wins, then the portable directory, then the user's own; with none of them the
  // file name alone is relative to the working directory. Nothing is cached, so the answer can
  // change between calls.
  fs::path dir;
  if (override_dir) dir = *override_dir;
  else if (portable) dir = *candidate;
  else if (user) dir = *user;
  else return fs::path(kFileName);

  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows when the file is written
  return dir / kFileName;
}

// A missing and an unreadable file both give the default record, without a log line, and the file
// stays where it is.
Config load() {
  FileReading r = read_file(config_path());
  return r.config ? std::move(*r.config) : Config::default_record();
}

// The second value tells the caller where an unreadable file now lies: its new name, or the old
// path when it could not be moved. It is empty when the file was read or there was none.
StartSettings load_at_start() {
  fs::path path = config_path();
  FileReading r = read_file(path);
  if (r.config) return {std::move(*r.config), std::nullopt};
  if (r.missing) return {Config::default_record(), std::nullopt};
  std::lock_guard guard(save_lock());
  auto aside = move_aside(path);
  if (!aside) {
    log::error(fmt::format("файл настроек {} не прочитался ({}) и не отложился: {}; он останется как есть",
                           path.string(), r.unreadable, aside.error()));
    // Nothing clears this again, so save refuses this path for as long as the process runs.
    kept_in_place() = path;
    return {Config::default_record(), path};
  }
  log::error(fmt::format("файл настроек {} не прочитался ({}); он отложен как {}", path.string(), r.unreadable,
                         aside->string()));
  return {Config::default_record(), *aside};
}

Status save(const Config& c) {
  fs::path path = config_path();
  // Held until the return, so two saves cannot interleave: the one that gets the lock last leaves
  // its record in the file.
  std::lock_guard guard(save_lock());

  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      log::error(fmt::format("каталог настроек {} не создан: {}", parent.string(), ec.message()));
      return err("Не удалось создать каталог настроек");
    }
  }

  std::string text;
  try {
    // Strict mode throws on text that is not UTF-8, and this happens before the old file is
    // touched.
    text = to_json(c).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    log::error(fmt::format("настройки не сериализовались: {}", e.what()));
    return err("Не удалось подготовить настройки к записи");
  }

  auto [target, why] = write_target(path);
  // The write below runs only while `why` is empty, so setting it here is what protects the kept
  // file. The settings path is compared, not the link's target, because that is what load_at_start
  // stored.
  if (kept_in_place() == path) why = "там лежит прежний файл, который не прочитался и не отложился";
  if (why.empty()) why = write_replacing(target, text);
  if (!why.empty()) {
    log::error(fmt::format("настройки не записались в {}: {}", path.string(), why));
    return err("Не удалось записать настройки — проверьте права на каталог");
  }
  return {};
}

// Replaces the file the way save does, but takes no lock and does not follow links: a symbolic
// link at `path` is itself replaced. The directory must already exist, and the error is the
// system's own text.
Status write_private_file(const fs::path& path, std::string_view text) {
  std::string why = write_replacing(path, text);
  if (!why.empty()) return err(why);
  return {};
}

// Host and login decide; an empty password is accepted. Blanks alone count as empty.
bool is_configured(const ServerConfig& s) {
  return !trim_unicode(s.host).empty() && !trim_unicode(s.login).empty();
}

// Both helpers give the byte length of one space at their end of the text, and zero ends the loop,
// so a space of several bytes is removed whole. The result is a copy that may outlive the
// argument.
std::string trim_unicode(std::string_view t) {
  while (std::size_t n = text::space_at(t, 0)) t.remove_prefix(n);
  while (std::size_t n = text::space_before_end(t)) t.remove_suffix(n);
  return std::string(t);
}

}  // namespace tk::config
