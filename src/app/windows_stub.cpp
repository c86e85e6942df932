// Placeholder until the window handlers land: just enough to show the first window and to
// keep closed windows alive (hidden).
#include "app/windows.hpp"

namespace tk {

void handle_window_event(shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  event.prevent_close = true;
  (void)shell::hide(event.label);
}

void reveal_widget(bool focus) {
  shell::run_on_main([focus] {
    (void)shell::show("widget");
    if (focus) (void)shell::set_focus("widget");
  });
}

Status show_settings_window() {
  if (!shell::has_window("settings")) return err("Окно настроек не найдено");
  if (Status s = shell::show("settings"); !s) return s;
  (void)shell::set_focus("settings");
  return {};
}

void restore_widget_bounds(const config::WindowBounds&) {}
void lock_settings_size() {}
void sync_state_window() {}

}  // namespace tk
