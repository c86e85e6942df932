// The window manager's frame around a window, also before the window was ever mapped: a
// window placed by its outer size before its first map would otherwise count its content
// only, and the frame would land beside the place asked for.
#include "shell/internal.hpp"

#include <poll.h>

#include <chrono>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

namespace tk::shell::detail {
namespace {

// How long the main thread waits for the window manager to answer a request for the frame.
constexpr std::chrono::milliseconds ANSWER_WAIT{1000};

std::optional<FrameExtents> read_extents(GdkDisplay* gd, ::Window xid, Atom atom) {
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(gd);
  int rc = XGetWindowProperty(d, xid, atom, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gd);
  std::optional<FrameExtents> out;
  if (rc == Success && type == XA_CARDINAL && format == 32 && count == 4) {
    // Xlib hands 32-bit items as longs: left, right, top, bottom.
    const auto* v = reinterpret_cast<const long*>(data);
    out = FrameExtents{static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
                       static_cast<std::uint32_t>(v[2]), static_cast<std::uint32_t>(v[3])};
  }
  if (data) XFree(data);
  return out;
}

struct Awaited {
  ::Window window;
  Atom atom;
  bool seen = false;
};

// Notes the property change but leaves every event in the queue for GDK.
int note_change(Display*, XEvent* e, XPointer arg) {
  auto* a = reinterpret_cast<Awaited*>(arg);
  if (e->type == PropertyNotify && e->xproperty.window == a->window && e->xproperty.atom == a->atom) a->seen = true;
  return False;
}

// Until the change has come in on the display's connection or the time is up.
void wait_for_change(Display* d, Awaited& awaited) {
  auto deadline = std::chrono::steady_clock::now() + ANSWER_WAIT;
  for (;;) {
    XEvent unused;
    // Scans the queue after reading what has arrived, without blocking.
    XCheckIfEvent(d, &unused, note_change, reinterpret_cast<XPointer>(&awaited));
    if (awaited.seen) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

}  // namespace

std::optional<FrameExtents> frame_extents(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return w.frame;
  GdkDisplay* gd = gdk_window_get_display(gw);
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  ::Window xid = GDK_WINDOW_XID(gw);
  Atom atom = gdk_x11_get_xatom_by_name_for_display(gd, "_NET_FRAME_EXTENTS");
  if (gtk_widget_get_mapped(GTK_WIDGET(w.window))) {
    if (auto known = read_extents(gd, xid, atom)) w.frame = known;
    return w.frame;
  }
  // Unmapped: openbox zeroes the property of a withdrawn window, so the frame it had stands.
  if (w.frame) return w.frame;
  if (w.frame_asked) return read_extents(gd, xid, atom);
  GdkScreen* screen = gdk_window_get_screen(gw);
  if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
    return std::nullopt;
  // Asked once: a window manager that does not answer costs the wait only once.
  w.frame_asked = true;
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = xid;
  request.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(gd, "_NET_REQUEST_FRAME_EXTENTS");
  request.xclient.format = 32;
  ::Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(screen));
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XFlush(d);
  Awaited awaited{xid, atom};
  wait_for_change(d, awaited);
  if (auto answered = read_extents(gd, xid, atom)) w.frame = answered;
  return w.frame;
}

}  // namespace tk::shell::detail
