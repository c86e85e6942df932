// Windows from the window table, window operations in physical pixels, window events, the
// page operations and running work on the main thread.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#undef None
#undef Status
#undef Bool

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/context.hpp"
#include "harness.hpp"
#include "shell/menu.hpp"

using harness::js;
using harness::js_json;
using harness::spin_until;
using nlohmann::json;
namespace shell = tk::shell;

namespace {

double scale() { return *shell::scale_factor("widget"); }
std::uint32_t px(std::uint32_t logical) { return static_cast<std::uint32_t>(logical * scale()); }

bool mapped(const char* label) { return gtk_widget_get_mapped(GTK_WIDGET(shell::native_window(label))); }

void show_and_wait(const char* label) {
  ASSERT_TRUE(shell::show(label));
  ASSERT_TRUE(spin_until([&] {
    auto* w = shell::native_window(label);
    return gtk_widget_get_mapped(GTK_WIDGET(w)) &&
           (gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(w))) & GDK_WINDOW_STATE_WITHDRAWN) == 0;
  }));
  harness::spin_for(0.3);  // the window manager's placement settles
}

// The window manager sees a minimum size equal to the maximum: the user cannot resize.
bool fixed_size(const std::string& label) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(shell::native_window(label)));
  std::string cmd = "xprop -id " + std::to_string(GDK_WINDOW_XID(gw)) + " WM_NORMAL_HINTS";
  gchar* out = nullptr;
  if (!g_spawn_command_line_sync(cmd.c_str(), &out, nullptr, nullptr, nullptr)) return false;
  std::string text = out ? out : "";
  g_free(out);
  auto value = [&](const std::string& key) {
    auto at = text.find(key);
    return at == std::string::npos ? std::string() : text.substr(at + key.size(), text.find('\n', at) - at - key.size());
  };
  std::string min = value("minimum size: "), max = value("maximum size: ");
  return !min.empty() && min == max;
}

bool size_is(const char* label, std::uint32_t w, std::uint32_t h) {
  auto s = shell::inner_size(label);
  return s && s->width == w && s->height == h;
}

}  // namespace

// Runs first (alphabetical suites): nothing has been shown yet.
TEST(Geometry, WindowsFollowTheTable) {
  for (const char* label : {"widget", "settings", "state"}) {
    ASSERT_TRUE(shell::has_window(label)) << label;
    EXPECT_FALSE(*shell::is_visible(label)) << label << " is hidden at creation";
  }
  for (const auto& spec : tk::app_context().windows) {
    GtkWindow* w = shell::native_window(spec.label);
    EXPECT_STREQ(gtk_window_get_title(w), spec.title.c_str());
    EXPECT_EQ(gtk_window_get_decorated(w), spec.decorations) << spec.label;
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(w) && gtk_window_get_skip_pager_hint(w)) << spec.label;
    // Transparency needs the screen's RGBA visual.
    EXPECT_EQ(gdk_visual_get_depth(gtk_widget_get_visual(GTK_WIDGET(w))) == 32, spec.transparent) << spec.label;

    show_and_wait(spec.label.c_str());
    EXPECT_TRUE(spin_until([&] { return size_is(spec.label.c_str(), px(spec.size.width), px(spec.size.height)); }))
        << spec.label << " inner size " << shell::inner_size(spec.label)->width << "x"
        << shell::inner_size(spec.label)->height;
    EXPECT_TRUE(gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(w))) & GDK_WINDOW_STATE_ABOVE) << spec.label;
    EXPECT_EQ(fixed_size(spec.label), !spec.resizable) << spec.label;
  }
  // The settings window is centred on its monitor.
  auto found = shell::current_monitor("settings");
  ASSERT_TRUE(found && *found);
  const auto& mon = *found;
  auto pos = *shell::outer_position("settings");
  auto outer = *shell::outer_size("settings");
  auto inner = *shell::inner_size("settings");
  // Within the frame's own extent: what is centred is the frame or the content.
  int fw = static_cast<int>(outer.width - inner.width) + 2, fh = static_cast<int>(outer.height - inner.height) + 2;
  EXPECT_NEAR(pos.x, mon->frame.x + (static_cast<int>(mon->frame.width) - static_cast<int>(outer.width)) / 2, fw);
  EXPECT_NEAR(pos.y, mon->frame.y + (static_cast<int>(mon->frame.height) - static_cast<int>(outer.height)) / 2, fh);
  // The widget does not shrink below its minimum size.
  ASSERT_TRUE(shell::set_size("widget", px(50), px(40)));
  EXPECT_TRUE(spin_until([] { return size_is("widget", px(200), px(120)); }));
}

TEST(Geometry, PositionAndSizeInPhysicalPixels) {
  show_and_wait("state");
  ASSERT_TRUE(shell::set_size("state", px(300), px(250)));
  ASSERT_TRUE(shell::set_position("state", px(100), px(60)));
  EXPECT_TRUE(spin_until([] {
    auto p = shell::outer_position("state");
    return size_is("state", px(300), px(250)) && p->x == static_cast<int>(px(100)) && p->y == static_cast<int>(px(60));
  }));
  // The page sees the same physical size.
  EXPECT_EQ(js_json("state", "return await op('window.inner_size')"),
            json({{"ok", {{"width", px(300)}, {"height", px(250)}}}}));
  // Events report the new frame in physical pixels.
  auto& events = harness::recorded().window_events;
  EXPECT_TRUE(spin_until([&] {
    for (auto& e : events)
      if (e.label == "state" && e.kind == shell::WindowEventKind::Moved && e.x == static_cast<int>(px(100))) return true;
    return false;
  }));
  bool resized = false;
  for (auto& e : events)
    resized |= e.label == "state" && e.kind == shell::WindowEventKind::Resized && e.width == px(300) && e.height == px(250);
  EXPECT_TRUE(resized);
  // The last report holds the same frame while mapped, and none is given once hidden.
  EXPECT_TRUE(spin_until([] {
    auto b = shell::reported_bounds("state");
    return b && b->x == static_cast<int>(px(100)) && b->y == static_cast<int>(px(60)) && b->width == px(300) &&
           b->height == px(250);
  }));
  ASSERT_TRUE(shell::hide("state"));
  ASSERT_TRUE(spin_until([] { return !mapped("state"); }));
  EXPECT_FALSE(shell::reported_bounds("state"));
}

namespace {

bool viewable(const char* label) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(shell::native_window(label)));
  XWindowAttributes a{};
  return XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &a) && a.map_state == IsViewable;
}

// The window's frame as the X server has it: the window's ancestor just below the root.
shell::Rect frame_on_screen(const char* label) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(shell::native_window(label)));
  Display* d = GDK_WINDOW_XDISPLAY(gw);
  ::Window w = GDK_WINDOW_XID(gw), root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  while (XQueryTree(d, w, &root, &parent, &children, &n)) {
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    w = parent;
  }
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth);
  return {x, y, width, height};
}

}  // namespace

TEST(Geometry, FrameCountsBeforeTheFirstMap) {
  // A decorated window never shown: placed by its outer size, its frame lands where asked at
  // once, and stays there.
  GtkWidget* fresh = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(fresh), "fresh");
  gtk_window_set_default_size(GTK_WINDOW(fresh), 460, 480);
  shell::register_window("fresh", GTK_WINDOW(fresh));
  auto inner = shell::inner_size("fresh");
  auto outer = shell::outer_size("fresh");
  ASSERT_TRUE(inner && outer);
  EXPECT_GT(outer->width, inner->width) << "the frame's sides are counted";
  EXPECT_GT(outer->height, inner->height) << "the title bar is counted";
  shell::Rect mon = shell::monitors().at(0).frame;
  // The shell sets positions in logical pixels: a scaled one lands on a multiple of the scale.
  int s = static_cast<int>(scale());
  int x = (mon.x + static_cast<int>(mon.width) - static_cast<int>(outer->width) - 24) / s * s;
  int y = (mon.y + static_cast<int>(mon.height) - static_cast<int>(outer->height) - 24) / s * s;
  ASSERT_TRUE(shell::set_position("fresh", x, y));
  // No jump: wherever it is seen on the screen from its map on, its frame is at the place.
  ASSERT_TRUE(shell::show("fresh"));
  std::vector<shell::Rect> seen;
  ASSERT_TRUE(spin_until([&] {
    if (viewable("fresh")) seen.push_back(frame_on_screen("fresh"));
    return seen.size() >= 30;
  }));
  for (const auto& f : seen) {
    ASSERT_TRUE(f.x == x && f.y == y && f.width == outer->width && f.height == outer->height)
        << "the frame at " << f.x << "," << f.y << " " << f.width << "x" << f.height << ", not at " << x << ","
        << y << " " << outer->width << "x" << outer->height;
  }
  auto now = shell::outer_size("fresh");
  EXPECT_TRUE(now && now->width == outer->width && now->height == outer->height);
  // Hidden again, it keeps its frame (openbox zeroes the frame of a withdrawn window).
  ASSERT_TRUE(shell::hide("fresh"));
  ASSERT_TRUE(spin_until([] { return !mapped("fresh"); }));
  harness::spin_for(0.3);
  auto hidden = shell::outer_size("fresh");
  EXPECT_TRUE(hidden && hidden->width == outer->width && hidden->height == outer->height);
  ASSERT_TRUE(shell::destroy_window("fresh"));
}

TEST(Geometry, HiddenWindowKeepsWhereTheUserLeftIt) {
  GtkWidget* made = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(made), "dragged");
  gtk_window_set_default_size(GTK_WINDOW(made), 300, 200);
  shell::register_window("dragged", GTK_WINDOW(made));
  int s = static_cast<int>(scale());
  auto frame_at = [](int x, int y) {
    return viewable("dragged") && frame_on_screen("dragged").x == x && frame_on_screen("dragged").y == y;
  };
  ASSERT_TRUE(shell::set_position("dragged", 100 * s, 100 * s));
  ASSERT_TRUE(shell::show("dragged"));
  // Also seen mapped by the shell: a move before that would count as where it was mapped.
  ASSERT_TRUE(spin_until([&] {
    auto b = shell::reported_bounds("dragged");
    return frame_at(100 * s, 100 * s) && b && b->x == 100 * s && b->y == 100 * s;
  }));
  auto& events = harness::recorded().window_events;
  // Every place told on the way to the map is where the window was put, none a move.
  auto all_first_places = [&](std::size_t from) {
    for (std::size_t i = from; i < events.size(); ++i)
      if (events[i].label == "dragged" && events[i].kind == shell::WindowEventKind::Moved) {
        EXPECT_TRUE(events[i].first_place) << "a move to " << events[i].x << "," << events[i].y;
      }
  };
  all_first_places(0);

  // Moved by the window manager, as a drag does: GTK's own idea stays where it asked for.
  GdkWindow* gw = gtk_widget_get_window(made);
  XMoveWindow(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), 400 * s, 300 * s);
  auto moved_to = [&](std::size_t from, int x, int y) {
    for (std::size_t i = from; i < events.size(); ++i)
      if (events[i].label == "dragged" && events[i].kind == shell::WindowEventKind::Moved && events[i].x == x &&
          events[i].y == y && !events[i].first_place)
        return true;
    return false;
  };
  ASSERT_TRUE(spin_until([&] { return frame_at(400 * s, 300 * s) && moved_to(0, 400 * s, 300 * s); }));

  // Hidden: no move is reported, and it is read where it was left.
  std::size_t before = events.size();
  ASSERT_TRUE(shell::hide("dragged"));
  ASSERT_TRUE(spin_until([] { return !viewable("dragged"); }));
  harness::spin_for(0.5);
  for (std::size_t i = before; i < events.size(); ++i)
    EXPECT_FALSE(events[i].label == "dragged" && events[i].kind == shell::WindowEventKind::Moved)
        << "a move to " << events[i].x << "," << events[i].y << " reported while hidden";
  auto hidden = shell::outer_position("dragged");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->x, 400 * s);
  EXPECT_EQ(hidden->y, 300 * s);

  // Placed while hidden, also where GTK asked before: read there at once, mapped there, never
  // seen anywhere else.
  ASSERT_TRUE(shell::set_position("dragged", 100 * s, 100 * s));
  auto placed = shell::outer_position("dragged");
  EXPECT_TRUE(placed && placed->x == 100 * s && placed->y == 100 * s);
  std::size_t reshown = events.size();
  ASSERT_TRUE(shell::show("dragged"));
  std::vector<shell::Rect> seen;
  ASSERT_TRUE(spin_until([&] {
    if (viewable("dragged")) seen.push_back(frame_on_screen("dragged"));
    return seen.size() >= 30;
  }));
  for (const auto& f : seen)
    ASSERT_TRUE(f.x == 100 * s && f.y == 100 * s) << "the frame seen at " << f.x << "," << f.y;
  all_first_places(reshown);
  ASSERT_TRUE(shell::destroy_window("dragged"));
}

TEST(PageOps, SettingsPageResizesItsFixedSizeWindow) {
  show_and_wait("settings");
  EXPECT_EQ(js_json("settings", "return await op('window.set_size', {width: " + std::to_string(px(760)) +
                                    ", height: " + std::to_string(px(400)) + "})"),
            json({{"ok", nullptr}}));
  EXPECT_TRUE(spin_until([] { return size_is("settings", px(760), px(400)); }, 3)) << shell::inner_size("settings")->width << "x" << shell::inner_size("settings")->height;
  EXPECT_TRUE(fixed_size("settings")) << "the user still cannot resize it";
}

TEST(PageOps, OnlyGrantedOperationsAnswer) {
  struct Case {
    std::string call;
    json expected;
  } cases[] = {
      {"op('window.set_size', {width: 0, height: 10})", {{"error", "\"width\" is out of range"}}},
      {"op('window.set_size', {width: 'wide', height: 10})", {{"error", "\"width\" must be an integer"}}},
      {"op('window.start_resize_dragging', {direction: 'Up'})", {{"error", "unknown direction Up"}}},
      {"op('menu.popup', {items: 'Вход'})", {{"error", "\"items\" must be a list"}}},
      {"op('menu.popup', {items: [{separator: true}, {checked: true}]})", {{"error", "menu item 1: \"text\" must be a text"}}},
      {"op('menu.popup', {items: [{text: 'Вход', checked: 'да'}]})",
       {{"error", "menu item 0: \"checked\" must be true or false"}}},
      {"op('menu.popup', {items: [{text: 'Вход', enabled: 0}]})",
       {{"error", "menu item 0: \"enabled\" must be true or false"}}},
      {"op('menu.popup', {items: [{separator: false}]})", {{"error", "menu item 0: \"separator\" must be true"}}},
      {"op('menu.popup', {items: [3]})", {{"error", "menu item 0: not an object"}}},
      {"op('window.set_focus')", {{"ok", nullptr}}},
      // Granted, but not a page operation of this shell.
      {"op('window.title')", {{"error", "operation window.title is not allowed"}}},
      // Not granted: no URL opener, no way to move a window from the page.
      {"op('opener.open_url', {url: 'https://example.com'})", {{"error", "operation opener.open_url is not allowed"}}},
      {"op('window.set_position', {x: 1, y: 1})", {{"error", "operation window.set_position is not allowed"}}},
      {"post('shell', {})", {{"error", "the message has no \"op\" text"}}},
      // The message as an object, as WebKit converts it, is read too.
      {"JSON.parse(await window.webkit.messageHandlers.shell.postMessage({op: 'window.set_focus'}))", {{"ok", nullptr}}},
      {"JSON.parse(await window.webkit.messageHandlers.shell.postMessage('{\"op\": '))",
       {{"error", "the message has no \"op\" text"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(js_json("widget", "return await " + c.call), c.expected) << c.call;
  // Every operation the shell implements is granted to the pages.
  for (const auto& name : shell::page_operations()) EXPECT_TRUE(tk::app_context().granted_ops.count(name)) << name;
}

TEST(PageOps, FocusGoesToTheAskingWindow) {
  show_and_wait("widget");
  show_and_wait("state");
  ASSERT_TRUE(shell::set_focus("state"));
  ASSERT_TRUE(spin_until([] { return gtk_window_is_active(shell::native_window("state")); }));
  EXPECT_EQ(js_json("widget", "return await op('window.set_focus')"), json({{"ok", nullptr}}));
  EXPECT_TRUE(spin_until([] { return gtk_window_is_active(shell::native_window("widget")); }));
}

namespace {

GtkMenu* open_menu(const char* label) {
  GtkMenu* found = nullptr;
  spin_until([&] {
    for (GList* l = gtk_menu_get_for_attach_widget(GTK_WIDGET(shell::native_window(label))); l; l = l->next)
      if (gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_MENU(l->data);
    return found != nullptr;
  });
  return found;
}

// Starts the page's pop-up call with these arguments; its result lands in window.__menu.
void popup(const char* label, const json& args) {
  js(label, "window.__menu = undefined; op('menu.popup', " + args.dump() + ").then(r => window.__menu = r); return 0");
}

json menu_result(const char* label) {
  spin_until([&] { return js(label, "return window.__menu !== undefined") == "true"; });
  return js_json(label, "return window.__menu");
}

}  // namespace

// What the real page sent and the real program answered, recorded by the program test of the
// page operations; the page tests' fake program answers from the same file.
json recorded_page_ops() {
  std::ifstream in(TK_PAGE_OPS_RECORDING);
  json cases = json::parse(in, nullptr, false);
  EXPECT_TRUE(cases.is_object()) << "no recording at " << TK_PAGE_OPS_RECORDING;
  return cases.is_object() ? cases : json::object();
}

// Sizes follow the screen and the fonts: any positive whole number stands for any other.
bool same(const json& live, const json& recorded, const std::string& key = "") {
  if ((key == "width" || key == "height") && live.is_number_integer() && recorded.is_number_integer())
    return live.get<std::int64_t>() > 0 && recorded.get<std::int64_t>() > 0;
  if (live.is_object() && recorded.is_object()) {
    if (live.size() != recorded.size()) return false;
    for (auto& [k, v] : live.items())
      if (!recorded.contains(k) || !same(v, recorded[k], k)) return false;
    return true;
  }
  return live == recorded;
}

TEST(PageOps, PopupMenuAnswersAsRecordedOnceClosed) {
  show_and_wait("widget");
  int menus = 0;
  const json cases = recorded_page_ops();
  for (auto& [name, exchanges] : cases.items())
    for (const json& x : exchanges) {
      if (x["op"] != "menu.popup") continue;
      SCOPED_TRACE(name);
      ++menus;
      const json& items = x["args"]["items"];
      popup("widget", x["args"]);
      GtkMenu* menu = open_menu("widget");
      ASSERT_NE(menu, nullptr);
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
      ASSERT_EQ(g_list_length(children), items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto* mi = GTK_WIDGET(g_list_nth_data(children, static_cast<guint>(i)));
        const json& item = items[i];
        if (item.contains("separator")) {
          EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(mi)) << i;
          continue;
        }
        EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(mi)), shell::isolated(item["text"].get<std::string>())) << i;
        EXPECT_EQ(GTK_IS_CHECK_MENU_ITEM(mi), item.contains("checked")) << i;
        if (item.contains("checked")) {
          EXPECT_EQ(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(mi)), item["checked"].get<bool>()) << i;
        }
        EXPECT_EQ(gtk_widget_get_sensitive(mi), item.value("enabled", true)) << i;
      }
      EXPECT_EQ(js("widget", "return window.__menu === undefined"), "true") << "answered while still open";
      // The user's choice, as recorded: an item, or the menu closed without one.
      const json& chosen = x["reply"]["ok"]["chosen"];
      if (chosen.is_null())
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
      else
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu),
                                     GTK_WIDGET(g_list_nth_data(children, chosen.get<guint>())), TRUE);
      g_list_free(children);
      EXPECT_EQ(menu_result("widget"), x["reply"]);
    }
  EXPECT_GE(menus, 2) << "the recording holds a choice and a close without one";
}

namespace {

std::vector<GtkWidget*> menu_children(GtkWidget* menu) {
  GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<GtkWidget*> out;
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

}  // namespace

TEST(PageOps, LongMenuShowsRangesBuiltOnlyWhenOpened) {
  show_and_wait("widget");
  json items = json::array();
  for (int i = 0; i < 2000; ++i) items.push_back({{"text", "Камера " + std::to_string(i)}, {"checked", i == 1234}});
  items.push_back({{"separator", true}});
  items.push_back({{"text", "Выход"}});
  popup("widget", {{"items", items}});
  GtkMenu* menu = open_menu("widget");
  ASSERT_NE(menu, nullptr);
  auto top = menu_children(GTK_WIDGET(menu));
  // 40 ranges of 50 cameras, then the separator and the last item as they are.
  ASSERT_EQ(top.size(), 42u);
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(top[40]));
  EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(top[41])), shell::isolated("Выход"));
  for (std::size_t r = 0; r < 40; ++r) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(top[r]));
    EXPECT_EQ(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(top[r])), r == 24) << "the range of the marked one";
    EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(top[r])),
              shell::menu_range_label("Камера " + std::to_string(r * 50), "Камера " + std::to_string(r * 50 + 49)));
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[r]));
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(menu_children(sub).empty()) << "built before it was opened";
  }
  // Opening a range builds its 50 items and leaves its mark as it was; choosing one answers its
  // index in the whole list.
  gtk_menu_shell_select_item(GTK_MENU_SHELL(menu), top[23]);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[23]))); }));
  gtk_menu_shell_select_item(GTK_MENU_SHELL(menu), top[24]);
  GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[24]));
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(sub); }));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(top[23])));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(top[24])));
  auto cams = menu_children(sub);
  ASSERT_EQ(cams.size(), 50u);
  EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(cams[34])), shell::isolated("Камера 1234"));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(cams[34])));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(cams[35])));
  EXPECT_TRUE(menu_children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[22]))).empty());
  EXPECT_EQ(js("widget", "return window.__menu === undefined"), "true") << "answered while still open";
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(sub), cams[40], TRUE);
  EXPECT_EQ(menu_result("widget"), json({{"ok", {{"chosen", 1240}}}}));
}

TEST(PageOps, MenuCutsALongTextWithAnEllipsis) {
  show_and_wait("widget");
  std::string long_name;
  for (int i = 0; i < 2000; ++i) long_name += "ж";
  popup("widget", {{"items", json::array({{{"text", long_name}, {"checked", true}}, {{"text", "Выход"}}})}});
  GtkMenu* menu = open_menu("widget");
  ASSERT_NE(menu, nullptr);
  auto items = menu_children(GTK_WIDGET(menu));
  ASSERT_EQ(items.size(), 2u);
  auto label = [&](std::size_t i) { return GTK_LABEL(gtk_bin_get_child(GTK_BIN(items[i]))); };
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(label(0))); }));
  EXPECT_TRUE(pango_layout_is_ellipsized(gtk_label_get_layout(label(0))));
  EXPECT_FALSE(pango_layout_is_ellipsized(gtk_label_get_layout(label(1))));
  EXPECT_LT(gtk_widget_get_allocated_width(GTK_WIDGET(menu)), 900) << "as wide as its name";
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
  EXPECT_EQ(menu_result("widget"), json({{"ok", {{"chosen", nullptr}}}}));
}

TEST(PageOps, WindowOperationsAnswerAsRecorded) {
  show_and_wait("settings");
  int replayed = 0;
  const json cases = recorded_page_ops();
  for (auto& [name, exchanges] : cases.items())
    for (const json& x : exchanges) {
      std::string op = x["op"];
      // The drags need a held button and a window manager's grab: the drag test sends them.
      if (op == "menu.popup" || op.starts_with("window.start_")) continue;
      SCOPED_TRACE(name + ": " + op);
      ++replayed;
      json live = js_json("settings", "return await op('" + op + "', " + x["args"].dump() + ")");
      EXPECT_TRUE(same(live, x["reply"])) << live << " recorded " << x["reply"];
    }
  EXPECT_GE(replayed, 3);
}

TEST(WindowEvents, CloseRequestCanBeVetoed) {
  auto& r = harness::recorded();
  show_and_wait("state");
  r.veto = {"state"};
  r.window_events.clear();
  gtk_window_close(shell::native_window("state"));
  ASSERT_TRUE(spin_until([&] {
    for (auto& e : r.window_events)
      if (e.kind == shell::WindowEventKind::CloseRequested && e.label == "state") return true;
    return false;
  }));
  harness::spin_for(0.2);
  EXPECT_TRUE(shell::has_window("state"));
  EXPECT_TRUE(mapped("state"));

  // Without the veto a window goes; here one the program registered itself.
  GtkWidget* extra = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell::register_window("extra", GTK_WINDOW(extra));
  ASSERT_TRUE(shell::show("extra"));
  r.veto.clear();
  gtk_window_close(GTK_WINDOW(extra));
  EXPECT_TRUE(spin_until([&] {
    for (auto& e : r.window_events)
      if (e.kind == shell::WindowEventKind::Destroyed && e.label == "extra") return true;
    return false;
  }));
  EXPECT_FALSE(shell::has_window("extra"));
  EXPECT_FALSE(shell::show("extra"));
}

TEST(MainThread, RunsAtOnceOnMainAndInOrderFromOthers) {
  bool ran = false;
  shell::run_on_main([&] { ran = true; });
  EXPECT_TRUE(ran) << "a job asked on the main thread runs at once";

  std::vector<int> order;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i)
        shell::run_on_main([&, t, i] {
          EXPECT_TRUE(shell::on_main_thread());
          order.push_back(t * 1000 + i);
        });
      done++;
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(spin_until([&] { return order.size() == 1000; }));
  std::vector<int> last(4, -1);
  for (int v : order) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
  // Actions asked from another thread are queued too; queries refuse.
  std::thread([] {
    EXPECT_TRUE(shell::hide("state"));
    EXPECT_FALSE(shell::inner_size("state"));
    EXPECT_FALSE(shell::hide("nowhere"));
  }).join();
  EXPECT_TRUE(spin_until([] { return !mapped("state"); }));
}

TEST(Shell, ErrorsThatCommandsPassOnAreInTheUsersLanguage) {
  struct Case {
    const char* what;
    tk::Status got;
    const char* text;
  } cases[] = {
      {"a missing window", shell::show("nowhere"), "окно «nowhere» не найдено"},
      {"a zero size", shell::set_size("widget", 0, 10), "размер окна не может быть нулевым"},
      {"a payload that is not JSON", shell::emit_to("widget", "x", "{"), "данные события — не JSON"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error(), c.text) << c.what;
  }
  std::thread([] {
    auto size = shell::outer_size("widget");
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error(), "окна опрашиваются только из главного потока");
  }).join();
}

namespace {

void xdotool(const std::string& args) {
  std::string cmd = "xdotool " + args;
  ASSERT_TRUE(g_spawn_command_line_sync(cmd.c_str(), nullptr, nullptr, nullptr, nullptr)) << cmd;
}

// Presses the button at the point and waits until the page has seen the press.
void press_at(int x, int y) {
  std::string before = js("widget", "return window.__presses");
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y));
  xdotool("mousedown 1");
  ASSERT_TRUE(spin_until([&] { return js("widget", "return window.__presses") != before; }));
}

}  // namespace

TEST(PageOps, DragsMoveAndResizeTheWindowWithTheButtonHeld) {
  // Nothing else may lie under the pointer.
  for (const char* other : {"settings", "state"}) ASSERT_TRUE(shell::hide(other));
  ASSERT_TRUE(spin_until([] { return !mapped("settings") && !mapped("state"); }));
  show_and_wait("widget");
  ASSERT_TRUE(shell::set_size("widget", px(480), px(270)));
  ASSERT_TRUE(shell::set_position("widget", px(200), px(150)));
  ASSERT_TRUE(spin_until([] {
    return shell::outer_position("widget")->x == static_cast<int>(px(200)) && size_is("widget", px(480), px(270));
  }));
  int s = static_cast<int>(scale());
  // The page asks for the drag while the button is down, as on a mouse press in the page; the
  // short pauses let the window manager take the pointer before it moves.
  press_at((200 + 100) * s, (150 + 100) * s);
  auto& events = harness::recorded().window_events;
  std::size_t before = events.size();
  EXPECT_EQ(js_json("widget", "return await op('window.start_dragging')"), json({{"ok", nullptr}}));
  harness::spin_for(0.2);
  xdotool("mousemove_relative -- " + std::to_string(60 * s) + " " + std::to_string(40 * s));
  // Held still, the button down: the move is reported before the window manager ends the drag.
  EXPECT_TRUE(spin_until([&] {
    for (std::size_t i = before; i < events.size(); ++i)
      if (events[i].label == "widget" && events[i].kind == shell::WindowEventKind::Moved &&
          events[i].x == static_cast<int>(px(260)) && events[i].y == static_cast<int>(px(190)))
        return true;
    return false;
  }, 5)) << "no move reported during the drag";
  xdotool("mouseup 1");
  EXPECT_TRUE(spin_until([] {
    auto p = shell::outer_position("widget");
    return p->x == static_cast<int>(px(260)) && p->y == static_cast<int>(px(190));
  }, 5)) << shell::outer_position("widget")->x << "," << shell::outer_position("widget")->y;

  // Resize from the bottom-right corner.
  press_at((260 + 478) * s, (190 + 268) * s);
  EXPECT_EQ(js_json("widget", "return await op('window.start_resize_dragging', {direction: 'SouthEast'})"),
            json({{"ok", nullptr}}));
  harness::spin_for(0.2);
  xdotool("mousemove_relative -- " + std::to_string(50 * s) + " " + std::to_string(30 * s));
  harness::spin_for(0.2);
  xdotool("mouseup 1");
  EXPECT_TRUE(spin_until([] { return size_is("widget", px(530), px(300)); }, 5))
      << shell::inner_size("widget")->width << "x" << shell::inner_size("widget")->height;
}
