#pragma once
// Window operations the webview shell does not offer. Windows are named by their shell label;
// an operation on a label without a native window does nothing.
#include <string_view>

namespace tk::platform {

// Cover: full screen on the window's monitor, above panels and docks. Uncover: back to a
// normal window kept above the others. Any thread; applied in the order asked.
void cover_system_bars(std::string_view label, bool cover);

}  // namespace tk::platform
