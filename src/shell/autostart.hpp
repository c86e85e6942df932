#pragma once
// Start with the user's session: an XDG autostart entry that runs the program by its
// absolute path with no arguments. On means our entry exists and is not Hidden=true.
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace tk::shell::autostart {

// $XDG_CONFIG_HOME/autostart/tivra-kelm.desktop when XDG_CONFIG_HOME is an absolute path,
// else $HOME/.config/autostart/tivra-kelm.desktop; resolved anew on every call.
Result<std::filesystem::path> entry_path();
// The entry's text for a program at this absolute path.
std::string entry_text(const std::filesystem::path& program);

Result<bool> is_enabled();
Status enable();   // writes the entry for the running program
Status disable();  // removes the entry; none is fine

}  // namespace tk::shell::autostart
