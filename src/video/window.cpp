// The video window: a borderless, pointer-transparent GTK window with rounded corners kept
// under the widget, showing the presenter's drawing area.
#include <gtk/gtk.h>

#include <fmt/format.h>

#include "state/state.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"
#include "video/internal.hpp"
#include "video/presenter.hpp"
#include "video/video.hpp"

namespace tk::video {

namespace {

constexpr const char* VIDEO = "video";
// The widget page's corner radius, so the window's square corners do not show around it.
constexpr int CORNER_RADIUS = 8;

}  // namespace

Status init(std::string_view widget_label) { return init(app_state(), widget_label); }

Status init(AppState& app, std::string_view widget_label) {
  GtkWindow* widget = shell::native_window(widget_label);
  if (!widget) return err("окно виджета не найдено");

  // Without a compositor every transparent pixel of the widget is black and would hide the
  // video completely; the page then plays by itself.
  if (!gdk_screen_is_composited(gtk_window_get_screen(widget))) {
    return err("окно видео: экран без композитного менеджера — прозрачный виджет закрыл бы видео");
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, "Тивра Келм — видео");
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show(area);
  shell::register_window(VIDEO, w);
  if (shell::native_window(VIDEO) != w) {
    gtk_widget_destroy(window);
    return err("окно видео: оболочка не приняла окно");
  }

  if (Status s = platform::ignore_pointer(VIDEO); !s) return err(fmt::format("окно видео без мыши: {}", s.error()));
  if (Status s = platform::round_corners(VIDEO, CORNER_RADIUS); !s) return err(fmt::format("окно видео: {}", s.error()));

  if (shell::native_window(widget_label)) platform::attach_below(VIDEO, widget_label);

  auto surface = SurfaceCell::create(area);
  if (!surface) return err(fmt::format("кадр cairo: {}", surface.error()));

  return start(app, std::move(surface.value()));
}

void follow_widget(std::string_view widget_label) {
  if (!shell::native_window(widget_label) || !shell::native_window(VIDEO)) return;
  // A mapped widget is followed to where it last reported itself: read live while the window
  // manager places it, it can be at 0,0 for a moment, and no later event would mend that.
  // Hidden, its place is where it will be mapped.
  auto bounds = shell::reported_bounds(widget_label);
  if (!bounds || bounds->width == 0 || bounds->height == 0) {
    auto position = shell::outer_position(widget_label);
    auto size = shell::outer_size(widget_label);
    if (!position || !size) return;
    bounds = shell::Rect{position->x, position->y, size->width, size->height};
  }
  (void)shell::set_size(VIDEO, bounds->width, bounds->height);
  (void)shell::set_position(VIDEO, bounds->x, bounds->y);
  if (auto video = current()) schedule_pass(*video->app);
}

void stack_below_widget(std::string_view widget_label) {
  if (!shell::native_window(widget_label) || !shell::native_window(VIDEO)) return;
  platform::restack_below(VIDEO, widget_label);
}

}  // namespace tk::video
