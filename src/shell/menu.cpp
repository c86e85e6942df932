// The page operation "menu.popup": a GtkMenu of the page's items at the pointer, answered with
// the chosen item's index once it has closed. Long runs of items are shown as lazily built
// submenus of ranges (menu.hpp); the request and the reply stay those of a flat list.

#include "shell/menu.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "shell/internal.hpp"

namespace tk::shell {

std::vector<std::size_t> menu_run_split(std::size_t count) {
  if (count <= kMenuFan) return std::vector<std::size_t>(count, 1);
  // The shallowest nesting that holds the run: each entry of this level holds at most `below`.
  std::size_t below = kMenuFan;
  while (below * kMenuFan < count) below *= kMenuFan;
  std::size_t entries = (count + below - 1) / below;
  std::vector<std::size_t> sizes(entries, count / entries);
  for (std::size_t i = 0; i < count % entries; ++i) ++sizes[i];
  return sizes;
}

std::string isolated(std::string_view text) {
  return "\u2068" + std::string(text) + "\u2069";
}

namespace {

// The text cut after `chars` characters with an ellipsis.
std::string cut(std::string_view text, std::size_t chars) {
  const char* s = text.data();
  const char* end = s + text.size();
  const char* p = s;
  for (std::size_t n = 0; p < end; ++n) {
    if (n == chars) return std::string(s, p) + "…";
    p = g_utf8_next_char(p);
  }
  return std::string(text);
}

}  // namespace

std::string menu_range_label(std::string_view first, std::string_view last) {
  return isolated(cut(first, kMenuRangeNameChars)) + " — " + isolated(cut(last, kMenuRangeNameChars));
}

namespace detail {
namespace {

using nlohmann::json;

// One item of the page's list, checked and read before anything is built.
struct MenuEntry {
  bool separator = false;
  std::string text;
  std::optional<bool> checked;  // a check item when set
  bool enabled = true;
};

// A pop-up menu in flight: answers {chosen: the chosen item's index in "items", or null} once
// the menu has closed.
struct MenuCall {
  Reply reply;
  std::vector<MenuEntry> entries;
  std::optional<std::size_t> chosen;
  bool done = false;
  GtkWidget* menu = nullptr;
};

// A range entry's items, built into its submenu when it is first selected.
struct MenuRange {
  MenuCall* call;
  std::size_t first;
  std::size_t count;
  bool marked = false;
  bool built = false;
};

// One item of the page's list: {"separator": true}, or {"text", "checked"?, "enabled"?}.
Result<MenuEntry> read_entry(const json& item, std::size_t index) {
  auto bad = [&](std::string_view why) { return err(fmt::format("menu item {}: {}", index, why)); };
  if (!item.is_object()) return bad("not an object");
  if (item.contains("separator")) {
    if (item["separator"] != true) return bad("\"separator\" must be true");
    return MenuEntry{.separator = true};
  }
  if (!item.contains("text") || !item["text"].is_string()) return bad("\"text\" must be a text");
  for (const char* key : {"checked", "enabled"})
    if (item.contains(key) && !item[key].is_boolean()) return bad(fmt::format("\"{}\" must be true or false", key));
  MenuEntry e{.text = item["text"].get<std::string>()};
  if (item.contains("checked")) e.checked = item["checked"].get<bool>();
  if (item.contains("enabled")) e.enabled = item["enabled"].get<bool>();
  return e;
}

// The full text as a tooltip, only while the label shows it cut.
gboolean on_query_tooltip(GtkWidget* item, gint, gint, gboolean, GtkTooltip* tooltip, gpointer) {
  auto* label = GTK_LABEL(gtk_bin_get_child(GTK_BIN(item)));
  if (!label || !pango_layout_is_ellipsized(gtk_label_get_layout(label))) return FALSE;
  gtk_tooltip_set_text(tooltip, gtk_label_get_text(label));
  return TRUE;
}

// A menu item showing the text isolated, cut with an ellipsis when it is too wide.
GtkWidget* labelled_item(const std::string& label, bool check) {
  GtkWidget* mi = check ? gtk_check_menu_item_new_with_label(label.c_str()) : gtk_menu_item_new_with_label(label.c_str());
  auto* l = GTK_LABEL(gtk_bin_get_child(GTK_BIN(mi)));
  gtk_label_set_ellipsize(l, PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(l, kMenuLabelChars);
  gtk_widget_set_has_tooltip(mi, TRUE);
  g_signal_connect(mi, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
  return mi;
}

void on_menu_item(GtkMenuItem* item, gpointer data) {
  auto* call = static_cast<MenuCall*>(data);
  call->chosen = static_cast<std::size_t>(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "tk-index")));
}

void append_run(MenuCall& call, GtkMenuShell* menu, std::size_t first, std::size_t count);

void on_range_selected(GtkMenuItem* item, gpointer data) {
  auto* range = static_cast<MenuRange*>(data);
  if (range->built) return;
  range->built = true;
  GtkWidget* submenu = gtk_menu_item_get_submenu(item);
  append_run(*range->call, GTK_MENU_SHELL(submenu), range->first, range->count);
  gtk_widget_show_all(submenu);
}

// Opening a submenu activates its item, which flips a check item: the mark stays what it says.
void on_range_toggled(GtkCheckMenuItem* item, gpointer data) {
  bool marked = static_cast<MenuRange*>(data)->marked;
  if (gtk_check_menu_item_get_active(item) != marked) gtk_check_menu_item_set_active(item, marked);
}

// A submenu entry for entries[first, first + count): a check item, marked when it holds the
// marked one, when any of its items is a check item; shown disabled when none can be chosen.
GtkWidget* range_item(MenuCall& call, std::size_t first, std::size_t count) {
  bool check = false, marked = false, enabled = false;
  for (std::size_t i = first; i < first + count; ++i) {
    const MenuEntry& e = call.entries[i];
    check = check || e.checked.has_value();
    marked = marked || e.checked.value_or(false);
    enabled = enabled || e.enabled;
  }
  GtkWidget* mi = labelled_item(menu_range_label(call.entries[first].text, call.entries[first + count - 1].text), check);
  if (check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), marked);
  gtk_widget_set_sensitive(mi, enabled);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), gtk_menu_new());
  auto* range = new MenuRange{&call, first, count, marked};
  g_signal_connect_data(mi, "select", G_CALLBACK(on_range_selected), range,
                        [](gpointer data, GClosure*) { delete static_cast<MenuRange*>(data); }, GConnectFlags{});
  if (check) g_signal_connect(mi, "toggled", G_CALLBACK(on_range_toggled), range);
  return mi;
}

GtkWidget* entry_item(MenuCall& call, std::size_t index) {
  const MenuEntry& e = call.entries[index];
  GtkWidget* mi = labelled_item(isolated(e.text), e.checked.has_value());
  if (e.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), *e.checked);
  gtk_widget_set_sensitive(mi, e.enabled);
  g_object_set_data(G_OBJECT(mi), "tk-index", GSIZE_TO_POINTER(index));
  g_signal_connect(mi, "activate", G_CALLBACK(on_menu_item), &call);
  return mi;
}

void append_run(MenuCall& call, GtkMenuShell* menu, std::size_t first, std::size_t count) {
  std::size_t at = first;
  for (std::size_t size : menu_run_split(count)) {
    gtk_menu_shell_append(menu, size == 1 ? entry_item(call, at) : range_item(call, at, size));
    at += size;
  }
}

gboolean finish_menu(gpointer data) {
  auto* call = static_cast<MenuCall*>(data);
  if (!call->done) {
    call->done = true;
    call->reply(json{{"chosen", call->chosen ? json(*call->chosen) : json(nullptr)}}.dump());
    gtk_widget_destroy(call->menu);
    delete call;
  }
  return G_SOURCE_REMOVE;
}

// The menu closes before the chosen item is activated: answer after both have run.
void on_menu_closed(GtkMenuShell* shell, gpointer data) {
  g_signal_handlers_disconnect_by_func(shell, reinterpret_cast<gpointer>(on_menu_closed), data);
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, finish_menu, data, nullptr);
}

}  // namespace

void op_menu_popup(Window& w, const json& args, Reply reply) {
  if (!args.contains("items") || !args["items"].is_array()) return reply(err("\"items\" must be a list"));
  const json& items = args["items"];
  auto* call = new MenuCall{std::move(reply)};
  call->entries.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto e = read_entry(items[i], i);
    if (!e) {
      Reply r = std::move(call->reply);
      delete call;
      return r(err(e.error()));
    }
    call->entries.push_back(std::move(*e));
  }
  GtkWidget* menu = gtk_menu_new();
  call->menu = menu;
  // Separators as they are; the runs of items between them split into ranges when long.
  for (std::size_t i = 0; i < call->entries.size();) {
    if (call->entries[i].separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < call->entries.size() && !call->entries[end].separator) ++end;
    append_run(*call, GTK_MENU_SHELL(menu), i, end - i);
    i = end;
  }
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w.window), nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(on_menu_closed), call);

  // Pop up at the pointer with a made-up button press: GTK needs a trigger event to grab.
  int x = 0, y = 0;
  GdkDevice* device = nullptr;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (gw && pointer(w.window, x, y, device)) {
    GdkEvent* ev = gdk_event_new(GDK_BUTTON_PRESS);
    ev->button.window = GDK_WINDOW(g_object_ref(gw));
    ev->button.send_event = TRUE;
    ev->button.time = GDK_CURRENT_TIME;
    ev->button.button = 3;
    ev->button.x_root = x;
    ev->button.y_root = y;
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    ev->button.x = x - ox;
    ev->button.y = y - oy;
    gdk_event_set_device(ev, device);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), ev);
    gdk_event_free(ev);
  }
  if (!gtk_widget_get_visible(menu)) {
    // It could not be shown (no pointer, no grab): answer at once, nothing chosen.
    g_signal_handlers_disconnect_by_func(menu, reinterpret_cast<gpointer>(on_menu_closed), call);
    finish_menu(call);
  }
}

}  // namespace detail
}  // namespace tk::shell
