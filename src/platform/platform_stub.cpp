// Placeholder until the X11 window operations land.
#include "platform/platform.hpp"

namespace tk::platform {

void cover_system_bars(std::string_view, bool) {}

}  // namespace tk::platform
