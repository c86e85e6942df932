#pragma once
// Window operations the webview shell does not offer, done with X11 through GDK, and the
// main-thread job queue. Windows are named by their shell label; an operation on a label
// without a native window does nothing.
#include <functional>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace tk::platform {

// The pointer in screen pixels, and whether the window's top-level is the topmost window
// under it.
struct PointerSample {
  double x = 0;
  double y = 0;
  bool over = false;
};

// Keeps `child` directly below `parent`: both stay above other windows, the parent is made
// transient for the child (so the window manager keeps it above the child), and the pair is
// restacked now and whenever either is mapped or the parent gains focus. Any thread; done on
// the main thread; failures are silent.
void attach_below(std::string_view child, std::string_view parent);
// Restacks the pair once (the child raised first, then the parent). Any thread.
void restack_below(std::string_view child, std::string_view parent);

// The whole window, picture included, drawn with this alpha (the toplevel's opacity, which
// the compositor applies). Any thread; applied on the main thread in the order asked.
void set_window_alpha(std::string_view label, double alpha);

// Cover: full screen on the window's monitor, above panels and docks. Uncover: back to a
// normal window kept above the others. Any thread; applied in the order asked.
void cover_system_bars(std::string_view label, bool cover);

// Main thread only. None when the window has no native X11 window (not realized, gone).
std::optional<PointerSample> mouse_at(std::string_view label);

// Clicks and pointer motion pass through the window to what lies below it. Main thread.
Status ignore_pointer(std::string_view label);
// Clips the window to a rectangle with corners of this radius (logical pixels), kept on
// every resize. Main thread.
Status round_corners(std::string_view label, int radius);

// Queues a job to the main thread: jobs run once each, in the order queued, from the
// default GLib main context. Any thread.
void queue_job(std::function<void()> job);
// The main-context callback behind queue_job: runs the job held by `cell` (a heap
// std::function<void()>) once and frees it. Returns 0, so the source is removed.
int run_job(void* cell);

}  // namespace tk::platform
