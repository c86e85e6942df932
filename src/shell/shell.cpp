#include "shell/internal.hpp"

#include <glib-unix.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <deque>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace tk::shell {
namespace detail {

Shell* current = nullptr;

Window* find(std::string_view label) {
  if (!current) return nullptr;
  for (auto& w : current->windows)
    if (w->alive && w->label == label) return w.get();
  return nullptr;
}

int scale_of(GtkWindow* w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))); }

}  // namespace detail

using detail::current;
using detail::find;
using detail::scale_of;
using detail::Shell;
using detail::Window;

namespace {

// The main thread: the one that runs static initialisation (the process's first thread),
// then the one that called run_app.
std::atomic<std::thread::id> main_id{std::this_thread::get_id()};

// Labels of live windows, readable from any thread.
std::mutex labels_m;
std::set<std::string, std::less<>> labels;

// Jobs for the main thread, run in the order they were queued.
std::mutex queue_m;
std::deque<std::function<void()>> queue;
bool drain_scheduled = false;

void run_job(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log::error(fmt::format("задача главного потока упала: {}", e.what()));
  } catch (...) {
    log::error("задача главного потока упала");
  }
}

gboolean drain_queue(gpointer) {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lk(queue_m);
    jobs.swap(queue);
    drain_scheduled = false;
  }
  for (auto& job : jobs) run_job(job);
  return G_SOURCE_REMOVE;
}

// These texts reach the pages inside the commands' replies.
Error not_found(std::string_view label) { return err(fmt::format("окно «{}» не найдено", label)); }
Error not_on_main() { return err("окна опрашиваются только из главного потока"); }

// Runs f on the window: at once on the main thread; from another thread the window must
// exist now and f is queued in call order.
template <typename F>
Status act(std::string_view label, F f) {
  if (on_main_thread()) {
    Window* w = find(label);
    if (!w) return not_found(label);
    return f(*w);
  }
  if (!has_window(label)) return not_found(label);
  run_on_main([l = std::string(label), f]() mutable {
    if (Window* w = find(l)) (void)f(*w);
  });
  return {};
}

void deliver(Window& w, WindowEvent& ev) {
  if (!current || !current->ready || current->exit_sent || !current->callbacks.on_window_event)
    return;
  try {
    current->callbacks.on_window_event(ev);
  } catch (const std::exception& e) {
    log::error(fmt::format("обработчик событий окна {} упал: {}", w.label, e.what()));
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WindowEvent ev{WindowEventKind::CloseRequested, w->label};
  deliver(*w, ev);
  return ev.prevent_close ? TRUE : FALSE;
}

// Where the window manager mapped a window is where it was put, not a move.
void report_position(Window& w, std::int32_t x, std::int32_t y) {
  bool moved = !w.have_position || x != w.last_x || y != w.last_y;
  bool first = !w.have_position || w.placing;
  w.have_position = true;
  w.last_x = x, w.last_y = y;
  if (moved) {
    WindowEvent ev{WindowEventKind::Moved, w.label};
    ev.x = x, ev.y = y;
    ev.first_place = first;
    deliver(w, ev);
  }
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<Window*>(data);
  int s = scale_of(GTK_WINDOW(widget));
  auto pw = static_cast<std::uint32_t>(std::max(0, e->width) * s);
  auto ph = static_cast<std::uint32_t>(std::max(0, e->height) * s);
  bool resized = !w->have_size || pw != w->last_width || ph != w->last_height;
  w->have_size = true;
  w->last_width = pw, w->last_height = ph;
  if (resized) {
    WindowEvent ev{WindowEventKind::Resized, w->label};
    ev.width = pw, ev.height = ph;
    deliver(*w, ev);
  }
  // Nobody moves a window that is hidden or being hidden; GTK would report the place it means
  // to map it at next (centred, say), not where the user left it. Nor one the window manager
  // is placing: its new frame reads 0,0 until placed; the map event tells where it went.
  if (!gtk_widget_get_mapped(widget) || w->placing) return FALSE;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  report_position(*w, x * s, y * s);
  return FALSE;
}

// About the display's refresh interval.
constexpr guint MOVE_WATCH_MS = 16;

// A drag that ended with the window where the press found it, though the pointer went on: the
// window manager missed it (its move began after the pointer's last motion or its release, on a
// busy machine), and the window goes where the pointer took it.
void catch_up_lost_drag(Window& w) {
  auto from = std::exchange(w.press_pointer, std::nullopt);
  auto corner = std::exchange(w.press_corner, std::nullopt);
  if (!from || !corner) return;
  auto to = detail::pointer_at(w);
  auto at = detail::native_corner(w);
  if (!to || !at || at->x != corner->x || at->y != corner->y) return;
  if (to->x == from->x && to->y == from->y) return;
  detail::cancel_move_drag(w);
  detail::move_native(w, {corner->x + to->x - from->x, corner->y + to->y - from->y});
}

gboolean follow_move_tick(gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->alive || !gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
    w->move_watch = 0;
    return G_SOURCE_REMOVE;
  }
  if (auto at = detail::native_corner(*w); at && (!w->have_position || at->x != w->last_x || at->y != w->last_y)) {
    w->have_position = true;
    w->last_x = at->x, w->last_y = at->y;
    WindowEvent ev{WindowEventKind::Moved, w->label};
    ev.x = at->x, ev.y = at->y;
    deliver(*w, ev);
  }
  // Read once more after the release, so the place the drag ended at is in.
  if (!detail::first_button_held(*w)) {
    w->move_watch = 0;
    catch_up_lost_drag(*w);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// GTK's own idea of such a window's place is stale: the shell keeps its real one.
bool hidden_after_show(const Window& w) { return w.shown_before && !gtk_widget_get_mapped(GTK_WIDGET(w.window)); }

void on_map(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shown_before = true;
  w->placing = true;
  w->hidden_place.reset();
}

// Mapped by the window manager: placed by now. (Hidden again meanwhile, it is read at the next.)
gboolean on_map_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->placing || !gtk_widget_get_mapped(widget)) return FALSE;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  int s = scale_of(GTK_WINDOW(widget));
  report_position(*w, x * s, y * s);
  w->placing = false;
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WindowEvent ev{WindowEventKind::Focused, w->label};
  deliver(*w, ev);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WindowEvent ev{WindowEventKind::Unfocused, w->label};
  deliver(*w, ev);
  return FALSE;
}

void hold_focus(Window& w) {
  if (!w.focus_held) {
    w.accepted_focus = gtk_window_get_accept_focus(w.window);
    w.focus_on_map = gtk_window_get_focus_on_map(w.window);
    w.focus_held = true;
  }
  gtk_window_set_accept_focus(w.window, FALSE);
  gtk_window_set_focus_on_map(w.window, FALSE);
}

void release_focus(Window& w) {
  if (!w.focus_held) return;
  w.focus_held = false;
  gtk_window_set_accept_focus(w.window, w.accepted_focus);
  gtk_window_set_focus_on_map(w.window, w.focus_on_map);
}

// The click the window manager could not focus the window for: the window takes the focus
// that click gives, also set by the window itself: KWin offers the focus at the press, which
// the held window refuses, and then passes over the activation request.
gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
    int s = scale_of(w->window);
    w->press_pointer = detail::Point{static_cast<std::int32_t>(event->x_root * s),
                                     static_cast<std::int32_t>(event->y_root * s)};
    w->press_corner = detail::native_corner(*w);
  }
  if (!w->focus_held) return FALSE;
  release_focus(*w);
  if (!w->accepted_focus) return FALSE;
  gtk_window_present_with_time(w->window, event->time);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (gw && GDK_IS_X11_WINDOW(gw)) {
    GdkDisplay* d = gdk_window_get_display(gw);
    gdk_x11_display_error_trap_push(d);  // the window may be unmapped by now
    XSetInputFocus(GDK_DISPLAY_XDISPLAY(d), GDK_WINDOW_XID(gw), RevertToParent, event->time);
    gdk_x11_display_error_trap_pop_ignored(d);
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->alive) return;
  w->alive = false;
  {
    std::lock_guard lk(labels_m);
    // Another live window may carry the label by now (a re-registered one).
    if (!find(w->label)) labels.erase(w->label);
  }
  WindowEvent ev{WindowEventKind::Destroyed, w->label};
  deliver(*w, ev);
}

}  // namespace

void detail::follow_move_drag(Window& w) {
  if (w.move_watch == 0) w.move_watch = g_timeout_add(MOVE_WATCH_MS, follow_move_tick, &w);
}

namespace {

void watch(Window& w) {
  GtkWidget* widget = GTK_WIDGET(w.window);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), &w);
  g_signal_connect(widget, "map", G_CALLBACK(on_map), &w);
  g_signal_connect(widget, "map-event", G_CALLBACK(on_map_event), &w);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), &w);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), &w);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), &w);
  // The page's view takes the clicks of a page window; the window's own handler never sees them.
  g_signal_connect(w.view ? GTK_WIDGET(w.view) : widget, "button-press-event", G_CALLBACK(on_press), &w);
}

// The window manager's functions (move, resize, minimize, maximize, close) from the flags.
void apply_functions(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gw) return;
  int f = GDK_FUNC_MOVE;
  if (w.resizable) f |= GDK_FUNC_RESIZE;
  if (w.minimizable) f |= GDK_FUNC_MINIMIZE;
  if (w.maximizable && w.resizable) f |= GDK_FUNC_MAXIMIZE;
  if (w.closable) f |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gw, static_cast<GdkWMFunction>(f));
}

// Size hints from the flags: pinned to width x height (logical) while not resizable, else
// the minimum size if there is one.
void apply_size_hints(Window& w, int width, int height) {
  GdkGeometry g{};
  int mask = 0;
  if (!w.resizable) {
    g.min_width = g.max_width = width;
    g.min_height = g.max_height = height;
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (w.min_size) {
    g.min_width = static_cast<int>(w.min_size->width);
    g.min_height = static_cast<int>(w.min_size->height);
    mask = GDK_HINT_MIN_SIZE;
  }
  gtk_window_set_geometry_hints(w.window, nullptr, &g, static_cast<GdkWindowHints>(mask));
}

Window& add_window(Shell& shell, std::string label, GtkWindow* window) {
  // A destroyed entry keeps its memory; a re-registered label gets a fresh one.
  shell.windows.push_back(std::make_unique<Window>());
  Window& w = *shell.windows.back();
  w.label = std::move(label);
  w.window = window;
  std::lock_guard lk(labels_m);
  labels.insert(w.label);
  return w;
}

// The page's own background from the window's first frame on: the web view paints its colour
// until the page's first frame comes, and the window's shows before the view has drawn at all.
void paint_background(Window& w, WebKitWebView* view, const std::string& colour) {
  GdkRGBA rgba;
  if (colour.empty() || !gdk_rgba_parse(&rgba, colour.c_str())) return;
  rgba.alpha = 1;
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = fmt::format("window {{ background-color: {}; }}", colour);
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w.window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

void create_window(Shell& shell, const WindowSpec& spec, WebKitWebView*& first_view) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(widget);
  Window& w = add_window(shell, spec.label, gw);
  w.resizable = spec.resizable;
  w.maximizable = spec.maximizable;
  w.minimizable = spec.minimizable;
  w.closable = spec.closable;
  w.min_size = spec.min_size;

  gtk_window_set_application(gw, shell.app);
  gtk_window_set_title(gw, spec.title.c_str());
  int width = static_cast<int>(spec.size.width), height = static_cast<int>(spec.size.height);
  gtk_window_set_default_size(gw, width, height);
  apply_size_hints(w, width, height);
  if (spec.centered) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_window_set_deletable(gw, spec.closable);
  gtk_window_set_decorated(gw, spec.decorations);
  gtk_window_set_keep_above(gw, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
  gtk_window_set_focus_on_map(gw, spec.focused);
  bool transparent = spec.transparent && shell.context.transparent_windows;
  if (transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  WebKitWebView* view = detail::make_view(shell, w, spec, first_view);
  if (!first_view) first_view = view;
  w.view = view;
  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else {
    paint_background(w, view, spec.background);
  }
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  watch(w);
  // Realized but not mapped: the native window exists, hidden, from now on.
  gtk_widget_realize(widget);
  apply_functions(w);

  std::string uri = "app://localhost/" + spec.url;
  webkit_web_view_load_uri(view, uri.c_str());
}

void send_exit_events(Shell& shell) {
  if (shell.exit_sent || shell.setup_failed) return;
  shell.exit_sent = true;
  if (!shell.callbacks.on_run_event) return;
  try {
    shell.callbacks.on_run_event(RunEvent::Exit);
  } catch (const std::exception& e) {
    log::error(fmt::format("обработчик выхода упал: {}", e.what()));
  }
}

void finish(int code) {
  if (!current || current->exit_sent) return;
  current->exit_code = code;
  if (current->callbacks.on_run_event) {
    try {
      current->callbacks.on_run_event(RunEvent::ExitRequested);
    } catch (const std::exception& e) {
      log::error(fmt::format("обработчик выхода упал: {}", e.what()));
    }
  }
  send_exit_events(*current);
  g_application_quit(G_APPLICATION(current->app));
}

gboolean on_signal(gpointer) {
  finish(0);
  return G_SOURCE_CONTINUE;
}

std::string text_of(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer) {
  Shell& shell = *current;
  if (g_application_command_line_get_is_remote(cl)) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    std::string dir = cwd ? cwd : "";
    if (auto cb = shell.callbacks.on_second_instance) {
      runtime::spawn([cb, args = std::move(args), dir = std::move(dir)]() mutable {
        try {
          cb(std::move(args), std::move(dir));
        } catch (const std::exception& e) {
          log::error(fmt::format("обработчик второго запуска упал: {}", e.what()));
        }
      });
    }
    return 0;
  }
  if (shell.setup_ran) return 0;
  shell.setup_ran = true;
  Status status;
  if (shell.callbacks.setup) {
    try {
      status = shell.callbacks.setup();
    } catch (...) {
      status = err(text_of(std::current_exception()));
    }
  }
  if (!status) {
    log::error(fmt::format("Failed to setup app: {}", status.error()));
    shell.setup_failed = true;
    shell.exit_code = 1;
    g_application_quit(G_APPLICATION(shell.app));
    return 1;
  }
  shell.ready = true;
  if (shell.callbacks.on_run_event) {
    try {
      shell.callbacks.on_run_event(RunEvent::Ready);
    } catch (const std::exception& e) {
      log::error(fmt::format("обработчик запуска упал: {}", e.what()));
    }
  }
  return 0;
}

void on_monitors_changed(GdkScreen*, gpointer) {
  if (!current) return;
  Shell& shell = *current;
  // Before setup the widget has no place yet: setup places it with the monitors of its time.
  if (!shell.ready || !shell.callbacks.on_monitors_changed) return;
  try {
    shell.callbacks.on_monitors_changed();
  } catch (const std::exception& e) {
    log::error(fmt::format("обработчик смены мониторов упал: {}", e.what()));
  }
}

// Any end of the event loop passes through here with the windows still in place.
void on_shutdown(GApplication*, gpointer) {
  if (current) send_exit_events(*current);
}

}  // namespace

Result<int> run_app(const AppContext& context, Callbacks callbacks, int argc, char** argv) {
  if (current) return err("the shell is already running");
  if (context.global_page_object) return err("the shell offers no global page object");
  main_id = std::this_thread::get_id();

  // Only X11 offers what the windows need (keep-above, placement, the global pointer); an
  // inherited GDK_BACKEND would otherwise win over the allowed backends.
  gdk_set_allowed_backends("x11");
  g_setenv("GDK_BACKEND", "x11", TRUE);
  // WebKit's processes allocate picture-sized blocks all day (textures, decoded frames). With
  // glibc's sliding threshold, once one is freed the next come from the arenas, and the space
  // freed there stays with the process: tens of MiB an hour through outages. A fixed threshold
  // maps and unmaps each. The processes WebKit starts inherit it; a value the user set stays.
  g_setenv("MALLOC_MMAP_THRESHOLD_", "131072", FALSE);
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    return err(fmt::format("cannot open display {}", display && *display ? display : "(DISPLAY is not set)"));
  }
  // GTK took the whole locale from the environment; libmpv refuses to start unless numbers
  // read and write the C way. The rest of the user's locale stays. None of the program's
  // threads runs yet.
  std::setlocale(LC_NUMERIC, "C");

  if (context.prefer_dark_theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }

  auto shell = std::make_unique<detail::Shell>();
  shell->context = context;
  shell->callbacks = std::move(callbacks);
  shell->app = gtk_application_new(context.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  current = shell.get();
  g_signal_connect(shell->app, "command-line", G_CALLBACK(on_command_line), nullptr);
  g_signal_connect(shell->app, "shutdown", G_CALLBACK(on_shutdown), nullptr);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell->app), nullptr, &error)) {
    std::string text = error ? error->message : "registration failed";
    g_clear_error(&error);
    g_object_unref(shell->app);
    current = nullptr;
    return err(text);
  }
  if (g_application_get_is_remote(G_APPLICATION(shell->app))) {
    // A copy is running: hand it the arguments; its answer is our exit code.
    int code = g_application_run(G_APPLICATION(shell->app), argc, argv);
    g_object_unref(shell->app);
    current = nullptr;
    return code;
  }

  detail::save_on_display_loss(shell->callbacks);
  if (Status s = detail::init_pages(*shell); !s) {
    g_object_unref(shell->app);
    current = nullptr;
    return err(s.error());
  }
  if (!context.icon_rgba.empty() &&
      context.icon_rgba.size() == static_cast<std::size_t>(context.icon_size * context.icon_size * 4)) {
    GBytes* bytes = g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, context.icon_size,
                                                context.icon_size, context.icon_size * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
  WebKitWebView* first_view = nullptr;
  for (const WindowSpec& spec : context.windows) create_window(*shell, spec, first_view);
  // GDK has read the new monitors when it emits this (added, removed, moved or resized).
  gulong monitors_watch = 0;
  if (GdkScreen* screen = gdk_screen_get_default())
    monitors_watch = g_signal_connect(screen, "monitors-changed", G_CALLBACK(on_monitors_changed), nullptr);

  guint sigterm = g_unix_signal_add(SIGTERM, on_signal, nullptr);
  guint sigint = g_unix_signal_add(SIGINT, on_signal, nullptr);
  guint sighup = g_unix_signal_add(SIGHUP, on_signal, nullptr);  // the session ends at logout
  g_application_hold(G_APPLICATION(shell->app));
  g_application_run(G_APPLICATION(shell->app), argc, argv);
  g_source_remove(sigterm);
  g_source_remove(sigint);
  g_source_remove(sighup);
  if (monitors_watch) g_signal_handler_disconnect(gdk_screen_get_default(), monitors_watch);

  // The loop is over: windows go without reporting to the program any more.
  shell->ready = false;
  for (auto& w : shell->windows)
    if (w->alive) gtk_widget_destroy(GTK_WIDGET(w->window));
  int code = shell->exit_code;
  g_object_unref(shell->app);
  current = nullptr;
  {
    std::lock_guard lk(labels_m);
    labels.clear();
  }
  return code;
}

void exit(int code) {
  if (auto h = test_hooks(); h.on_exit) return h.on_exit(code);
  run_on_main([code] { finish(code); });
}

bool on_main_thread() { return std::this_thread::get_id() == main_id.load(); }

void run_on_main(std::function<void()> job) {
  if (on_main_thread()) {
    run_job(job);
    return;
  }
  bool schedule = false;
  {
    std::lock_guard lk(queue_m);
    queue.push_back(std::move(job));
    schedule = !std::exchange(drain_scheduled, true);
  }
  // Outside the lock: when nobody owns the default context (the loop has ended), GLib runs the
  // drain at once on this thread, and the drain takes the lock itself.
  if (schedule) g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
}

namespace {

// One script for every event, the name and the payload's JSON text passed as its arguments:
// the web process keeps what it compiled of each distinct script text for as long as it runs
// (about 1 KiB each), so a payload written into the text (a sequence number, a state) made it
// bigger with every event.
constexpr std::string_view DISPATCH =
    "window.__TIVRA_KELM__ && window.__TIVRA_KELM__.dispatch(name, payload === \"\" ? undefined : JSON.parse(payload));";

struct Event {
  std::string name;
  std::string payload_json;
};

void dispatch(Window& w, const Event& e) {
  if (!w.view) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(e.name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(e.payload_json.c_str()));
  // WebKit only borrows the arguments: a floating reference given to it would never be freed.
  GVariant* built = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(w.view, DISPATCH.data(), static_cast<gssize>(DISPATCH.size()), built,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(built);
}

Result<Event> event_of(std::string_view event, std::string_view payload_json) {
  // The payload goes as a GVariant string: UTF-8 without NUL, as JSON text is.
  if (!payload_json.empty() && !(g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr) &&
                                 nlohmann::json::accept(payload_json)))
    return err("данные события — не JSON");
  return Event{std::string(event), std::string(payload_json)};
}

}  // namespace

Status emit_all(std::string_view event, std::string_view payload_json) {
  if (auto h = test_hooks(); h.on_event) return h.on_event({}, event, payload_json);
  auto e = event_of(event, payload_json);
  if (!e) return err(e.error());
  run_on_main([e = std::move(*e)] {
    if (!current) return;
    for (auto& w : current->windows)
      if (w->alive) dispatch(*w, e);
  });
  return {};
}

Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  if (auto h = test_hooks(); h.on_event) return h.on_event(label, event, payload_json);
  auto e = event_of(event, payload_json);
  if (!e) return err(e.error());
  return act(label, [e = std::move(*e)](Window& w) -> Status {
    dispatch(w, e);
    return {};
  });
}

bool has_window(std::string_view label) {
  std::lock_guard lk(labels_m);
  return labels.find(label) != labels.end();
}

GtkWindow* native_window(std::string_view label) {
  Window* w = on_main_thread() ? find(label) : nullptr;
  return w ? w->window : nullptr;
}

void register_window(std::string_view label, GtkWindow* window) {
  if (!current || !window) return;
  Window& w = add_window(*current, std::string(label), window);
  w.resizable = gtk_window_get_resizable(window);
  w.closable = gtk_window_get_deletable(window);
  watch(w);
  gtk_widget_realize(GTK_WIDGET(window));
  apply_functions(w);
}

Status destroy_window(std::string_view label) {
  return act(label, [](Window& w) -> Status {
    gtk_widget_destroy(GTK_WIDGET(w.window));
    return {};
  });
}

Status show(std::string_view label) {
  return act(label, [](Window& w) -> Status {
    gtk_widget_show(GTK_WIDGET(w.window));
    return {};
  });
}

Status show_without_focus(std::string_view label) {
  return act(label, [](Window& w) -> Status {
    // A window the user works in keeps the keyboard it has.
    if (!gtk_window_is_active(w.window)) hold_focus(w);
    gtk_widget_show(GTK_WIDGET(w.window));
    return {};
  });
}

Status hide(std::string_view label) {
  return act(label, [](Window& w) -> Status {
    gtk_widget_hide(GTK_WIDGET(w.window));
    return {};
  });
}

Status set_focus(std::string_view label) {
  return act(label, [](Window& w) -> Status {
    // A message handler has no current event: ask the X server for a time the window
    // manager accepts as a user action.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (gw && GDK_IS_X11_WINDOW(gw)) time = gdk_x11_get_server_time(gw);
    release_focus(w);
    gtk_window_present_with_time(w.window, time);
    return {};
  });
}

Status unminimize(std::string_view label) {
  return act(label, [](Window& w) -> Status {
    gtk_window_deiconify(w.window);
    return {};
  });
}

Result<bool> is_visible(std::string_view label) {
  if (!on_main_thread()) return not_on_main();
  Window* w = find(label);
  if (!w) return not_found(label);
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)));
}

Status set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  return act(label, [x, y](Window& w) -> Status {
    int s = scale_of(w.window);
    gtk_window_move(w.window, x / s, y / s);
    if (hidden_after_show(w)) {
      w.hidden_place = detail::Point{x, y};
      detail::move_native(w, *w.hidden_place);
    }
    return {};
  });
}

Status set_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return err("размер окна не может быть нулевым");
  return act(label, [width, height](Window& w) -> Status {
    int s = scale_of(w.window);
    int lw = std::max(1, static_cast<int>(width) / s), lh = std::max(1, static_cast<int>(height) / s);
    if (!w.resizable) {
      if (gtk_window_get_resizable(w.window)) {
        apply_size_hints(w, lw, lh);
      } else if (GtkWidget* c = gtk_bin_get_child(GTK_BIN(w.window))) {
        // A window the program made fixed itself takes its size from its content.
        gtk_widget_set_size_request(c, lw, lh);
      }
    }
    gtk_window_resize(w.window, lw, lh);
    return {};
  });
}

Result<Rect> outer_position(std::string_view label) {
  if (!on_main_thread()) return not_on_main();
  Window* w = find(label);
  if (!w) return not_found(label);
  if (hidden_after_show(*w)) {
    // Hidden after a show: where the program last put it, else where the window manager left it.
    if (auto at = w->hidden_place ? w->hidden_place : detail::native_corner(*w)) return Rect{at->x, at->y, 0, 0};
  }
  int s = scale_of(w->window);
  int x = 0, y = 0;
  gtk_window_get_position(w->window, &x, &y);
  return Rect{x * s, y * s, 0, 0};
}

Result<Size> inner_size(std::string_view label) {
  if (!on_main_thread()) return not_on_main();
  Window* w = find(label);
  if (!w) return not_found(label);
  int s = scale_of(w->window);
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  return Size{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
}

Result<Rect> reported_bounds(std::string_view label) {
  if (!on_main_thread()) return not_on_main();
  Window* w = find(label);
  if (!w) return not_found(label);
  if (!gtk_widget_get_mapped(GTK_WIDGET(w->window)) || !w->have_position || !w->have_size)
    return err("no reported bounds");
  return Rect{w->last_x, w->last_y, w->last_width, w->last_height};
}

Result<Size> outer_size(std::string_view label) {
  if (!on_main_thread()) return not_on_main();
  Window* w = find(label);
  if (!w) return not_found(label);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  bool mapped = gw && gtk_widget_get_mapped(GTK_WIDGET(w->window));
  // A window without decorations gets no frame; one with them has it counted before its
  // first map too, so it can be placed by its frame before it is ever shown.
  if (gw && (mapped || gtk_window_get_decorated(w->window))) {
    if (auto extents = detail::frame_extents(*w)) {
      Result<Size> inner = inner_size(label);
      if (!inner) return inner;
      return Size{inner->width + extents->left + extents->right, inner->height + extents->top + extents->bottom};
    }
  }
  if (!mapped) return inner_size(label);
  int s = scale_of(w->window);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gw, &frame);
  return Size{static_cast<std::uint32_t>(frame.width * s), static_cast<std::uint32_t>(frame.height * s)};
}

Result<double> scale_factor(std::string_view label) {
  if (!on_main_thread()) return not_on_main();
  Window* w = find(label);
  if (!w) return not_found(label);
  return static_cast<double>(scale_of(w->window));
}

namespace {

Status set_flag(std::string_view label, bool Window::*flag, bool on) {
  return act(label, [flag, on](Window& w) -> Status {
    w.*flag = on;
    apply_functions(w);
    return {};
  });
}

Monitor monitor_of(GdkMonitor* m) {
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  GdkRectangle g{}, a{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &a);
  out.frame = Rect{g.x * s, g.y * s, static_cast<std::uint32_t>(g.width * s), static_cast<std::uint32_t>(g.height * s)};
  out.work_area = Rect{a.x * s, a.y * s, static_cast<std::uint32_t>(a.width * s), static_cast<std::uint32_t>(a.height * s)};
  out.scale = s;
  return out;
}

}  // namespace

Status set_resizable(std::string_view label, bool on) {
  return act(label, [on](Window& w) -> Status {
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    // The hints decide from now on, also for a window the program registered as fixed.
    gtk_window_set_resizable(w.window, TRUE);
    w.resizable = on;
    apply_size_hints(w, width, height);
    apply_functions(w);
    return {};
  });
}

Status set_maximizable(std::string_view label, bool on) { return set_flag(label, &Window::maximizable, on); }
Status set_minimizable(std::string_view label, bool on) { return set_flag(label, &Window::minimizable, on); }

Result<std::optional<Monitor>> current_monitor(std::string_view label) {
  if (!on_main_thread()) return not_on_main();
  Window* w = find(label);
  if (!w) return not_found(label);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  if (!m) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(m));
}

std::vector<Monitor> monitors() {
  std::vector<Monitor> out;
  if (!on_main_thread()) return out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(m));
  return out;
}

}  // namespace tk::shell
