#pragma once
// The fixed description the shell is started from: identity, window table, grants, page
// files and the default window icon.
#include <cstdint>
#include <vector>

#include "shell/shell.hpp"

namespace tk {

// Built once; nothing in it changes while the program runs.
const shell::AppContext& app_context();

// The default window icon: 32 x 32 RGBA, a dark green upward chevron on white.
std::vector<std::uint8_t> default_icon_rgba();

}  // namespace tk
