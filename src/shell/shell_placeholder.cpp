// Stand-in for the shell's event functions until the GTK shell lands: events and exit go to the
// test hooks, or nowhere. Delete this file when src/shell/shell.cpp arrives.
#include "shell/shell.hpp"

namespace tk::shell {

Status emit_all(std::string_view event, std::string_view payload_json) {
  if (auto h = test_hooks(); h.on_event) return h.on_event({}, event, payload_json);
  return err("the shell is not running");
}

Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  if (auto h = test_hooks(); h.on_event) return h.on_event(label, event, payload_json);
  return err("the shell is not running");
}

void exit(int code) {
  if (auto h = test_hooks(); h.on_exit) h.on_exit(code);
}

bool on_main_thread() { return true; }
void run_on_main(std::function<void()> job) { job(); }

}  // namespace tk::shell
