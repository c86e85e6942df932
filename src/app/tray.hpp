#pragma once
// The tray icon with its menu, and start with the user's session.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "shell/status_item.hpp"

namespace tk {

// Builds the tray once, from the setup step; its error fails the start.
Status build_tray();
// A chosen menu item, by id (main thread).
void handle_tray_menu(std::string_view item_id);
// A mouse event on the icon (main thread): the left button's release shows the widget.
void handle_tray_click(const shell::TrayIconEvent& event);

// Command: switches start with the session on or off.
Status set_autostart(bool enabled);
// Command: whether the program starts with the session; false when that cannot be told.
bool autostart_enabled();

// The tray image: PNG, 44 x 44 RGBA, a black upward chevron on transparency.
std::span<const std::uint8_t> tray_icon_png();
// The same chevron as a symbolic icon (data/icons), which panels draw in their text colour.
inline constexpr const char* TRAY_SYMBOLIC_ICON = "tivra-kelm-tray-symbolic";

}  // namespace tk
