/*
 * Holds one process-wide TestHooks value, replaced and read whole under a mutex.
 */
#include <mutex>

#include "shell/shell.hpp"

namespace tk::shell {
namespace {

std::mutex hooks_lock;
TestHooks hooks;

}  // namespace

void set_test_hooks(TestHooks h) {
  std::lock_guard lk(hooks_lock);
  hooks = std::move(h);
}

TestHooks test_hooks() {
  std::lock_guard lk(hooks_lock);
  // Copied before lk unlocks, so callers hold a snapshot.
  return hooks;
}

}  // namespace tk::shell
