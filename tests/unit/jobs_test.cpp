#include <glib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace {

struct Ran {
  int id;
  std::thread::id thread;
};

// Iterates the default main context here until `want` jobs ran (or a generous limit).
void run_main_until(const std::vector<Ran>& ran, std::mutex& m, std::size_t want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard lk(m);
      if (ran.size() >= want) return;
    }
    if (std::chrono::steady_clock::now() > deadline) return;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
}

}  // namespace

// Jobs queued from several places run once each, in the order queued, on the thread that
// runs the main context; a job that throws does not stop the ones after it.
TEST(MainJobs, RunOnceInOrderOnTheMainThread) {
  std::mutex m;
  std::vector<Ran> ran;
  auto job = [&](int id) {
    return [&, id] {
      std::lock_guard lk(m);
      ran.push_back({id, std::this_thread::get_id()});
    };
  };

  tk::platform::queue_job(job(0));
  std::thread worker([&] {
    for (int i = 1; i <= 200; ++i) tk::platform::queue_job(job(i));
    tk::platform::queue_job([] { throw std::runtime_error("boom"); });
    // Queued from inside a job: after everything queued before it.
    tk::platform::queue_job([&] {
      job(201)();
      tk::platform::queue_job(job(203));
    });
    tk::platform::queue_job(job(202));
  });
  worker.join();

  run_main_until(ran, m, 204);
  // Nothing runs twice.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);

  std::lock_guard lk(m);
  ASSERT_EQ(ran.size(), 204u);
  for (int i = 0; i < 204; ++i) {
    EXPECT_EQ(ran[i].id, i);
    EXPECT_EQ(ran[i].thread, std::this_thread::get_id());
  }
}
