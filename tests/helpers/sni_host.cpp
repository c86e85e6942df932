// A small tray host for the program tests: owns org.kde.StatusNotifierWatcher on the session
// bus, reports each item that registers, and on commands read from standard input acts as a
// panel would: reads the item's properties, reads and clicks its dbusmenu, activates it.
//
// Output lines:  registered SERVICE SENDER | prop NAME VALUE | item ID LABEL... | icon ... | end | ok |
//                error TEXT
// Commands:      props | menu | click ID | activate X Y | secondary X Y | icon SIZE RRGGBB
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Stands in for a desktop panel and is driven by text commands. The main loop serves two inputs:
// D-Bus calls to the watcher object, which note the last item that registered, and lines on
// standard input, which query or operate that item with blocking calls. The handlers share the
// connection and the item's bus name, so an item has to register before a command can reach it.
// Results and failures go to standard output as single lines, and a list of results is closed by
// "end" so the reader knows when to stop.
constexpr const char* WATCHER_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

// Set once in main before the loop starts; call() uses it for its requests to the item.
GDBusConnection* bus = nullptr;
// Empty until the first registration, and on_stdin refuses commands while it is. A later
// registration replaces it, so with two items the commands go to the newer one.
std::string item_bus;  // where the last registered item lives
// Bus names in the order of registration, given out as RegisteredStatusNotifierItems.
std::vector<std::string> registered;

// The flush of std::endl matters: output to a pipe is held in a buffer, and a test waiting for an
// answer would otherwise not see the line.
void say(const std::string& line) {
  std::cout << line << std::endl;
}

// Runs from the main loop for both methods of the watcher interface. Their arguments have the same
// shape, one string, so it is unpacked before the method is looked at.
void watcher_call(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  // The "&s" format lends a pointer into params, so the text is not freed here.
  const gchar* service = nullptr;
  g_variant_get(params, "(&s)", &service);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    // The protocol allows a bus name or an object path; an item on a path lives at the sender.
    item_bus = service[0] == '/' ? sender : service;
    registered.push_back(item_bus);
    // The signal carries the text as the item sent it, which may be a path, while the list holds
    // the bus name.
    g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
    say(std::string("registered ") + service + " " + sender);
  }
  // Registering a host needs nothing but this empty reply. Without a reply the caller would wait
  // until its call timed out.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

// GDBus passes on reads of the properties declared in the XML, so after the two tests below the
// remaining name is the list of items.
GVariant* watcher_prop(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer) {
  std::string p = name;
  // Some items look for a host before they show an icon in the tray, so the watcher reports one
  // from the start.
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& r : registered) g_variant_builder_add(&b, "s", r.c_str());
  return g_variant_builder_end(&b);
}

// Sends one request to the registered item and waits up to 10 seconds. On failure it prints the
// error line itself and returns null, so callers just skip their own output; on success the caller
// must unref the reply. The main loop does not run during the wait, so item_bus cannot change
// under the call. A null reply_type accepts a reply of whatever type.
GVariant* call(const char* path, const char* iface, const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, item_bus.c_str(), path, iface, method, args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!r) {
    say(std::string("error ") + error->message);
    g_error_free(error);
  }
  return r;
}

// Properties.Get wraps the value in a variant; this unwraps it and returns the inner value, which
// the caller must unref, or null after call() has printed the error.
GVariant* item_prop(const char* name) {
  GVariant* r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!r) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

// An icon pixmap list as "WxH alpha=N rgb=black|other": N pixels not fully transparent.
std::string describe_pixmaps(GVariant* list) {
  std::ostringstream out;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  gint32 w, h;
  GVariant* bytes;
  bool first = true;
  // The "@ay" format hands over a new reference on each pass, hence the unref at the end of the
  // loop body.
  while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
    gsize n = 0;
    auto* px = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
    int visible = 0;
    bool black = true;
    // Four bytes a pixel, alpha first; the bound leaves out an incomplete pixel at the end. The
    // bytes 00 ff ff ff, ff 00 00 00 give alpha=1 rgb=black: the white of the first pixel does not
    // count because it is fully transparent. An icon with no visible pixel also says black.
    for (gsize i = 0; i + 3 < n; i += 4) {
      if (px[i] != 0) ++visible;
      if (px[i] != 0 && (px[i + 1] || px[i + 2] || px[i + 3])) black = false;
    }
    out << (first ? "" : ",") << w << "x" << h << " bytes=" << n << " alpha=" << visible
        << " rgb=" << (black ? "black" : "other");
    first = false;
    g_variant_unref(bytes);
  }
  return first ? "none" : out.str();
}

// A property that cannot be read shows up as an error line from call() and the rest are still
// asked for, so "end" comes in either case.
void props() {
  for (const char* name : {"Id", "Title", "Status", "Category", "IconName", "IconThemePath"}) {
    if (GVariant* v = item_prop(name)) {
      say(std::string("prop ") + name + " " + g_variant_get_string(v, nullptr));
      g_variant_unref(v);
    }
  }
  if (GVariant* v = item_prop("ItemIsMenu")) {
    say(std::string("prop ItemIsMenu ") + (g_variant_get_boolean(v) ? "true" : "false"));
    g_variant_unref(v);
  }
  if (GVariant* v = item_prop("Menu")) {
    say(std::string("prop Menu ") + g_variant_get_string(v, nullptr));
    g_variant_unref(v);
  }
  if (GVariant* v = item_prop("IconPixmap")) {
    say("prop IconPixmap " + describe_pixmaps(v));
    g_variant_unref(v);
  }
  if (GVariant* v = item_prop("ToolTip")) {
    // The three strings point into v, so the title is printed before v is released; pix is a
    // reference of its own.
    const gchar *icon, *title, *text;
    GVariant* pix;
    g_variant_get(v, "(&s@a(iiay)&s&s)", &icon, &pix, &title, &text);
    say(std::string("prop ToolTip ") + title);
    g_variant_unref(pix);
    g_variant_unref(v);
  }
  say("end");
}

// Asks the item anew for its menu's object path. If that fails the path is "/", which keeps the
// following call well formed.
std::string menu_path() {
  GVariant* v = item_prop("Menu");
  std::string p = v ? g_variant_get_string(v, nullptr) : "/";
  if (v) g_variant_unref(v);
  return p;
}

// Prints the top level of the menu, one line an item; a nested menu appears just as its number of
// entries.
void menu() {
  std::string path = menu_path();
  const gchar* none[] = {nullptr};
  // Parent 0 is the root, depth -1 asks for the whole tree, and the empty name list asks for all
  // properties.
  GVariant* r = call(path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
  if (!r) return say("end");
  guint rev;
  GVariant* root;
  g_variant_get(r, "(u@(ia{sv}av))", &rev, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0, n = g_variant_n_children(children); i < n; ++i) {
    // The children are an array of variants, so each has to be unboxed before its id, attributes
    // and children can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id;
    GVariant* attrs;
    GVariant* sub;
    g_variant_get(child, "(i@a{sv}@av)", &id, &attrs, &sub);
    // The dbusmenu protocol leaves out properties that have their default value, and a failed
    // lookup leaves the variable alone. An item 3 with just the label Quit therefore prints
    // type=standard enabled=true visible=true.
    const gchar* label = "";
    const gchar* type = "standard";
    gboolean enabled = TRUE, visible = TRUE;
    g_variant_lookup(attrs, "label", "&s", &label);
    g_variant_lookup(attrs, "type", "&s", &type);
    g_variant_lookup(attrs, "enabled", "b", &enabled);
    g_variant_lookup(attrs, "visible", "b", &visible);
    bool shortcut = g_variant_lookup_value(attrs, "shortcut", nullptr) != nullptr;
    std::ostringstream line;
    // The label goes last because it may contain spaces. It points into attrs, so the line is
    // built before attrs is released.
    line << "item " << id << " type=" << type << " enabled=" << (enabled ? "true" : "false")
         << " visible=" << (visible ? "true" : "false") << " shortcut=" << (shortcut ? "true" : "false")
         << " submenu=" << g_variant_n_children(sub) << " label=" << label;
    say(line.str());
    g_variant_unref(attrs);
    g_variant_unref(sub);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  say("end");
}

// Sends the event a panel sends for a chosen entry, with dummy data and a zero timestamp. "ok"
// means that the item answered the call, not that the action behind the entry has finished.
void click(int id) {
  std::string path = menu_path();
  GVariant* r = call(path.c_str(), "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r) {
    g_variant_unref(r);
    say("ok");
  }
}

// The method is Activate or SecondaryActivate, chosen in on_stdin; both take a screen point.
void activate(const char* method, int x, int y) {
  GVariant* r = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", x, y), nullptr);
  if (r) {
    g_variant_unref(r);
    say("ok");
  }
}

// A failed read and an empty value both give "", which icon() treats as not set.
std::string string_prop(const char* name) {
  GVariant* v = item_prop(name);
  std::string out = v ? g_variant_get_string(v, nullptr) : "";
  if (v) g_variant_unref(v);
  return out;
}

// The item's icon by name as a GTK panel finds and draws it: the icon theme with the item's
// IconThemePath added, the icon loaded as symbolic in the panel's text colour (RRGGBB) at
// SIZE pixels. "icon FILE symbolic=true|false size=N colour=RRGGBB|mixed|none", or "icon none".
void icon(int size, const std::string& text_colour) {
  std::string name = string_prop("IconName"), path = string_prop("IconThemePath");
  // A new theme for each command keeps a search path added for an earlier answer out of this
  // lookup.
  GtkIconTheme* theme = gtk_icon_theme_new();
  if (!path.empty()) gtk_icon_theme_append_search_path(theme, path.c_str());
  GtkIconInfo* info = name.empty() ? nullptr : gtk_icon_theme_lookup_icon(theme, name.c_str(), size, GtkIconLookupFlags(0));
  if (!info) {
    g_object_unref(theme);
    say("icon none");
    return say("end");
  }
  GdkRGBA fg;
  gdk_rgba_parse(&fg, ("#" + text_colour).c_str());
  gboolean symbolic = FALSE;
  GError* error = nullptr;
  GdkPixbuf* pb = gtk_icon_info_load_symbolic(info, &fg, nullptr, nullptr, nullptr, &symbolic, &error);
  std::ostringstream out;
  out << "icon " << gtk_icon_info_get_filename(info) << " symbolic=" << (symbolic ? "true" : "false");
  if (!pb) {
    out << " error=" << (error ? error->message : "?");
    if (error) g_error_free(error);
  } else {
    // The colour of the opaque pixels (edges blend into the panel): one colour, or "mixed".
    std::string colour = "none";
    // Rows may be padded, so a row starts at y * stride and not at y * w * 4.
    int stride = gdk_pixbuf_get_rowstride(pb), w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    const guint8* px = gdk_pixbuf_read_pixels(pb);
    for (int y = 0; y < h && colour != "mixed"; ++y) {
      for (int x = 0; x < w; ++x) {
        const guint8* p = px + y * stride + x * 4;
        if (p[3] < 255) continue;
        char hex[7];
        std::snprintf(hex, sizeof hex, "%02x%02x%02x", p[0], p[1], p[2]);
        // The first opaque pixel sets the colour and a different one turns it to "mixed". That
        // word never equals six hex digits, so it stays to the end of the row, where the outer
        // loop stops.
        if (colour == "none") colour = hex;
        else if (colour != hex) colour = "mixed";
      }
    }
    out << " size=" << w << " colour=" << colour;
    g_object_unref(pb);
  }
  g_object_unref(info);
  g_object_unref(theme);
  say(out.str());
  say("end");
}

// Handles one line for each call. Returning TRUE keeps the watch; end of input or a read error
// ends the program.
gboolean on_stdin(GIOChannel* ch, GIOCondition, gpointer loop) {
  gchar* raw = nullptr;
  gsize len = 0;
  GIOStatus st = g_io_channel_read_line(ch, &raw, &len, nullptr, nullptr);
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return FALSE;
  }
  std::istringstream in(raw ? raw : "");
  g_free(raw);
  std::string cmd;
  in >> cmd;
  if (cmd.empty()) return TRUE;
  // Checked before the command is looked at, so even an unknown word gets this answer until an
  // item registers.
  if (item_bus.empty()) {
    say("error no item registered");
    return TRUE;
  }
  int a = 0, b = 0;
  std::string word;
  // The arguments are read within the conditions, so "click x" fails its extraction and ends up as
  // an unknown command.
  if (cmd == "props") props();
  else if (cmd == "icon" && (in >> a >> word)) icon(a, word);
  else if (cmd == "menu") menu();
  else if (cmd == "click" && (in >> a)) click(a);
  else if (cmd == "activate" && (in >> a >> b)) activate("Activate", a, b);
  else if (cmd == "secondary" && (in >> a >> b)) activate("SecondaryActivate", a, b);
  else say("error unknown command");
  return TRUE;
}

void on_name(GDBusConnection*, const gchar* name, gpointer) { say(std::string("owned ") + name); }
// GDBus also calls this when the name could not be had in the first place, for example with a real
// panel running.
void on_lost(GDBusConnection*, const gchar*, gpointer loop) {
  say("error watcher name taken");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main() {
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::cerr << "no session bus: " << error->message << "\n";
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
  static const GDBusInterfaceVTable vtable = {watcher_call, watcher_prop, nullptr, {}};
  // The object is registered before the name is requested, so an item that sees the name appear
  // finds the watcher already answering.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  // Without DO_NOT_QUEUE the program would wait in line behind another owner rather than report
  // the name as taken.
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name,
                               on_lost, loop, nullptr);
  GIOChannel* ch = g_io_channel_unix_new(0);
  // The hang-up condition wakes the watch when the test closes the pipe; the read then gives end
  // of file and the loop ends.
  g_io_add_watch(ch, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, loop);
  g_main_loop_run(loop);
  return 0;
}
