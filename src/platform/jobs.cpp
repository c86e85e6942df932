#include <glib.h>

#include <exception>
#include <memory>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/platform.hpp"

namespace tk::platform {

using Job = std::function<void()>;

void queue_job(Job job) {
  // One priority for every job: GLib dispatches ready sources of equal priority in the
  // order they were added, which makes the queue FIFO.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new Job(std::move(job)),
                  nullptr);
}

int run_job(void* cell) {
  std::unique_ptr<Job> job(static_cast<Job*>(cell));
  // A C callback of the main loop: nothing may leave it.
  try {
    if (*job) (*job)();
  } catch (const std::exception& e) {
    log::error(fmt::format("задача главного потока упала: {}", e.what()));
  } catch (...) {
    log::error("задача главного потока упала");
  }
  return G_SOURCE_REMOVE;
}

}  // namespace tk::platform
