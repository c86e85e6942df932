#pragma once
// The webview shell: a single-instance GTK application whose windows host the page in
// WebKitGTK views, a command channel from the pages, events to the pages, window operations
// in physical pixels, and running work on the main thread.
//
// Window operations must be called on the main thread unless marked otherwise; use
// run_on_main() from other threads.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "shell/assets.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tk::shell {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowSpec {
  std::string label;
  std::string url;  // relative to the page files, e.g. "index.html?window=settings"
  std::string title;
  Size size;                      // logical pixels
  std::optional<Size> min_size;   // logical pixels
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  // "#rrggbb": what the window shows before its page has painted (and where it has not yet
  // grown); empty: the theme's own. A transparent window is clear whatever this says.
  std::string background;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = false;
  bool focused = true;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string description;
  std::string application_id;           // D-Bus name of the single-instance service
  std::vector<WindowSpec> windows;
  std::set<std::string> granted_ops;    // page operations the pages may call
  std::vector<std::uint8_t> icon_rgba;  // default window icon, 32 x 32 RGBA
  int icon_size = 32;
  std::vector<PageAsset> assets;        // page files served under app://localhost/
  // Transparent windows get an RGBA visual and a see-through page background.
  bool transparent_windows = true;
  // The GTK theme's dark variant for the program's own windows and the lists and menus GTK
  // opens for them (a page's drop-down lists are GTK menus).
  bool prefer_dark_theme = false;
  // The shell injects no global script object into the pages: they reach it through the
  // message handlers "invoke" and "shell" only. Building fails when this is asked for.
  bool global_page_object = false;
};

// The page operations the shell implements; a page may call the ones also in granted_ops.
const std::set<std::string>& page_operations();

// A command's answer: the reply as JSON text, or the error text. May be called from any
// thread, exactly once; the shell delivers it on the main thread.
using Reply = std::function<void(Result<std::string>)>;

struct Command {
  std::string window;  // label of the window whose page sent it
  std::string name;
  nlohmann::json args;
};

enum class WindowEventKind { CloseRequested, Moved, Resized, Focused, Unfocused, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  std::int32_t x = 0, y = 0;            // Moved: outer position, physical pixels
  // Moved: the place the window got at its first map (from the program or the window
  // manager), which nobody moved it to.
  bool first_place = false;
  std::uint32_t width = 0, height = 0;  // Resized: inner size, physical pixels
  bool prevent_close = false;           // CloseRequested: set to keep the window
};

enum class RunEvent { Ready, ExitRequested, Exit };

struct Callbacks {
  // Runs on a runtime worker in the running copy when the program is launched again.
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
  // Runs on the main thread for every command; must call reply exactly once (any thread).
  std::function<void(Command, Reply)> on_command;
  // Runs on the main thread.
  std::function<void(WindowEvent&)> on_window_event;
  // Runs once on the main thread after the windows exist (hidden). An error ends the program.
  std::function<Status()> setup;
  // Runs on the main thread; Exit when the event loop is ending.
  std::function<void(RunEvent)> on_run_event;
  // Runs on the main thread, once setup has run, whenever a monitor is added or removed or
  // changes its place or size.
  std::function<void()> on_monitors_changed;
};

// Builds the shell and runs its event loop. An error (the shell could not be built) is
// returned before any window exists; otherwise the process exit code once the loop ends.
// A second launch hands over to the running copy and returns 0 at once.
Result<int> run_app(const AppContext& context, Callbacks callbacks, int argc, char** argv);

// Ends the event loop with the code (any thread). The exit event runs before the loop ends.
void exit(int code);

// Lets the web engine accept this PEM certificate from host (any thread; queued to the main
// thread), beside what the system trusts. WebKit pins by host alone and cannot take it back.
void allow_certificate(std::string pem, std::string host);

bool on_main_thread();
// Runs the job on the main thread: at once when called there, else queued (any thread).
void run_on_main(std::function<void()> job);

// Events to pages (any thread; delivered in order on the main thread). payload_json is JSON
// text, or empty for an event without payload.
Status emit_all(std::string_view event, std::string_view payload_json = {});
Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json = {});

// Test seam. While a hook is set, emit_all and emit_to hand each event to on_event (label
// empty for emit_all) and answer with its status instead of reaching the pages, and exit()
// hands its code to on_exit instead of ending the loop; so logic that emits or quits can be
// tested without a display. Set and cleared by tests around the code under test; events may
// arrive on any thread meanwhile. TestHooks{} restores the real shell.
struct TestHooks {
  std::function<Status(std::string_view label, std::string_view event,
                       std::string_view payload_json)>
      on_event;
  std::function<void(int code)> on_exit;
};
void set_test_hooks(TestHooks hooks);
// The hooks now set (empty outside tests); emit_all, emit_to and exit consult them first.
TestHooks test_hooks();

// Windows, found by label. Positions and sizes in physical pixels.
struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
struct Monitor {
  std::string name;
  Rect frame;          // physical pixels
  Rect work_area;      // physical pixels
  double scale = 1.0;
};

bool has_window(std::string_view label);
GtkWindow* native_window(std::string_view label);  // nullptr when there is none
// Adds a window created by the program itself (the video window) to the table.
void register_window(std::string_view label, GtkWindow* window);
Status destroy_window(std::string_view label);

Status show(std::string_view label);
// Shows the window (when hidden) and keeps the focus from it, also through raises that follow:
// it accepts focus again at the user's first click into it, which focuses it, or at set_focus.
Status show_without_focus(std::string_view label);
Status hide(std::string_view label);
Status set_focus(std::string_view label);
Status unminimize(std::string_view label);
Result<bool> is_visible(std::string_view label);
Status set_position(std::string_view label, std::int32_t x, std::int32_t y);  // outer position
Status set_size(std::string_view label, std::uint32_t width, std::uint32_t height);  // inner size
Result<Rect> outer_position(std::string_view label);  // x, y only
Result<Size> inner_size(std::string_view label);
Result<Size> outer_size(std::string_view label);
// Where the window's last configure event put it, while it is mapped: unlike a live read, which
// can catch the window manager halfway through placing it, the last report is always followed
// by one for any later change. An error while unmapped or before the first report.
Result<Rect> reported_bounds(std::string_view label);
Result<double> scale_factor(std::string_view label);
Status set_resizable(std::string_view label, bool on);
Status set_maximizable(std::string_view label, bool on);
Status set_minimizable(std::string_view label, bool on);
// The monitor GDK puts the window on; none when it knows no monitor for it.
Result<std::optional<Monitor>> current_monitor(std::string_view label);
std::vector<Monitor> monitors();

}  // namespace tk::shell
