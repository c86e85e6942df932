// The end of a session that takes the X server with it. Xlib calls the handler on whichever
// thread met the broken connection and ends the process if it returns; GDK's own handler
// calls _exit at once, so nothing would save the live settings.
#include "shell/internal.hpp"

#include <unistd.h>

#include <atomic>
#include <functional>

namespace tk::shell::detail {
namespace {

std::atomic<XIOErrorHandler> gdk_handler{nullptr};
// Never freed: another thread may be reading it when a later run replaces it.
std::atomic<const std::function<void(RunEvent)>*> on_run_event{nullptr};
std::atomic<bool> lost{false};

// Nothing in here may ask anything of the display: its connections are gone, and Xlib may hold
// the lock of the one that broke.
int on_display_lost(Display* display) {
  if (lost.exchange(true)) {
    // The first thread to meet the loss saves and ends the process; wait for it.
    for (;;) pause();
  }
  if (auto* event = on_run_event.load()) {
    try {
      (*event)(RunEvent::Exit);
    } catch (...) {
    }
  }
  if (XIOErrorHandler gdk = gdk_handler.load()) gdk(display);
  _exit(1);
}

}  // namespace

void save_on_display_loss(const Callbacks& callbacks) {
  if (callbacks.on_run_event) on_run_event = new std::function<void(RunEvent)>(callbacks.on_run_event);
  XIOErrorHandler previous = XSetIOErrorHandler(on_display_lost);
  if (previous != on_display_lost) gdk_handler = previous;
}

}  // namespace tk::shell::detail
