/*
 * Hands the shell one tray description whose callbacks lead back into this code, and from there to
 * the settings window, the widget or the program's exit. The menu ids written in build_tray are
 * the strings handle_tray_menu compares, so the two change together. The autostart functions stand
 * apart from the tray and remember nothing: they ask the shell on every call.
 */
#include "app/tray.hpp"

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/windows.hpp"
#include "log/log.hpp"
#include "shell/autostart.hpp"
#include "shell/shell.hpp"

namespace tk {

Status build_tray() {
  shell::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Тивра Келм";
  spec.menu = {
      {"show", "Показать виджет", true},
      {"settings", "Настройки…", true},
      {"quit", "Выход", true},
  };
  spec.menu_on_left_click = false;
  spec.on_menu = handle_tray_menu;
  spec.on_icon = handle_tray_click;
  auto icon = shell::decode_png(tray_icon_png());
  if (icon) {
    spec.icon = std::move(*icon);
    spec.icon_is_template = true;
    // The symbolic name is an addition: the decoded PNG stays in the spec whether or not the theme
    // is found.
    if (auto theme = shell::own_icon_theme(TRAY_SYMBOLIC_ICON)) {
      spec.icon_name = TRAY_SYMBOLIC_ICON;
      spec.icon_theme_path = *theme;
    }
  } else {
    log::error(fmt::format("иконка трея не загрузилась ({}), беру иконку приложения", icon.error()));
    spec.icon = shell::default_window_icon();
    spec.icon_is_template = false;
  }
  return shell::build_tray(std::move(spec));
}

void handle_tray_menu(std::string_view item_id) {
  // An id that matches no branch does nothing.
  if (item_id == "settings") {
    (void)show_settings_window();
  } else if (item_id == "show") {
    reveal_widget(true);
  } else if (item_id == "quit") {
    persist_config();
    shell::exit(0);  // the exit event saves once more
  }
}

void handle_tray_click(const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayEventKind::Click && event.button == shell::TrayButton::Left &&
      event.state == shell::TrayButtonState::Up)
    reveal_widget(true);
}

Status set_autostart(bool enabled) {
  auto on = shell::autostart::is_enabled();
  // An unknown state does not stop the switch; a known one equal to the request returns early.
  if (!on) {
    log::error(fmt::format("не удалось узнать про автозапуск: {}", on.error()));
  } else if (*on == enabled) {
    return {};
  }
  Status switched = enabled ? shell::autostart::enable() : shell::autostart::disable();
  if (!switched) {
    log::error(fmt::format("автозапуск не переключился: {}", switched.error()));
    // The system's cause goes to the log, and the caller gets a general text.
    return err("Не удалось изменить автозапуск вместе с системой");
  }
  log::info(fmt::format("автозапуск: {}", enabled ? "включён" : "выключен"));
  return {};
}

bool autostart_enabled() {
  auto on = shell::autostart::is_enabled();
  if (on) return *on;
  log::error(fmt::format("не удалось узнать про автозапуск: {}", on.error()));
  return false;
}

}  // namespace tk
