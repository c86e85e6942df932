/*
 * Exports one tray icon on the session bus with GDBus and its menu with libdbusmenu, and turns the
 * host's calls into the callbacks of the caller's spec. build_tray sets things up in order:
 * connection, item object, menu, then the bus name and the watch on the watcher. Registration
 * needs both the name and a watcher, which arrive in either order, so whichever comes second
 * triggers it. The shared state is a single Tray: GDBus callbacks get it as user data, menu items
 * reach it through the_tray. The remaining functions supply icons, as pixels or as a theme
 * directory.
 */
#include "shell/status_item.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "log/log.hpp"

namespace tk::shell {
namespace {

// Also the interface name in the registration call.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";

// GDBus checks incoming calls against this description, so method_call can unpack its arguments
// without testing their types. Each property here needs a branch in get_property that returns
// exactly the declared type.
constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// build_tray fills the first three fields by position, so their order matters. GDBus callbacks
// keep a raw pointer to the object, so it must not move or be freed once the export has succeeded.
struct Tray {
  TraySpec spec;
  GDBusConnection* bus = nullptr;
  std::string name;
  DbusmenuServer* menu_server = nullptr;
  bool name_owned = false;
  bool watcher_present = false;
  // Limits the notice about a missing host to one, however often the watcher goes away.
  bool told_no_host = false;
};

// Lives for the rest of the process once built.
Tray* the_tray = nullptr;

// One icon as the protocol carries it: ARGB32 in network byte order.
GVariant* pixmaps(const std::optional<TrayImage>& icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon && icon->width > 0 && icon->height > 0) {
    std::vector<std::uint8_t> argb(icon->rgba.size());
    // Moves alpha to the front of each pixel: RGBA 10 20 30 FF becomes FF 10 20 30. The bound i +
    // 3 skips an incomplete pixel at the end.
    for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    // Copies the bytes, so argb may go out of scope. The "@ay" below then takes over the floating
    // reference.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", icon->width, icon->height, bytes);
  }
  // Without a usable icon this is an empty array, still of the declared type.
  return g_variant_builder_end(&list);
}

GVariant* no_pixmaps() { return pixmaps(std::nullopt); }

// Returned values are floating and GDBus takes them over. A null return must come with error set,
// as the last branch does.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                       GError** error, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  const TraySpec& s = tray->spec;
  std::string_view p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(s.id.c_str());
  if (p == "Title") return g_variant_new_string(s.tooltip.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconThemePath") return g_variant_new_string(s.icon_theme_path.c_str());
  if (p == "IconName") return g_variant_new_string(s.icon_name.c_str());
  if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName") return g_variant_new_string("");
  if (p == "IconPixmap") return pixmaps(s.icon);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
  // Icon name, icon pixels, title, text: only the title is filled, with the same string as Title.
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), s.tooltip.c_str(), "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(s.menu_on_left_click);
  if (p == "Menu") return g_variant_new_object_path(TRAY_MENU_PATH);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

void click(Tray& tray, TrayButton button, gint32 x, gint32 y) {
  // Calling an empty std::function would throw, here through GLib's C frames.
  if (!tray.spec.on_icon) return;
  TrayIconEvent event;
  event.kind = TrayEventKind::Click;
  event.button = button;
  event.state = TrayButtonState::Up;
  event.x = x;
  event.y = y;
  tray.spec.on_icon(event);
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  std::string_view m = method;
  // Answer first: the handlers may run a while, and the host must not wait for them.
  if (m == "Activate" || m == "SecondaryActivate") {
    gint32 x = 0, y = 0;
    // Read before answering, because the answer gives up the invocation that holds params.
    g_variant_get(params, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    click(*tray, m == "Activate" ? TrayButton::Left : TrayButton::Middle, x, y);
    return;
  }
  // ContextMenu and Scroll: hosts open the exported menu themselves on a right click.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Exactly one of reply and error is set. A failure is only logged; the next attempt comes when the
// name is acquired or a watcher appears again.
void on_registered(GObject* source, GAsyncResult* res, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  log::error(fmt::format("трей не зарегистрировался у StatusNotifierWatcher: {}", error->message));
  g_error_free(error);
}

void register_with_watcher(Tray& tray) {
  // Both callers come through here, so the first of the two events stops at this test and the
  // second one registers.
  if (!tray.name_owned || !tray.watcher_present) return;
  g_dbus_connection_call(tray.bus, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", tray.name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         on_registered, nullptr);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  tray->name_owned = true;
  register_with_watcher(*tray);
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  // GLib also calls this when the name could not be acquired at all; the flag limits the message
  // to a name that was really held.
  if (tray->name_owned) log::error(fmt::format("трей потерял имя на шине {}", name));
  tray->name_owned = false;
}

// Runs again for a watcher that restarts, which knows nothing of earlier registrations, so the
// item registers anew.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  tray->watcher_present = true;
  register_with_watcher(*tray);
}

// Also runs at the start when nobody owns the watcher's name, not only when a running watcher
// leaves.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  tray->watcher_present = false;
  if (!tray->told_no_host) {
    tray->told_no_host = true;
    log::info("трея на панели нет (на шине нет StatusNotifierWatcher), значок появится, когда он запустится");
  }
}

void on_menu_activated(DbusmenuMenuitem* item, guint, gpointer) {
  // The string belongs to the menu item, so on_menu gets a view that lasts no longer than the
  // item.
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tk-tray-id"));
  if (the_tray && id && the_tray->spec.on_menu) the_tray->spec.on_menu(id);
}

// Builds a flat menu in the order of items; the root itself is only their container.
DbusmenuServer* build_menu(const std::vector<TrayMenuItem>& items) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& item : items) {
    DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
    dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
    dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
    // The item owns this copy of the id and frees it with g_free. The key must match the one
    // on_menu_activated reads.
    g_object_set_data_full(G_OBJECT(mi), "tk-tray-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_activated), nullptr);
    dbusmenu_menuitem_child_append(root, mi);
    // The root holds its own reference to the child, so the one from creation is dropped.
    g_object_unref(mi);
  }
  // Must be the path that the Menu property announces, or hosts would look for the menu elsewhere.
  DbusmenuServer* server = dbusmenu_server_new(TRAY_MENU_PATH);
  dbusmenu_server_set_root(server, root);
  g_object_unref(root);
  return server;
}

TrayImage image_of(GdkPixbuf* pb) {
  // Either branch yields a reference owned here, which the single unref below releases. Added
  // alpha is fully opaque.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  TrayImage img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  // Rows may be padded, so each starts at y * stride but only width * 4 bytes are copied: 128 for
  // a width of 32. The result is tightly packed.
  for (int y = 0; y < img.height; ++y) img.rgba.insert(img.rgba.end(), px + y * stride, px + y * stride + img.width * 4);
  g_object_unref(rgba);
  return img;
}

}  // namespace

std::optional<std::string> own_icon_theme(std::string_view name, std::string program) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (program.empty()) program = fs::read_symlink("/proc/self/exe", ec).string();
  // ec can only be set here by the symlink read; a path passed in leaves it clear.
  if (ec || program.empty()) return std::nullopt;
  fs::path dir = fs::path(program).parent_path();
  // For /opt/app/bin/prog the first candidate is /opt/app/bin/icons; the second comes from a path
  // set at build time.
  for (const fs::path& theme : {dir / "icons", dir / TK_ICONS_FROM_BIN}) {
    fs::path icon = theme / "hicolor" / "symbolic" / "apps" / (std::string(name) + ".svg");
    if (fs::is_regular_file(icon, ec)) {
      // Removes any ".." steps from the path; if that fails, the unresolved path is returned,
      // since the icon was found through it.
      fs::path clean = fs::weakly_canonical(theme, ec);
      return (ec ? theme : clean).string();
    }
  }
  return std::nullopt;
}

// Process 4242 gets org.kde.StatusNotifierItem-4242-1. The final 1 can be fixed because build_tray
// allows one item per process.
std::string tray_bus_name() { return fmt::format("org.kde.StatusNotifierItem-{}-1", getpid()); }

Result<TrayImage> decode_png(std::span<const std::uint8_t> png) {
  if (png.empty()) return err("изображение пустое");
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  // The chain stops at the first failure, so error is set at most once, as GError requires.
  // Closing is part of decoding: truncated data may only be detected there.
  bool ok = loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  std::optional<TrayImage> image;
  if (ok) {
    // The pixbuf belongs to the loader, so its pixels are copied out before the loader is
    // released.
    if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) image = image_of(pb);
  }
  std::string text = error ? error->message : "";
  if (error) g_error_free(error);
  if (loader) {
    // A loader must be closed before its last reference goes. The error is ignored because the
    // first one is already in text.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  if (image) return std::move(*image);
  return err(text.empty() ? "изображение пустое" : text);
}

std::optional<TrayImage> default_window_icon() {
  GList* icons = gtk_window_get_default_icon_list();
  GdkPixbuf* best = nullptr;
  for (GList* l = icons; l; l = l->next) {
    auto* pb = GDK_PIXBUF(l->data);
    // Compares widths only, and the first of equal ones stays: 16, 48, 32 gives 48.
    if (!best || gdk_pixbuf_get_width(pb) > gdk_pixbuf_get_width(best)) best = pb;
  }
  std::optional<TrayImage> out;
  if (best) out = image_of(best);
  // Frees the list alone; the pixbufs in it still belong to GTK, which is why best is copied
  // first.
  g_list_free(icons);
  return out;
}

Status build_tray(TraySpec spec) {
  // the_tray is set only after a successful export, so a failed call may be repeated.
  if (the_tray) return err("трей уже построен");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = fmt::format("нет сеансовой шины D-Bus: {}", error->message);
    g_error_free(error);
    return err(text);
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
  auto* tray = new Tray{std::move(spec), bus, tray_bus_name()};
  // No setter is given, since the properties are all declared read-only.
  static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
  guint id = g_dbus_connection_register_object(bus, TRAY_ITEM_PATH, g_dbus_node_info_lookup_interface(node, ITEM_INTERFACE),
                                               &vtable, tray, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (id == 0) {
    std::string text = fmt::format("значок трея не выставлен на шину: {}", error->message);
    g_error_free(error);
    g_object_unref(bus);
    // Nothing was registered, so no callback holds this pointer and it can be freed.
    delete tray;
    return err(text);
  }
  // Set before the menu is exported, because on_menu_activated finds the spec through it.
  the_tray = tray;
  tray->menu_server = build_menu(tray->spec.menu);
  // The name is claimed after the item and menu are exported, so a host that sees it finds both
  // objects in place.
  g_bus_own_name_on_connection(bus, tray->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired, on_name_lost,
                               tray, nullptr);
  g_bus_watch_name_on_connection(bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                 on_watcher_vanished, tray, nullptr);
  return {};
}

}  // namespace tk::shell
