#pragma once
// The shell under test: the real shell and window table with a small test page, driven from
// inside its own event loop. Tests run on the main thread; waits spin the loop.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace harness {

// Runs body as an async JavaScript function in the window's page and gives its result as
// JSON text ("undefined" for no value); a thrown error gives "throw: <message>".
std::string js(const std::string& label, const std::string& body);
nlohmann::json js_json(const std::string& label, const std::string& body);

// Spins the main loop until pred() holds or the time is up; returns pred().
bool spin_until(const std::function<bool()>& pred, double seconds = 20);
// Spins the main loop for about this long (lets window-manager round trips settle).
void spin_for(double seconds);

WebKitWebView* view_of(const std::string& label);

// Everything the shell reported to the program.
struct Recorded {
  std::vector<tk::shell::WindowEvent> window_events;
  std::vector<tk::shell::RunEvent> run_events;
  std::vector<std::string> veto;  // labels whose close request is refused
};
Recorded& recorded();

}  // namespace harness
