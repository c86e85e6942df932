// Stand-in for the shell's event functions until the GTK shell lands: events and exit go to the
// test hooks, or nowhere. Delete this file when src/shell/shell.cpp arrives.
#include <mutex>

#include "shell/shell.hpp"

namespace tk::shell {
namespace {

std::mutex hooks_lock;
TestHooks hooks;

TestHooks current_hooks() {
  std::lock_guard lk(hooks_lock);
  return hooks;
}

}  // namespace

void set_test_hooks(TestHooks h) {
  std::lock_guard lk(hooks_lock);
  hooks = std::move(h);
}

Status emit_all(std::string_view event, std::string_view payload_json) {
  return emit_to({}, event, payload_json);
}

Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  auto h = current_hooks();
  if (h.on_event) return h.on_event(label, event, payload_json);
  return err("the shell is not running");
}

void exit(int code) {
  auto h = current_hooks();
  if (h.on_exit) h.on_exit(code);
}

bool on_main_thread() { return true; }
void run_on_main(std::function<void()> job) { job(); }

}  // namespace tk::shell
