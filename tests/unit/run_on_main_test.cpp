#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace tk {
namespace {

using namespace std::chrono_literals;

// Once the event loop has ended nobody owns the default context, and GLib runs a job queued
// from another thread at once on that thread: the queue must not still be locked then.
TEST(RunOnMain, JobsQueuedAfterTheLoopRunOnTheCallerInOrder) {
  ASSERT_FALSE(g_main_context_is_owner(g_main_context_default()));
  struct Seen {
    std::mutex m;
    std::vector<int> order;
    std::promise<void> done;
  };
  auto seen = std::make_shared<Seen>();
  auto note = [seen](int n) {
    std::lock_guard lk(seen->m);
    seen->order.push_back(n);
  };
  // Detached: on a deadlock the test fails instead of hanging in a join.
  std::thread([seen, note] {
    shell::run_on_main([note] { note(1); });
    shell::run_on_main([note] { note(2); });
    std::thread([seen, note] {
      shell::run_on_main([seen, note] {
        note(3);
        seen->done.set_value();
      });
    }).join();
  }).detach();
  ASSERT_EQ(seen->done.get_future().wait_for(60s), std::future_status::ready) << "run_on_main deadlocked";
  std::lock_guard lk(seen->m);
  EXPECT_EQ(seen->order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace tk
