#pragma once
// State shared by the shell's own files; nothing outside src/shell/ includes this.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>
// Xlib's macros clash with our names.
#undef Status
#undef None
#undef Bool

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tk::shell::detail {

// The window manager's frame around a window, physical pixels.
struct FrameExtents {
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
};

struct Point {
  std::int32_t x = 0, y = 0;
};

// One window the shell knows: from the window table (with a web view) or registered by the
// program (without). Entries are never freed, so signal handlers may keep a pointer to one.
struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Not resizable: the size hints pin the window to its size, so the program (and a page
  // through its granted size operation) can still size it while the user cannot.
  bool resizable = true;
  std::optional<Size> min_size;  // logical pixels
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool alive = true;
  bool have_size = false;      // last_width and last_height hold the last reported size
  bool have_position = false;  // last_x and last_y the last position reported while mapped
  std::int32_t last_x = 0, last_y = 0;
  std::uint32_t last_width = 0, last_height = 0;
  bool shown_before = false;           // mapped at least once
  bool placing = false;                // asked to map, not yet mapped by the window manager
  std::optional<Point> hidden_place;   // set by the program since it was last hidden, physical
  std::optional<FrameExtents> frame;  // as the window manager last told it
  bool frame_asked = false;           // the window manager was asked for it before the first map
  guint move_watch = 0;               // the timer following a move drag, 0 when none runs
  // The last press of the first button on the page: the pointer and the window's corner then
  // (physical), where a move drag the page starts is counted from.
  std::optional<Point> press_pointer, press_corner;
  // Shown without focus: the window refuses focus until the user clicks into it or the program
  // focuses it, as some window managers (xfwm4) activate a window that merely raises itself.
  bool focus_held = false;
  bool accepted_focus = true;  // the window's own settings, given back when the hold ends
  bool focus_on_map = true;
};

struct Shell {
  AppContext context;
  Callbacks callbacks;
  GtkApplication* app = nullptr;
  WebKitWebContext* web = nullptr;
  WebKitSettings* settings = nullptr;           // transparent windows: composited with GL
  WebKitSettings* opaque_settings = nullptr;    // the others: painted without GL
  std::vector<std::unique_ptr<Window>> windows;  // creation order; main thread only
  bool setup_ran = false;
  bool ready = false;         // setup succeeded: window events are delivered from now on
  bool setup_failed = false;
  bool exit_sent = false;
  int exit_code = 0;
};

// The running shell, or nullptr. Set and read on the main thread.
extern Shell* current;

// The live window with this label (main thread), or nullptr.
Window* find(std::string_view label);
int scale_of(GtkWindow* w);

// The frame as the window manager reports it on the window. Before the window is first mapped
// it has none yet: the window manager is asked once, and the main thread waits a bounded time
// for the answer. None when no frame is known.
std::optional<FrameExtents> frame_extents(Window& w);

// The screen corner of the window's frame, or of the window itself once the window manager has
// let it go; physical pixels. None when the X server cannot tell.
std::optional<Point> native_corner(Window& w);
// Moves the native window, for a hidden window that was shown before: GTK would not, when the
// place equals its own last request, and the window would map wherever it was left.
void move_native(Window& w, Point at);
// Whether the pointer's first button is held, as the X server knows it (a window manager's
// grab during a move drag does not hide it).
bool first_button_held(Window& w);
// The pointer on the root window, physical pixels; none when the X server cannot tell.
std::optional<Point> pointer_at(Window& w);
// Ends the window manager's move drag of the window, if one still runs.
void cancel_move_drag(Window& w);

// Follows a move drag the page started until the button is released: the window manager may
// report no move before the drag ends, so the window's place is read from X at the display's
// pace and each change is reported as a move.
void follow_move_drag(Window& w);

// From now on a lost X display sends the Exit run event (from whatever thread met the loss,
// so its handler must touch nothing of the display), then ends the process as GDK does.
void save_on_display_loss(const Callbacks& callbacks);

// The pointer on the root window, logical pixels; a message handler has no event to read it from.
bool pointer(GtkWindow* win, int& x, int& y, GdkDevice*& device);

// The page operation "menu.popup" (menu.cpp).
void op_menu_popup(Window& w, const nlohmann::json& args, Reply reply);

// Builds the web views' shared pieces (context, scheme, settings) once.
Status init_pages(Shell& shell);
// A web view for the window, sharing one web process with the first view made.
WebKitWebView* make_view(Shell& shell, Window& window, const WindowSpec& spec,
                         WebKitWebView* related);

}  // namespace tk::shell::detail
