#pragma once
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/result.hpp"
#include "shell/shell.hpp"

namespace tk {

// The whole start-up; gives the main thread to the shell's event loop until the program ends.
int run(int argc, char** argv);

// Fills the effect records of the login latch and the detection poll with the video and window
// operations that sit above them; run() calls it before the shell is built.
void install_effects();

// The shell's setup step: shapes and shows the windows once they exist, hidden.
Status setup_shell(const config::WindowBounds& widget_bounds, bool configured);
// The running copy's answer to a second launch (a runtime worker); both arguments unused.
void on_second_instance(std::vector<std::string> args, std::string cwd);
// Saves the settings when the event loop ends.
void handle_run_event(shell::RunEvent event);

// The start entry for these settings, e.g. "старт linux 0.1.0 · конфиг … · камера: None".
std::string start_entry(const config::Config& config, const std::string& config_path, bool configured);

}  // namespace tk
