// Placeholder until the tray module lands: no tray yet.
#include "app/tray.hpp"

namespace tk {

Status build_tray() { return {}; }

}  // namespace tk
