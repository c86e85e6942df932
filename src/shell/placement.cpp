// Where a window is, read from X. GTK answers a window hidden after a show with its own last
// request, which knows nothing of the user's drags since; the window manager, on letting the
// window go, puts its native window back where its frame was, so that is read instead. During a
// move drag the frame's place is read too, as the window manager may report it only at the end.
#include "shell/internal.hpp"

#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

namespace tk::shell::detail {

std::optional<Point> native_corner(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
  GdkDisplay* gd = gdk_window_get_display(gw);
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  gdk_x11_display_error_trap_push(gd);
  // The frame, while the window manager still holds the window, is the ancestor below the root.
  ::Window top = GDK_WINDOW_XID(gw);
  bool known = false;
  for (int depth = 0; depth < 16; ++depth) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, top, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == 0 || parent == root) {
      known = true;
      break;
    }
    top = parent;
  }
  int x = 0, y = 0;
  if (known) {
    ::Window root = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    known = XGetGeometry(d, top, &root, &x, &y, &width, &height, &border, &depth) != 0;
  }
  if (gdk_x11_display_error_trap_pop(gd) != 0 || !known) return std::nullopt;
  return Point{x, y};
}

void move_native(Window& w, Point at) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  GdkDisplay* gd = gdk_window_get_display(gw);
  // Still inside its frame, the move goes to the window manager, which reads it after it has
  // let the window go, so it lands on the screen's coordinates all the same.
  gdk_x11_display_error_trap_push(gd);
  XMoveWindow(GDK_DISPLAY_XDISPLAY(gd), GDK_WINDOW_XID(gw), at.x, at.y);
  XFlush(GDK_DISPLAY_XDISPLAY(gd));
  gdk_x11_display_error_trap_pop_ignored(gd);
}

bool first_button_held(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return false;
  GdkDisplay* gd = gdk_window_get_display(gw);
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  gdk_x11_display_error_trap_push(gd);
  bool known = XQueryPointer(d, GDK_WINDOW_XID(gw), &root, &child, &rx, &ry, &wx, &wy, &mask) != 0;
  gdk_x11_display_error_trap_pop_ignored(gd);
  return known && (mask & Button1Mask) != 0;
}

std::optional<Point> pointer_at(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
  GdkDisplay* gd = gdk_window_get_display(gw);
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  gdk_x11_display_error_trap_push(gd);
  bool known = XQueryPointer(GDK_DISPLAY_XDISPLAY(gd), GDK_WINDOW_XID(gw), &root, &child, &rx, &ry, &wx, &wy,
                             &mask) != 0;
  gdk_x11_display_error_trap_pop_ignored(gd);
  if (!known) return std::nullopt;
  return Point{rx, ry};
}

void cancel_move_drag(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  GdkDisplay* gd = gdk_window_get_display(gw);
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  constexpr long MOVERESIZE_CANCEL = 11;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = GDK_WINDOW_XID(gw);
  ev.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(gd, "_NET_WM_MOVERESIZE");
  ev.xclient.format = 32;
  ev.xclient.data.l[2] = MOVERESIZE_CANCEL;
  ev.xclient.data.l[4] = 1;  // sent by a normal program
  gdk_x11_display_error_trap_push(gd);
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(d);
  gdk_x11_display_error_trap_pop_ignored(gd);
}

}  // namespace tk::shell::detail
