#include "app/windows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/bootstrap.hpp"
#include "app/commands.hpp"
#include "app/hover.hpp"
#include "state/state.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "video/video.hpp"

namespace tk {
namespace {

constexpr std::string_view WIDGET = "widget";
constexpr std::string_view SETTINGS = "settings";
constexpr std::string_view STATE = "state";
constexpr std::string_view VIDEO = "video";

// From the monitor's edges to the camera-state window.
constexpr std::int64_t CORNER_MARGIN = 24;

shell::Rect rect_of(const config::WindowBounds& b) { return {b.x, b.y, b.width, b.height}; }
config::WindowBounds bounds_of(const shell::Rect& r) { return {r.x, r.y, r.width, r.height}; }

std::string monitor_text(const shell::Monitor& m) {
  return fmt::format("«{}» {}×{} у {},{}", m.name.empty() ? "?" : m.name, m.frame.width, m.frame.height, m.frame.x,
                     m.frame.y);
}

// The widget's bounds as the shell reads them (a hidden one: where it will be mapped).
std::optional<shell::Rect> widget_rect() {
  auto pos = shell::outer_position(WIDGET);
  auto size = shell::outer_size(WIDGET);
  if (!pos || !size) return std::nullopt;
  return shell::Rect{pos->x, pos->y, size->width, size->height};
}

void place_widget(const shell::Rect& r) {
  (void)shell::set_size(WIDGET, r.width, r.height);
  (void)shell::set_position(WIDGET, r.x, r.y);
}

// Where the widget's bounds belong on today's monitors; a move is logged.
shell::Rect on_screen_now(const shell::Rect& bounds) {
  std::vector<shell::Monitor> list = shell::monitors();
  shell::Rect placed = on_screen_bounds(bounds, list);
  if (placed != bounds) {
    log::info(fmt::format("виджет почти вне мониторов, переношу на монитор {}",
                          monitor_text(list[*nearest_monitor(bounds, list)])));
  }
  return placed;
}

// A place the program gives the widget is its bounds from now on: a hide or quit that comes
// before the window manager's configure event must not save the place it left.
void record_widget_bounds(const shell::Rect& r) {
  (void)app_state().config.with([&](config::Config& c) { c.window = bounds_of(r); });
}

// A normal widget that lost its monitors goes fully onto the nearest one.
void bring_widget_on_screen() {
  auto now = widget_rect();
  if (!now) return;
  shell::Rect placed = on_screen_now(*now);
  if (placed == *now) return;
  place_widget(placed);
  record_widget_bounds(placed);
  video::follow_widget(WIDGET);
}

void suppress_widget_hover() { (void)shell::emit_to(WIDGET, "hover-suppress", "null"); }

// A poisoned lock ends the operation; its fixed message goes to the log.
template <typename T>
bool usable(const Result<T>& r) {
  if (!r) log::error(r.error());
  return static_cast<bool>(r);
}

// The camera-state window's own close switches the setting off for good.
void turn_camera_state_off(AppState& app) {
  auto copy = app.config.with([](config::Config& c) {
    c.show_camera_state = false;
    return c;
  });
  if (!usable(copy)) return;
  (void)config::save(*copy);  // logs its own failure
  Bootstrap boot = bootstrap_payload(*copy, path_text(config::config_path()));
  (void)shell::emit_all("config-updated", to_text(boot));
}

void close_window(AppState& app, shell::WindowEvent& event) {
  event.prevent_close = true;
  (void)shell::hide(event.label);
  suppress_widget_hover();
  if (event.label == SETTINGS) {
    revert_opacity_preview(app);
    reveal_widget_if_configured(app);
    persist_config(app);
  } else if (event.label == WIDGET) {
    mark_widget_hidden(app);
    persist_config(app);
  } else if (event.label == STATE) {
    turn_camera_state_off(app);
  }
}

}  // namespace

void handle_window_event(shell::WindowEvent& event) {
  AppState& app = app_state();
  using Kind = shell::WindowEventKind;
  switch (event.kind) {
    case Kind::CloseRequested: close_window(app, event); return;
    case Kind::Moved:
    case Kind::Resized:
      if (event.label == SETTINGS) {
        if (event.kind == Kind::Moved) track_settings_bounds(app, event);
      } else if (event.label == WIDGET) {
        track_widget_bounds(app, event);
        video::follow_widget(WIDGET);
      } else if (event.label == VIDEO) {
        // The window manager may put the video window somewhere of its own when it maps it.
        if (auto shown = shell::is_visible(WIDGET); shown && *shown) video::follow_widget(WIDGET);
      }
      return;
    case Kind::Focused:
      if (event.label == WIDGET) video::stack_below_widget(WIDGET);
      return;
    case Kind::Unfocused:
    case Kind::Destroyed: return;
  }
}

void track_widget_bounds(AppState& app, const shell::WindowEvent& event) {
  auto maximized = app.restore_bounds.with([](auto& b) { return b.has_value(); });
  // The maximized frame is never recorded.
  if (!usable(maximized) || *maximized) return;
  (void)usable(app.config.with([&](config::Config& c) {
    if (event.kind == shell::WindowEventKind::Resized) {
      if (event.width != 0 && event.height != 0) {
        c.window.width = event.width;
        c.window.height = event.height;
      }
    } else if (event.kind == shell::WindowEventKind::Moved) {
      c.window.x = event.x;
      c.window.y = event.y;
    }
  }));
}

void track_settings_bounds(AppState& app, const shell::WindowEvent& event) {
  // Recorded only once the user has moved it: where it was first put is no choice of theirs.
  if (event.kind != shell::WindowEventKind::Moved || event.first_place) return;
  (void)usable(app.config.with(
      [&](config::Config& c) { c.settings_window = config::WindowPosition{event.x, event.y}; }));
}

void reveal_widget(bool focus) { reveal_widget(app_state(), focus); }

void reveal_widget(AppState& app, bool focus) {
  // The whole sequence runs on the main thread, so it keeps its place among window operations
  // queued from other threads (the detection poll's opacity follows it).
  if (!shell::on_main_thread()) {
    shell::run_on_main([&app, focus] { reveal_widget(app, focus); });
    return;
  }
  if (!usable(app.widget_hidden.set(false))) return;
  if (!shell::has_window(WIDGET)) {
    log::error("окно виджета не найдено — показывать нечего");
    return;
  }
  auto maximized = app.restore_bounds.with([](auto& b) { return b.has_value(); });
  if (!usable(maximized)) return;
  if (!*maximized) bring_widget_on_screen();
  if (shell::has_window(VIDEO)) {
    // Placed before it is mapped again, at the widget's place, which the hidden widget reads
    // as the place it will be mapped at: the window manager would put it anywhere else.
    video::follow_widget(WIDGET);
    (void)shell::show(VIDEO);
  }
  if (Status shown = focus ? shell::show(WIDGET) : shell::show_without_focus(WIDGET); !shown) {
    log::error(fmt::format("не удалось показать виджет: {}", shown.error()));
    return;
  }
  if (focus) (void)shell::set_focus(WIDGET);
  // Not placed again here: until the window manager has placed the widget just mapped, its
  // position reads as 0,0, and its configure event then is no move that would mend it.
  video::stack_below_widget(WIDGET);
  auto visible = shell::is_visible(WIDGET);
  std::string seen = visible ? (*visible ? "true" : "false") : fmt::format("неизвестно ({})", visible.error());
  log::info(fmt::format("показываю виджет{}, окно видимо: {}", focus ? "" : " без фокуса", seen));
  (void)shell::emit_to(WIDGET, "widget-visible", "true");
  suppress_widget_hover();
}

void mark_widget_hidden(AppState& app) {
  log::info("виджет спрятан в трей");
  (void)shell::emit_to(WIDGET, "widget-visible", "false");
  if (!usable(app.widget_hidden.set(true))) return;
  video::stop(app);
  if (shell::has_window(VIDEO)) (void)shell::hide(VIDEO);
  if (!usable(app.widget_hovered.set(false))) return;
  suppress_widget_hover();
}

Status hide_to_tray(AppState& app) {
  persist_config(app);
  mark_widget_hidden(app);
  if (!shell::has_window(WIDGET)) return {};
  if (Status hidden = shell::hide(WIDGET); !hidden) {
    return err(fmt::format("Не удалось свернуть виджет: {}", hidden.error()));
  }
  return {};
}

Status show_settings_window() { return show_settings_window(app_state()); }

Status show_settings_window(AppState& app) {
  if (!shell::has_window(SETTINGS)) return err("Окно настроек не найдено");
  auto at = app.config.with([](config::Config& c) { return c.settings_window; });
  if (!at) return err(at.error());
  if (*at) (void)shell::set_position(SETTINGS, (*at)->x, (*at)->y);
  if (Status shown = shell::show(SETTINGS); !shown) {
    return err(fmt::format("Не удалось открыть настройки: {}", shown.error()));
  }
  unminimize_hidden_window(SETTINGS);
  if (Status focused = shell::set_focus(SETTINGS); !focused) {
    return err(fmt::format("Не удалось сфокусировать настройки: {}", focused.error()));
  }
  (void)shell::emit_to(SETTINGS, "settings-shown", "null");
  return {};
}

Status close_settings(AppState& app) {
  if (!shell::has_window(SETTINGS)) return {};
  if (Status hidden = shell::hide(SETTINGS); !hidden) {
    log::error(fmt::format("окно настроек не спряталось: {}", hidden.error()));
    return err("Не удалось закрыть настройки");
  }
  revert_opacity_preview(app);
  reveal_widget_if_configured(app);
  suppress_widget_hover();
  persist_config(app);
  return {};
}

void reveal_widget_if_configured(AppState& app) {
  auto configured = app.config.with([](config::Config& c) { return config::is_configured(c.server); });
  if (!usable(configured)) return;
  auto hidden = app.widget_hidden.get();
  if (!usable(hidden)) return;
  if (*configured && !*hidden) reveal_widget(app, true);
}

void lock_settings_size() {
  if (!shell::has_window(SETTINGS)) return;
  // Each switch regardless of the others; failures reported in the same order.
  const std::pair<const char*, Status> switches[] = {
      {"разворот", shell::set_maximizable(SETTINGS, false)},
      {"сворачивание", shell::set_minimizable(SETTINGS, false)},
      {"изменение размера", shell::set_resizable(SETTINGS, false)},
  };
  for (const auto& [name, status] : switches) {
    if (!status) log::error(fmt::format("окно настроек: не удалось запретить {}: {}", name, status.error()));
  }
}

void unminimize_hidden_window(std::string_view label) {
  if (Status s = shell::unminimize(label); !s) {
    log::error(fmt::format("не удалось развернуть окно «{}»: {}", label, s.error()));
  }
}

void sync_state_window() { sync_state_window(app_state()); }

void sync_state_window(AppState& app) {
  auto show = app.config.with([](config::Config& c) { return c.show_camera_state; });
  if (!usable(show)) return;
  if (!shell::has_window(STATE)) return;
  if (!*show) {
    (void)shell::hide(STATE);
    suppress_widget_hover();
    return;
  }
  // Placed on every call: a window the user moved goes back to the corner.
  if (auto monitor = window_monitor(STATE); monitor && *monitor) {
    if (auto outer = shell::outer_size(STATE)) {
      config::WindowPosition at = corner_position((*monitor)->frame, *outer);
      (void)shell::set_position(STATE, at.x, at.y);
    }
  }
  (void)shell::show(STATE);
  unminimize_hidden_window(STATE);
  suppress_widget_hover();
}

std::int64_t overlap_area(const shell::Rect& a, const shell::Rect& b) {
  auto axis = [](std::int64_t a0, std::int64_t alen, std::int64_t b0, std::int64_t blen) {
    return std::max<std::int64_t>(0, std::min(a0 + alen, b0 + blen) - std::max(a0, b0));
  };
  return axis(a.x, a.width, b.x, b.width) * axis(a.y, a.height, b.y, b.height);
}

std::optional<std::size_t> best_monitor(const shell::Rect& window, const std::vector<shell::Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  std::size_t best = 0;
  std::int64_t best_area = overlap_area(window, monitors[0].frame);
  for (std::size_t i = 1; i < monitors.size(); ++i) {
    std::int64_t area = overlap_area(window, monitors[i].frame);
    if (area > best_area) best = i, best_area = area;
  }
  return best;
}

bool half_on_a_monitor(const shell::Rect& window, const std::vector<shell::Monitor>& monitors) {
  std::int64_t area = std::int64_t{window.width} * window.height;
  return std::any_of(monitors.begin(), monitors.end(),
                     [&](const shell::Monitor& m) { return 2 * overlap_area(window, m.frame) >= area; });
}

std::optional<std::size_t> nearest_monitor(const shell::Rect& window, const std::vector<shell::Monitor>& monitors) {
  auto best = best_monitor(window, monitors);
  if (!best || overlap_area(window, monitors[*best].frame) > 0) return best;
  // No overlap: the gap between the rectangles on each axis decides.
  auto gap = [](std::int64_t a0, std::int64_t alen, std::int64_t b0, std::int64_t blen) {
    return std::max<std::int64_t>({0, b0 - (a0 + alen), a0 - (b0 + blen)});
  };
  auto distance = [&](const shell::Rect& f) {
    std::int64_t dx = gap(window.x, window.width, f.x, f.width);
    std::int64_t dy = gap(window.y, window.height, f.y, f.height);
    return dx * dx + dy * dy;
  };
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < monitors.size(); ++i)
    if (distance(monitors[i].frame) < distance(monitors[nearest].frame)) nearest = i;
  return nearest;
}

shell::Rect fit_into(const shell::Rect& window, const shell::Rect& frame) {
  shell::Rect out;
  out.width = std::min(window.width, frame.width);
  out.height = std::min(window.height, frame.height);
  auto axis = [](std::int64_t at, std::int64_t len, std::int64_t f0, std::int64_t flen) {
    return static_cast<std::int32_t>(std::clamp(at, f0, f0 + flen - len));
  };
  out.x = axis(window.x, out.width, frame.x, frame.width);
  out.y = axis(window.y, out.height, frame.y, frame.height);
  return out;
}

shell::Rect on_screen_bounds(const shell::Rect& window, const std::vector<shell::Monitor>& monitors) {
  if (monitors.empty() || half_on_a_monitor(window, monitors)) return window;
  return fit_into(window, monitors[*nearest_monitor(window, monitors)].frame);
}

std::optional<shell::Monitor> remaximize_monitor(const shell::Rect& frame, const std::vector<shell::Monitor>& monitors) {
  auto best = best_monitor(frame, monitors);
  if (!best || overlap_area(frame, monitors[*best].frame) == 0) return std::nullopt;
  return monitors[*best];
}

config::WindowPosition corner_position(const shell::Rect& monitor, shell::Size outer) {
  std::int64_t x = std::int64_t{monitor.x} + monitor.width - outer.width - CORNER_MARGIN;
  std::int64_t y = std::int64_t{monitor.y} + monitor.height - outer.height - CORNER_MARGIN;
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

Result<std::optional<shell::Monitor>> window_monitor(std::string_view label) {
  auto pos = shell::outer_position(label);
  if (!pos) return err(pos.error());
  auto size = shell::outer_size(label);
  if (!size) return err(size.error());
  std::vector<shell::Monitor> list = shell::monitors();
  if (auto best = best_monitor({pos->x, pos->y, size->width, size->height}, list)) {
    return std::optional<shell::Monitor>(list[*best]);
  }
  return shell::current_monitor(label);
}

void restore_widget_bounds(const config::WindowBounds& bounds) {
  if (!shell::has_window(WIDGET)) return;
  // Bounds on a monitor that is gone would leave a sliver that the window manager keeps.
  shell::Rect placed = on_screen_now(rect_of(bounds));
  place_widget(placed);
  record_widget_bounds(placed);
  video::follow_widget(WIDGET);
}

void cover_system_bars_for_video() {
  if (shell::has_window(VIDEO)) platform::cover_system_bars(VIDEO, true);
}

Result<bool> toggle_widget_maximize(AppState& app) {
  if (!shell::has_window(WIDGET)) return err("Окно виджета не найдено");
  auto taken = app.restore_bounds.with([](std::optional<config::WindowBounds>& b) {
    auto saved = b;
    b.reset();
    return saved;
  });
  if (!taken) return err(taken.error());
  if (auto cleared = app.maximized_frame.set(std::nullopt); !cleared) return err(cleared.error());

  if (*taken) {
    if (shell::has_window(VIDEO)) platform::cover_system_bars(VIDEO, false);
    platform::cover_system_bars(WIDGET, false);
    restore_widget_bounds(**taken);
    apply_video_opacity(app);
    suppress_widget_hover();
    return false;
  }

  auto pos = shell::outer_position(WIDGET);
  if (!pos) return err(fmt::format("Не удалось узнать позицию окна: {}", pos.error()));
  auto size = shell::outer_size(WIDGET);
  if (!size) return err(fmt::format("Не удалось узнать размер окна: {}", size.error()));
  auto monitor = window_monitor(WIDGET);
  if (!monitor) return err(fmt::format("Не удалось определить монитор: {}", monitor.error()));
  if (!*monitor) return err("Не удалось определить монитор виджета");
  const shell::Rect& frame = (*monitor)->frame;
  log::info(fmt::format("разворот на монитор {}", monitor_text(**monitor)));
  // Stored before the widget changes, so the resize and move that follow are not recorded.
  if (auto stored = app.restore_bounds.set(config::WindowBounds{pos->x, pos->y, size->width, size->height});
      !stored) {
    return err(stored.error());
  }
  if (auto stored = app.maximized_frame.set(bounds_of(frame)); !stored) return err(stored.error());
  place_widget(frame);
  platform::cover_system_bars(WIDGET, true);
  cover_system_bars_for_video();
  video::follow_widget(WIDGET);
  apply_video_opacity(app);
  suppress_hover();
  return true;
}

void follow_monitors() { follow_monitors(app_state()); }

void follow_monitors(AppState& app) {
  if (!shell::has_window(WIDGET)) return;
  std::vector<shell::Monitor> list = shell::monitors();
  log::info(fmt::format("мониторы изменились, их теперь {}", list.size()));
  // GDK may report a moment with no monitor at all in between: nothing to place onto yet.
  if (list.empty()) return;
  auto frame = app.maximized_frame.get();
  if (!usable(frame)) return;
  if (!*frame) {
    bring_widget_on_screen();
    return;
  }
  auto next = remaximize_monitor(rect_of(**frame), list);
  if (!next) {
    log::info("монитора развёрнутого виджета больше нет, возвращаю виджет");
    if (auto restored = toggle_widget_maximize(app); !restored) {
      log::error(restored.error());
      return;
    }
    // The page asked for neither: it learns here that the widget is normal again.
    (void)shell::emit_to(WIDGET, "widget-maximized", "false");
    return;
  }
  if (next->frame != rect_of(**frame)) {
    log::info(fmt::format("мониторы изменились: разворот на монитор {}", monitor_text(*next)));
    if (!usable(app.maximized_frame.set(bounds_of(next->frame)))) return;
  }
  // Also when its monitor stayed as it was: the window manager may have moved the widget.
  place_widget(next->frame);
  video::follow_widget(WIDGET);
}

}  // namespace tk
