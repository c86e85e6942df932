/*
 * Switches start with the session on and off by writing and removing one desktop entry, with no
 * state kept in memory. is_enabled, enable and disable each get the file's place from entry_path,
 * so a change of the environment variables moves all three together. enable builds the text from
 * the running program's own path.
 */
#include "shell/autostart.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace tk::shell::autostart {
namespace {

constexpr const char* GROUP = "Desktop Entry";

// One Exec argument: quoted when it holds a character the Exec rules reserve, with the
// characters that stay special inside quotes escaped; "%" doubled, as it starts a field code.
std::string exec_argument(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    // The backslash is added only inside quotes, the second "%" in either case: /opt/50% becomes
    // /opt/50%% without quotes.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The escapes of a key file's string values.
std::string string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::filesystem::path> program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(fmt::format("не удалось узнать путь программы: {}", ec.message()));
  return path;
}

}  // namespace

Result<std::filesystem::path> entry_path() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative or empty XDG_CONFIG_HOME is passed over in favour of HOME.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else if (home && home[0]) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return err("не задан ни XDG_CONFIG_HOME, ни HOME");
  }
  return base / "autostart" / "tivra-kelm.desktop";
}

// Two escapings in a fixed order, as a reader undoes the key file's first and the Exec one second.
// For /opt/a$b the first step gives "/opt/a\$b" with its quotes, the second doubles the backslash
// to "/opt/a\\$b".
std::string entry_text(const std::filesystem::path& program) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Тивра Келм\n"
      "Exec={}\n"
      "Terminal=false\n",
      string_value(exec_argument(program.native())));
}

Result<bool> is_enabled() {
  auto path = entry_path();
  if (!path) return err(path.error());
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    // exists() is false both for a missing file and for a failed check; only the second sets ec.
    if (ec) return err(fmt::format("{}: {}", path->native(), ec.message()));
    return false;
  }
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  Result<bool> out = false;
  if (!g_key_file_load_from_file(file, path->c_str(), G_KEY_FILE_NONE, &error)) {
    out = err(fmt::format("{}: {}", path->native(), error->message));
    g_error_free(error);
  } else {
    // With no place for an error, a missing or unreadable Hidden reads as false, so an entry
    // without the key counts as on.
    gboolean hidden = g_key_file_get_boolean(file, GROUP, "Hidden", nullptr);
    out = g_key_file_has_group(file, GROUP) && !hidden;
  }
  g_key_file_free(file);
  return out;
}

Status enable() {
  auto path = entry_path();
  if (!path) return err(path.error());
  auto program = program_path();
  if (!program) return err(program.error());
  std::string dir = path->parent_path().native();
  // Succeeds when the directory is already there; 0700 applies to the directories it creates.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return err(fmt::format("не удалось создать {}: {}", dir, std::strerror(errno)));
  std::string text = entry_text(*program);
  GError* error = nullptr;
  // Replaces the whole file, so an entry switched off with Hidden=true is on again afterwards.
  if (!g_file_set_contents(path->c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
    std::string message = error->message;
    g_error_free(error);
    return err(message);
  }
  return {};
}

Status disable() {
  auto path = entry_path();
  if (!path) return err(path.error());
  if (g_unlink(path->c_str()) != 0 && errno != ENOENT)
    return err(fmt::format("не удалось удалить {}: {}", path->native(), std::strerror(errno)));
  return {};
}

}  // namespace tk::shell::autostart
