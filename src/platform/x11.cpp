#include "platform/platform.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/shell.hpp"

// Xlib names its result type Status, as a macro; our own Status is declared above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#undef Status

namespace tk::platform {
namespace {

// The window's GDK window when it is an X11 one; nullptr otherwise.
GdkWindow* x11_window(GtkWindow* w) {
  if (!w) return nullptr;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return nullptr;
  return gw;
}

void restack(std::string_view child, std::string_view parent) {
  GdkWindow* c = x11_window(shell::native_window(child));
  GdkWindow* p = x11_window(shell::native_window(parent));
  if (!c || !p) return;
  // Window managers ignore sibling hints of restack requests; two raises in this order
  // leave the child directly below the parent.
  gdk_window_raise(c);
  gdk_window_raise(p);
}

// The labels of a pair, kept on both windows for their signal handlers.
struct Pair {
  std::string child;
  std::string parent;
};

gboolean on_pair_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* pair = static_cast<Pair*>(data);
  restack(pair->child, pair->parent);
  return FALSE;
}

gboolean on_child_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* pair = static_cast<Pair*>(data);
  // A window manager forgets a transient's link while the window it is transient for is
  // withdrawn; naming it again makes the manager link the pair anew.
  GdkWindow* c = x11_window(shell::native_window(pair->child));
  GdkWindow* p = x11_window(shell::native_window(pair->parent));
  if (c && p) gdk_window_set_transient_for(p, c);
  restack(pair->child, pair->parent);
  return FALSE;
}

// The window manager drops a window's states when it is withdrawn, and GTK then forgets a
// keep-above that was set after the window was first shown: set it again at every map.
void on_pair_map(GtkWidget* w, gpointer) { gtk_window_set_keep_above(GTK_WINDOW(w), TRUE); }

void keep_restacked(GtkWindow* w, const char* key, std::string_view child, std::string_view parent,
                    bool is_parent) {
  if (g_object_get_data(G_OBJECT(w), key)) return;  // attached once
  auto* pair = new Pair{std::string(child), std::string(parent)};
  g_object_set_data_full(G_OBJECT(w), key, pair, [](gpointer p) { delete static_cast<Pair*>(p); });
  g_signal_connect(w, "map", G_CALLBACK(on_pair_map), nullptr);
  if (is_parent) {
    g_signal_connect(w, "map-event", G_CALLBACK(on_pair_event), pair);
    g_signal_connect(w, "focus-in-event", G_CALLBACK(on_pair_event), pair);
  } else {
    g_signal_connect(w, "map-event", G_CALLBACK(on_child_mapped), pair);
  }
}

// A rounded rectangle as rows of rectangles: one per pixel row of the corners.
std::vector<XRectangle> rounded_rows(int width, int height, int radius) {
  std::vector<XRectangle> rows;
  int r = std::min({radius, width / 2, height / 2});
  auto add = [&](int x, int y, int w, int h) {
    rows.push_back(XRectangle{short(x), short(y), static_cast<unsigned short>(w), static_cast<unsigned short>(h)});
  };
  std::vector<int> insets;
  for (int row = 0; row < r; ++row) {
    double dy = r - row - 0.5;  // from the corner circle's centre at (r, r)
    insets.push_back(static_cast<int>(r - std::sqrt(std::max(0.0, double(r) * r - dy * dy)) + 0.5));
  }
  for (int row = 0; row < r; ++row) add(insets[row], row, width - 2 * insets[row], 1);
  add(0, r, width, height - 2 * r);
  for (int row = r - 1; row >= 0; --row) add(insets[row], height - 1 - row, width - 2 * insets[row], 1);
  return rows;
}

void apply_rounded(GtkWidget* w, int radius) {
  GdkWindow* gw = x11_window(GTK_WINDOW(w));
  if (!gw) return;
  int scale = gdk_window_get_scale_factor(gw);
  auto rows = rounded_rows(gdk_window_get_width(gw) * scale, gdk_window_get_height(gw) * scale, radius * scale);
  // Straight to the X server: GDK puts a toplevel's shape through only when it recomputes
  // the window's clip, which a shape set between two resizes never reaches.
  GdkDisplay* d = gdk_window_get_display(gw);
  gdk_x11_display_error_trap_push(d);
  XShapeCombineRectangles(GDK_DISPLAY_XDISPLAY(d), GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, rows.data(),
                          static_cast<int>(rows.size()), ShapeSet, YXBanded);
  gdk_x11_display_error_trap_pop_ignored(d);
}

gboolean on_shaped_configure(GtkWidget* w, GdkEvent*, gpointer data) {
  apply_rounded(w, GPOINTER_TO_INT(data));
  return FALSE;
}

}  // namespace

void attach_below(std::string_view child, std::string_view parent) {
  shell::run_on_main([c = std::string(child), p = std::string(parent)] {
    GtkWindow* cw = shell::native_window(c);
    GtkWindow* pw = shell::native_window(p);
    if (!cw || !pw || cw == pw) return;
    gtk_window_set_keep_above(cw, TRUE);
    gtk_window_set_keep_above(pw, TRUE);
    // Window managers keep a transient window above the one it is transient for, raising
    // it whenever that one is raised: so the parent is made transient for the child, and
    // the window manager itself keeps the child directly below. (The other way round, a
    // raise of the parent lifts the child over it.)
    gtk_window_set_transient_for(pw, cw);
    keep_restacked(pw, "tk-restack-parent", c, p, true);
    keep_restacked(cw, "tk-restack-child", c, p, false);
    restack(c, p);
  });
}

void restack_below(std::string_view child, std::string_view parent) {
  shell::run_on_main([c = std::string(child), p = std::string(parent)] { restack(c, p); });
}

void set_window_alpha(std::string_view label, double alpha) {
  shell::run_on_main([l = std::string(label), alpha] {
    // On a top-level this is _NET_WM_WINDOW_OPACITY, also when set before the window exists.
    if (GtkWindow* w = shell::native_window(l)) gtk_widget_set_opacity(GTK_WIDGET(w), alpha);
  });
}

void cover_system_bars(std::string_view label, bool cover) {
  shell::run_on_main([l = std::string(label), cover] {
    GtkWindow* w = shell::native_window(l);
    if (!w) return;
    if (!cover) {
      gtk_window_unfullscreen(w);
      gtk_window_set_keep_above(w, TRUE);
      return;
    }
    GdkWindow* gw = x11_window(w);
    GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw) : nullptr;
    GdkDisplay* display = gdk_screen_get_display(gtk_window_get_screen(w));
    int index = -1;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      if (gdk_display_get_monitor(display, i) == monitor) index = i;
    if (index >= 0) {
      gtk_window_fullscreen_on_monitor(w, gtk_window_get_screen(w), index);
    } else {
      gtk_window_fullscreen(w);
    }
  });
}

std::optional<PointerSample> mouse_at(std::string_view label) {
  GdkWindow* gw = x11_window(shell::native_window(label));
  if (!gw) return std::nullopt;
  GdkDisplay* gd = gdk_window_get_display(gw);
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  ::Window own = GDK_WINDOW_XID(gw);
  ::Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(gw)));

  // Other clients' windows (the frame above ours, the one under the pointer) may vanish
  // between two calls: their errors must not reach GDK's fatal handler.
  gdk_x11_display_error_trap_push(gd);
  ::Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  bool same_screen = XQueryPointer(d, root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  // Our top-level ancestor: the frame of a window manager, or the window itself.
  ::Window top = own;
  bool tree_ok = true;
  for (;;) {
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, top, &r, &parent, &children, &n)) {
      tree_ok = false;
      break;
    }
    if (children) XFree(children);
    if (parent == 0 || parent == r) break;
    top = parent;
  }
  gint error = gdk_x11_display_error_trap_pop(gd);
  if (error || !tree_ok) return std::nullopt;
  PointerSample sample;
  sample.x = rx;
  sample.y = ry;
  sample.over = same_screen && child != 0 && child == top;
  return sample;
}

Status ignore_pointer(std::string_view label) {
  GtkWindow* w = shell::native_window(label);
  if (!w) return err(fmt::format("окно «{}» не найдено", label));
  // An empty input shape, kept by GTK across realizing the window again.
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(GTK_WIDGET(w), empty);
  cairo_region_destroy(empty);
  return {};
}

Status round_corners(std::string_view label, int radius) {
  GtkWindow* w = shell::native_window(label);
  if (!w) return err(fmt::format("окно «{}» не найдено", label));
  if (g_object_get_data(G_OBJECT(w), "tk-rounded")) return {};
  g_object_set_data(G_OBJECT(w), "tk-rounded", GINT_TO_POINTER(1));
  g_signal_connect(w, "configure-event", G_CALLBACK(on_shaped_configure), GINT_TO_POINTER(radius));
  g_signal_connect(w, "map-event", G_CALLBACK(on_shaped_configure), GINT_TO_POINTER(radius));
  apply_rounded(GTK_WIDGET(w), radius);
  return {};
}

}  // namespace tk::platform
