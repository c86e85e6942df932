// The X11 window operations and the pointer watch against the real shell, window manager
// and compositor: stacking the video window under the widget, its opacity, covering the
// screen, sampling the pointer, and hover with its events and opacity.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#undef None
#undef Status
#undef Bool

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/hover.hpp"
#include "state/state.hpp"
#include "harness.hpp"
#include "platform/platform.hpp"

using harness::js_json;
using harness::spin_for;
using harness::spin_until;
using nlohmann::json;
namespace shell = tk::shell;
namespace platform = tk::platform;

namespace {

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
::Window xid(const char* label) {
  GtkWindow* w = shell::native_window(label);
  GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
  return gw ? GDK_WINDOW_XID(gw) : 0;
}
Atom atom(const char* name) { return XInternAtom(xdisplay(), name, False); }

// A 32-bit property as a list of values; empty when the property is absent.
std::vector<unsigned long> property(::Window w, const char* name, Atom type = AnyPropertyType) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  if (XGetWindowProperty(xdisplay(), w, atom(name), 0, 1024, False, type, &actual, &format, &n, &after, &data) ==
          Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + n);
  }
  if (data) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return out;
}

// Client windows, bottom to top, as the window manager stacks them.
std::vector<unsigned long> stacking() {
  return property(DefaultRootWindow(xdisplay()), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
}
bool directly_below(::Window lower, ::Window upper) {
  auto s = stacking();
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == lower) return s[i + 1] == upper;
  return false;
}
// The stacking by label, for failure messages.
std::string stacking_text() {
  std::string out;
  for (auto w : stacking()) {
    std::string name = std::to_string(w);
    for (const char* l : {"widget", "settings", "state", "video"})
      if (xid(l) == w) name = l;
    out += name + " ";
  }
  return out;
}
// Returns once the window manager has handled every request sent before: it answers
// _NET_REQUEST_FRAME_EXTENTS in turn, on a window of ours it does not manage.
bool wm_sync() {
  static ::Window probe = XCreateSimpleWindow(xdisplay(), DefaultRootWindow(xdisplay()), 0, 0, 1, 1, 0, 0, 0);
  XDeleteProperty(xdisplay(), probe, atom("_NET_FRAME_EXTENTS"));
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = probe;
  e.xclient.message_type = atom("_NET_REQUEST_FRAME_EXTENTS");
  e.xclient.format = 32;
  XSendEvent(xdisplay(), DefaultRootWindow(xdisplay()), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
  XFlush(xdisplay());
  return spin_until([] { return !property(probe, "_NET_FRAME_EXTENTS", XA_CARDINAL).empty(); }, 30);
}
// The stacking once it has settled: the condition holds half a second without a break. A
// single look may come before the window manager acted, or between two of its restacks.
bool settles(const std::function<bool()>& pred) {
  std::optional<std::chrono::steady_clock::time_point> since;
  return spin_until([&] {
    auto now = std::chrono::steady_clock::now();
    if (!pred()) {
      since.reset();
      return false;
    }
    if (!since) since = now;
    return now - *since >= std::chrono::milliseconds(500);
  }, 30);
}
bool has_state(::Window w, const char* state) {
  for (auto a : property(w, "_NET_WM_STATE", XA_ATOM))
    if (a == atom(state)) return true;
  return false;
}
// The opacity as the compositor reads it; absent means opaque.
double opacity(const char* label) {
  auto v = property(xid(label), "_NET_WM_WINDOW_OPACITY", XA_CARDINAL);
  if (v.empty()) return 1.0;
  return double(v[0] & 0xffffffffUL) / 0xffffffffUL;
}
// GTK keeps a widget's opacity in steps of 1/255.
bool opacity_is(const char* label, double alpha) { return std::abs(opacity(label) - alpha) < 0.5 / 255; }

void warp(int x, int y) {
  XWarpPointer(xdisplay(), 0, DefaultRootWindow(xdisplay()), 0, 0, 0, 0, x, y);
  XSync(xdisplay(), False);
}

bool viewable(const char* label) {
  XWindowAttributes a;
  ::Window w = xid(label);
  return w && XGetWindowAttributes(xdisplay(), w, &a) && a.map_state == IsViewable;
}

// Shown, then placed: the place is read back from the mapped window.
void place(const char* label, int x, int y, int w, int h) {
  ASSERT_TRUE(shell::show(label));
  ASSERT_TRUE(shell::set_size(label, w, h));
  ASSERT_TRUE(shell::set_position(label, x, y));
  ASSERT_TRUE(spin_until([&] {
    auto p = shell::outer_position(label);
    auto s = shell::inner_size(label);
    return viewable(label) && p && s && p->x == x && p->y == y && int(s->width) == w && int(s->height) == h;
  })) << label << " viewable " << viewable(label) << " at " << shell::outer_position(label)->x << ","
      << shell::outer_position(label)->y << " size " << shell::inner_size(label)->width << "x"
      << shell::inner_size(label)->height;
}

// The settings window (fixed size, always on top) over the widget's right part, focused and
// on top of everything.
void settings_over_widget() {
  ASSERT_TRUE(shell::show("settings"));
  ASSERT_TRUE(shell::set_position("settings", 250, 150));
  ASSERT_TRUE(shell::set_focus("settings"));
  ASSERT_TRUE(spin_until([] {
    auto p = shell::outer_position("settings");
    auto st = stacking();
    return viewable("settings") && p && p->x == 250 && p->y == 150 && !st.empty() && st.back() == xid("settings");
  }));
}

void hide_settings() {
  ASSERT_TRUE(shell::hide("settings"));
  ASSERT_TRUE(spin_until([] { return !viewable("settings"); }));
}

// The video window as the native video path makes it: no page, undecorated, never focused.
void make_video_window() {
  if (shell::has_window("video")) return;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "Тивра Келм — видео");
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
  shell::register_window("video", GTK_WINDOW(w));
}

// The widget and the video window on the same rectangle, the video attached below.
void widget_with_video() {
  make_video_window();
  place("widget", 100, 100, 480, 270);
  place("video", 100, 100, 480, 270);
  platform::attach_below("video", "widget");
  ASSERT_TRUE(wm_sync());
  ASSERT_TRUE(settles([] { return directly_below(xid("video"), xid("widget")); })) << stacking_text();
}

std::vector<json> events(const char* name) {
  std::vector<json> out;
  for (const auto& e : js_json("widget", "return window.__events")) {
    if (e[0] == name) out.push_back(e[1]);
  }
  return out;
}
void clear_events() { js_json("widget", "window.__events = []; return true"); }

}  // namespace

TEST(X11, VideoWindowStaysDirectlyBelowTheWidget) {
  widget_with_video();
  EXPECT_EQ(property(xid("widget"), "WM_TRANSIENT_FOR", XA_WINDOW), std::vector<unsigned long>{xid("video")});
  EXPECT_TRUE(spin_until([] { return has_state(xid("video"), "_NET_WM_STATE_ABOVE"); }));
  EXPECT_TRUE(has_state(xid("widget"), "_NET_WM_STATE_ABOVE"));

  // Whatever raises which: the video window ends up directly below the widget.
  struct Step {
    const char* what;
    std::function<void()> act;
  } steps[] = {
      {"video raised", [] { gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(shell::native_window("video")))); }},
      {"another window focused, then the widget",
       [] {
         settings_over_widget();
         ASSERT_TRUE(shell::set_focus("widget"));
         ASSERT_TRUE(spin_until([] { return gtk_window_is_active(shell::native_window("widget")); }));
       }},
      {"widget shown anew",
       [] {
         ASSERT_TRUE(shell::hide("widget"));
         ASSERT_TRUE(spin_until([] { return !viewable("widget"); }));
         ASSERT_TRUE(shell::show("widget"));
       }},
      {"video shown anew",
       [] {
         ASSERT_TRUE(shell::hide("video"));
         ASSERT_TRUE(spin_until([] { return !viewable("video"); }));
         ASSERT_TRUE(shell::show("video"));
       }},
      {"video raised once more",
       [] { gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(shell::native_window("video")))); }},
  };
  for (const auto& step : steps) {
    step.act();
    ASSERT_TRUE(wm_sync());
    EXPECT_TRUE(settles([] {
      return viewable("widget") && viewable("video") && directly_below(xid("video"), xid("widget"));
    })) << step.what << ": " << stacking_text();
  }
  hide_settings();

  // A window that is not there: nothing happens, nothing fails.
  platform::attach_below("video", "no-such-window");
  platform::restack_below("no-such-window", "widget");
  platform::set_window_alpha("no-such-window", 0.5);
  platform::cover_system_bars("no-such-window", true);
  EXPECT_FALSE(platform::mouse_at("no-such-window"));
  spin_for(0.1);
}

TEST(X11, AlphaIsTheWindowOpacityInTheOrderAsked) {
  make_video_window();
  platform::set_window_alpha("video", 0.4);
  EXPECT_TRUE(spin_until([] { return opacity_is("video", 0.4); }));
  // From another thread, several in a row: the last one asked stays.
  std::thread([] {
    for (double a : {0.1, 0.9, 0.25, 0.7}) platform::set_window_alpha("video", a);
  }).join();
  EXPECT_TRUE(spin_until([] { return opacity_is("video", 0.7); }));
  platform::set_window_alpha("video", 1.0);
  EXPECT_TRUE(spin_until([] { return property(xid("video"), "_NET_WM_WINDOW_OPACITY").empty(); }));
}

TEST(X11, CoverFillsTheMonitorAndUncoverKeepsAbove) {
  place("widget", 100, 100, 480, 270);
  GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                                    gtk_widget_get_window(GTK_WIDGET(shell::native_window("widget"))));
  GdkRectangle frame;
  gdk_monitor_get_geometry(m, &frame);
  int scale = gdk_monitor_get_scale_factor(m);
  platform::cover_system_bars("widget", true);
  EXPECT_TRUE(spin_until([&] {
    auto s = shell::inner_size("widget");
    auto p = shell::outer_position("widget");
    return has_state(xid("widget"), "_NET_WM_STATE_FULLSCREEN") && s && p && p->x == frame.x * scale &&
           p->y == frame.y * scale && int(s->width) == frame.width * scale && int(s->height) == frame.height * scale;
  }));
  platform::cover_system_bars("widget", false);
  EXPECT_TRUE(spin_until([] {
    return !has_state(xid("widget"), "_NET_WM_STATE_FULLSCREEN") && has_state(xid("widget"), "_NET_WM_STATE_ABOVE");
  }));
  place("widget", 100, 100, 480, 270);
}

TEST(X11, PointerSampleSaysWhetherTheWidgetIsOnTop) {
  widget_with_video();
  warp(300, 200);
  auto s = platform::mouse_at("widget");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->x, 300);
  EXPECT_EQ(s->y, 200);
  EXPECT_TRUE(s->over);
  // The video window under the widget is not what the pointer is over.
  EXPECT_FALSE(platform::mouse_at("video")->over);

  warp(50, 60);
  s = platform::mouse_at("widget");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->x, 50);
  EXPECT_EQ(s->y, 60);
  EXPECT_FALSE(s->over);

  settings_over_widget();
  warp(300, 200);
  EXPECT_FALSE(platform::mouse_at("widget")->over) << "another window above the widget there";
  warp(120, 120);
  EXPECT_TRUE(platform::mouse_at("widget")->over) << "the widget's own corner, outside the settings window";
  hide_settings();
}

// The video window lets clicks and hovering through to what lies below it, and is clipped
// to the widget's rounded corners at every size.
TEST(X11, VideoWindowIgnoresThePointerAndHasRoundCorners) {
  make_video_window();
  place("widget", 100, 100, 480, 270);
  place("video", 700, 400, 200, 100);
  warp(750, 450);
  ASSERT_TRUE(spin_until([] { return platform::mouse_at("video")->over; }));
  ASSERT_TRUE(platform::ignore_pointer("video"));
  EXPECT_TRUE(spin_until([] { return !platform::mouse_at("video")->over; }));
  EXPECT_FALSE(platform::ignore_pointer("no-such-window"));

  ASSERT_TRUE(platform::round_corners("video", 8));
  auto inside = [](int x, int y) {
    int n = 0, order = 0;
    XRectangle* r = XShapeGetRectangles(xdisplay(), xid("video"), ShapeBounding, &n, &order);
    bool hit = false;
    for (int i = 0; i < n; ++i)
      hit = hit || (x >= r[i].x && x < r[i].x + r[i].width && y >= r[i].y && y < r[i].y + r[i].height);
    if (r) XFree(r);
    return hit;
  };
  auto rounded = [&](int w, int h) {
    return !inside(0, 0) && !inside(w - 1, 0) && !inside(0, h - 1) && !inside(w - 1, h - 1) && inside(8, 0) &&
           inside(0, 8) && inside(w - 9, h - 1) && inside(w / 2, h / 2) && !inside(w, h / 2);
  };
  EXPECT_TRUE(spin_until([&] { return rounded(200, 100); }));
  place("video", 700, 400, 300, 150);
  EXPECT_TRUE(spin_until([&] { return rounded(300, 150); }));
  ASSERT_TRUE(shell::hide("video"));
}

// Hover starts only when the pointer moves over the widget, stays while it rests there, and
// ends when the pointer leaves or another window covers the widget; "mouse-over" goes out at
// each change only, and the video window is opaque while hovered.
TEST(Hover, PollFollowsThePointer) {
  tk::AppState& state = tk::create_app_state(tk::config::Config::default_record());
  ASSERT_TRUE(state.config.with([](tk::config::Config& c) { c.opacity = 40; }));
  ASSERT_TRUE(state.widget_hovered.set(false));
  ASSERT_TRUE(tk::MOUSE_AT.set(std::nullopt));
  widget_with_video();
  tk::apply_video_opacity(state);
  ASSERT_TRUE(spin_until([] { return opacity_is("video", 0.4); }));
  clear_events();

  struct Step {
    int x, y;
    bool cover;                    // the settings window comes over the pointer first
    std::vector<json> mouse_over;  // every "mouse-over" so far
  } steps[] = {
      {300, 200, false, {}},                          // first poll: nothing to compare with
      {300, 200, false, {}},                          // resting over the widget is no hover
      {310, 205, false, {true}},                      // moved over it
      {310, 205, false, {true}},                      // resting keeps it
      {320, 210, false, {true}},                      // moving within sends nothing more
      {50, 50, false, {true, false}},                 // left
      {60, 60, false, {true, false}},
      {300, 200, false, {true, false, true}},
      {301, 200, true, {true, false, true, false}},  // covered at the pointer
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    if (st.cover) settings_over_widget();
    warp(st.x, st.y);
    tk::poll_mouse_over(state);
    EXPECT_TRUE(spin_until([&] { return events("mouse-over") == st.mouse_over; }, 5))
        << "step " << i << ": " << json(events("mouse-over")).dump();
    bool hovered = !st.mouse_over.empty() && st.mouse_over.back() == true;
    EXPECT_EQ(*state.widget_hovered.get(), hovered) << "step " << i;
    EXPECT_TRUE(spin_until([&] { return opacity_is("video", hovered ? 1.0 : 0.4); })) << "step " << i;
  }
  hide_settings();
}

// A preview shows on the video window unless the picture is forced opaque, and always goes
// to the page; reverting brings back the stored value in both.
TEST(Hover, PreviewAndRevert) {
  tk::AppState& state = tk::create_app_state(tk::config::Config::default_record());
  ASSERT_TRUE(state.config.with([](tk::config::Config& c) { c.opacity = 40; }));
  widget_with_video();
  clear_events();

  ASSERT_TRUE(tk::set_hovered(state, true));
  EXPECT_TRUE(spin_until([] { return opacity_is("video", 1.0); }));
  ASSERT_TRUE(tk::preview_opacity(state, 70));
  spin_for(0.2);
  EXPECT_TRUE(opacity_is("video", 1.0)) << "hovered: stays opaque";
  ASSERT_TRUE(tk::set_hovered(state, false));
  EXPECT_TRUE(spin_until([] { return opacity_is("video", 0.4); }));
  ASSERT_TRUE(tk::preview_opacity(state, 70));
  EXPECT_TRUE(spin_until([] { return opacity_is("video", 0.7); }));
  EXPECT_EQ(*state.config.with([](tk::config::Config& c) { return c.opacity; }), 40) << "nothing stored";

  tk::revert_opacity_preview(state);
  EXPECT_TRUE(spin_until([] { return opacity_is("video", 0.4); }));
  tk::suppress_hover();
  EXPECT_TRUE(spin_until([] { return events("hover-suppress").size() == 1; }));
  EXPECT_EQ(events("opacity-preview"), (std::vector<json>{70, 70, 40}));
  EXPECT_EQ(events("hover-suppress"), std::vector<json>{nullptr});
  EXPECT_TRUE(events("mouse-over").empty()) << "set_hovered sends nothing";
}

// The watch thread polls on its own: hover follows the pointer within a few polls.
TEST(Hover, WatchThreadPolls) {
  tk::AppState& state = tk::create_app_state(tk::config::Config::default_record());
  ASSERT_TRUE(state.widget_hovered.set(false));
  widget_with_video();
  warp(50, 50);
  tk::watch_mouse_over();
  spin_for(0.3);
  clear_events();
  warp(300, 200);
  spin_for(0.15);
  warp(305, 200);
  ASSERT_TRUE(spin_until([] { return events("mouse-over") == std::vector<json>{true}; }, 5));
  warp(40, 40);
  auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(spin_until([] { return events("mouse-over") == std::vector<json>{true, false}; }, 5));
  // About one poll period; generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(2));
}
