#pragma once
// The tray icon as a StatusNotifierItem on the session bus, with its menu served over
// dbusmenu. Tray hosts (KDE, XFCE, GNOME with the AppIndicator extension) find it through
// org.kde.StatusNotifierWatcher; without a watcher the item waits and registers when one
// appears.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tk::shell {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class TrayButton { Left, Middle, Right };
enum class TrayButtonState { Down, Up };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };

// A mouse event on the icon. Hosts report only clicks: Activate is the left button's
// release, SecondaryActivate the middle button's.
struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::Click;
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Up;
  std::int32_t x = 0, y = 0;  // screen position the host gives
};

// Straight (not premultiplied) RGBA, row by row.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes PNG bytes; the error is the decoder's text.
Result<TrayImage> decode_png(std::span<const std::uint8_t> png);
// The application's default window icon (the largest one set), if there is one.
std::optional<TrayImage> default_window_icon();

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  // Both run on the main thread.
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
  std::optional<TrayImage> icon;
  // Drawn in one colour that the system may tint. Hosts of this protocol show the image as
  // it is, so the flag is kept for the record only; its Linux form is the symbolic icon below.
  bool icon_is_template = false;
  // A "-symbolic" icon by name and the icon theme directory that holds it: hosts that follow
  // the icon theme conventions draw it in the panel's text colour; the others, and hosts that
  // find no icon by the name, show `icon`. Empty: the image only.
  std::string icon_name;
  std::string icon_theme_path;
};

// Where the program's own icons are: the icon theme directory beside the program ("icons" in
// the build tree) or where `cmake --install` put them (relative to the program's directory),
// the first that holds the symbolic icon `name` (without ".svg"). `program`: the executable's
// path; empty: the running program's.
std::optional<std::string> own_icon_theme(std::string_view name, std::string program = {});

// Builds the tray once, on the main thread; it stays until the process ends. Fails when
// there is no session bus or the item cannot be exported on it.
Status build_tray(TraySpec spec);

// The bus name and object paths the item is exported under.
std::string tray_bus_name();
inline constexpr const char* TRAY_ITEM_PATH = "/StatusNotifierItem";
inline constexpr const char* TRAY_MENU_PATH = "/MenuBar";

}  // namespace tk::shell
