#pragma once
// The tray icon with its menu, and start with the user's session.
#include "core/result.hpp"

namespace tk {

// Builds the tray once, from the setup step; its error fails the start.
Status build_tray();

}  // namespace tk
