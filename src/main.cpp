#include <cstdio>
#include <cstdlib>

#include "app/startup.hpp"

int main(int argc, char** argv) {
  int code = tk::run(argc, argv);
  // The loop has ended and the exit event has saved the settings. Threads that are never
  // joined (pointer watch, mpv wake-ups and libmpv's own, the detection poll, runtime workers)
  // still run: static destructors must not free what they use, so the process ends here.
  std::fflush(nullptr);
  std::_Exit(code);
}
