#pragma once

namespace tk {

// The whole start-up; gives the main thread to the shell's event loop until the program ends.
int run(int argc, char** argv);

}  // namespace tk
