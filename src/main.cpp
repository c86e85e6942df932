#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <malloc.h>

#include "app/startup.hpp"

int main(int argc, char** argv) {
  // libmpv and FFmpeg allocate blocks of megabytes for every stream they open (10 MiB at each
  // load). With glibc's sliding threshold such a block, once freed, lifts the threshold and the
  // next ones come from the thread arenas, where the freed space stays with the process after
  // every reconnect. A fixed threshold maps and unmaps every such block.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Smaller blocks freed in the middle of an arena stay with the process until it is trimmed
  // (a few MiB an hour of reconnects, streams and request threads); a trim a minute gives them
  // back. It takes each arena's lock for well under a millisecond.
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::minutes(1));
      malloc_trim(0);
    }
  }).detach();
  int code = tk::run(argc, argv);
  // The loop has ended and the exit event has saved the settings. Threads that are never
  // joined (pointer watch, mpv wake-ups and libmpv's own, the detection poll, runtime workers)
  // still run: static destructors must not free what they use, so the process ends here.
  std::fflush(nullptr);
  std::_Exit(code);
}
