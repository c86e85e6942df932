#pragma once
// The command dispatcher and the settings commands.
#include "shell/shell.hpp"

namespace tk {

// The shell's one command handler (main thread); answers every call through reply.
void dispatch_command(shell::Command command, shell::Reply reply);
// Saves a copy of the live settings; a failure is logged.
void persist_config();

}  // namespace tk
