/*
 * Builds the one shell::AppContext the program hands to the shell at start-up: three window specs,
 * the operations granted to the pages, and an icon computed in memory. app_context() calls the
 * helpers above it once, on first use, and gives out the same object from then on. The three
 * windows load the same index.html and differ by the query string in the URL. All start invisible,
 * so the setup step can place and size them before one is shown.
 */
#include "app/context.hpp"

#include <algorithm>
#include <cmath>

#include "shell/assets.hpp"

namespace tk {
namespace {

// The label is the key by which other code reaches this window: hover.cpp sends its events to
// "widget" and start-up attaches the video to it, so a rename has to be made there too.
shell::WindowSpec widget_window() {
  shell::WindowSpec w;
  w.label = "widget";
  w.url = "index.html";
  w.title = "Тивра Келм";
  w.size = {480, 270};
  w.min_size = shell::Size{200, 120};
  // Start-up calls restore_widget_bounds before it reveals the widget, so the position comes from
  // the saved settings rather than from centring.
  w.centered = false;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.visible = false;
  w.focused = true;
  return w;
}

// A fixed-size dialog, so unlike the other two windows it sets no minimum size.
shell::WindowSpec settings_window() {
  shell::WindowSpec w;
  w.label = "settings";
  w.url = "index.html?window=settings";
  w.title = "Тивра Келм — настройки";
  w.size = {760, 620};
  w.centered = true;
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = false;
  w.closable = true;
  w.decorations = true;
  w.transparent = false;
  w.background = "#1a1c20";  // the page's own, from the first frame
  w.shadow = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.visible = false;
  w.focused = true;
  return w;
}

// Shares its background colour with the settings window; both are opaque, so a changed page colour
// has to be changed in both specs.
shell::WindowSpec state_window() {
  shell::WindowSpec w;
  w.label = "state";
  w.url = "index.html?window=state";
  w.title = "Тивра Келм — состояние камеры";
  w.size = {460, 480};
  w.min_size = shell::Size{260, 200};
  w.centered = false;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = false;
  w.closable = true;
  w.decorations = true;
  w.transparent = false;
  w.background = "#1a1c20";  // the page's own, from the first frame
  w.shadow = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.visible = false;
  w.focused = true;
  return w;
}

// One grant set for the pages of widget, settings, state and video. The shell's default set
// (the first nine groups) plus the window actions and start with the session.
std::set<std::string> front_end_access() {
  // The result is a set, so order and repeats carry no meaning; the grouping only helps the
  // reader.
  return {
      // application
      "app.version", "app.name", "app.shell_version", "app.identifier", "app.bundle_type",
      "app.register_listener", "app.remove_listener", "app.supports_multiple_windows",
      // events
      "event.emit", "event.emit_to", "event.listen", "event.unlisten",
      // images
      "image.from_bytes", "image.from_path", "image.new", "image.rgba", "image.size",
      // menus
      "menu.append", "menu.create_default", "menu.get", "menu.insert", "menu.is_checked",
      "menu.is_enabled", "menu.items", "menu.new", "menu.popup", "menu.prepend", "menu.remove",
      "menu.remove_at", "menu.set_accelerator", "menu.set_as_app_menu", "menu.set_as_help_menu",
      "menu.set_as_window_menu", "menu.set_as_windows_menu", "menu.set_checked",
      "menu.set_enabled", "menu.set_icon", "menu.set_text", "menu.text",
      // paths
      "path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join",
      "path.normalize", "path.resolve", "path.resolve_directory",
      // resources
      "resources.close",
      // tray
      "tray.get_by_id", "tray.new", "tray.remove_by_id", "tray.set_icon",
      "tray.set_icon_as_template", "tray.set_icon_with_as_template", "tray.set_menu",
      "tray.set_show_menu_on_left_click", "tray.set_temp_dir_path", "tray.set_title",
      "tray.set_tooltip", "tray.set_visible",
      // webviews
      "webview.get_all_webviews", "webview.toggle_devtools", "webview.position",
      "webview.size",
      // window queries
      "window.activity_name", "window.available_monitors", "window.current_monitor",
      "window.cursor_position", "window.get_all_windows", "window.inner_position",
      "window.inner_size", "window.toggle_maximize", "window.is_always_on_top",
      "window.is_closable", "window.is_decorated", "window.is_enabled", "window.is_focused",
      "window.is_fullscreen", "window.is_maximizable", "window.is_maximized",
      "window.is_minimizable", "window.is_minimized", "window.is_resizable", "window.is_visible",
      "window.monitor_from_point", "window.outer_position", "window.outer_size",
      "window.primary_monitor", "window.scale_factor", "window.scene_identifier",
      "window.theme", "window.title",
      // window actions
      "window.set_always_on_top", "window.set_focus", "window.set_size",
      "window.start_dragging", "window.start_resize_dragging",
      // start with the user's session
      "autostart.enable", "autostart.disable", "autostart.is_enabled",
  };
}

// Distance from p to the segment a-b.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  // t is how far along a-b the projection of p falls, clamped so that points beyond an end measure
  // to that end, which rounds the strokes. For p (16, 3), a (16, 7), b (4, 25) it is -72 / 468,
  // clamped to 0, and the distance is 4. The ends must differ, or the division is by zero.
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  double cx = ax + t * dx - px, cy = ay + t * dy - py;
  return std::sqrt(cx * cx + cy * cy);
}

}  // namespace

std::vector<std::uint8_t> default_icon_rgba() {
  constexpr int n = 32, samples = 4;
  // Row 0 is the top, so the apex has the smaller y. A stroke reaches 2.75 to each side of its
  // line, which keeps the shape within 1.25 to 30.75 across and 4.25 to 27.75 down, inside the
  // 32-pixel square.
  constexpr double apex_x = 16, apex_y = 7, foot_y = 25, left_x = 4, right_x = 28, half_width = 2.75;
  constexpr std::uint8_t green[3] = {0x1b, 0x5e, 0x20};
  std::vector<std::uint8_t> out(n * n * 4);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Coverage of the chevron's two strokes, sampled 4 x 4 per pixel for smooth edges.
      int inside = 0;
      for (int sy = 0; sy < samples; ++sy)
        for (int sx = 0; sx < samples; ++sx) {
          // Samples sit at the centres of the sub-cells: offsets 0.125, 0.375, 0.625 and 0.875 in
          // each direction.
          double px = x + (sx + 0.5) / samples, py = y + (sy + 0.5) / samples;
          // Taking the nearer stroke counts a sample once even where both overlap at the apex, so
          // cover never exceeds 1.
          double d = std::min(segment_distance(px, py, apex_x, apex_y, left_x, foot_y),
                              segment_distance(px, py, apex_x, apex_y, right_x, foot_y));
          if (d <= half_width) ++inside;
        }
      double cover = static_cast<double>(inside) / (samples * samples);
      // Pixels run row by row, four bytes each: x 1, y 2 starts at byte (2 * 32 + 1) * 4 = 260.
      std::uint8_t* p = &out[(y * n + x) * 4];
      // Blends from white at cover 0 to the full green at 1. With 8 of 16 samples inside, the
      // middle channel is 255 - 161 * 0.5 = 174.5, rounded to 175.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::lround(255 + (green[c] - 255) * cover));
      p[3] = 255;
    }
  return out;
}

const shell::AppContext& app_context() {
  // A function-local static is initialised once even if threads race to the first call, and the
  // returned reference stays valid until the program exits.
  static const shell::AppContext context = [] {
    shell::AppContext c;
    c.product_name = "Тивра Келм";
    c.version = "0.1.0";
    c.package_name = "tivra-kelm";
    c.description = "Тивра Келм — виджет одной камеры поверх окон";
    // The single-instance service's bus name; packaging may give the bundle its own.
    c.application_id = "org.tivrakelm.TivraKelm";
    c.windows = {widget_window(), settings_window(), state_window()};
    c.granted_ops = front_end_access();
    c.icon_rgba = default_icon_rgba();
    // Must equal n in default_icon_rgba(), whose buffer is 32 * 32 * 4 = 4096 bytes.
    c.icon_size = 32;
    c.assets = shell::page_assets();
    // Needed for the widget, the one window of the three with a transparent background.
    c.transparent_windows = true;
    c.prefer_dark_theme = true;
    c.global_page_object = false;
    return c;
  }();
  return context;
}

}  // namespace tk
