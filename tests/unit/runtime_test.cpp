#include "runtime/runtime.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace tk::runtime;
using namespace std::chrono_literals;

TEST(Runtime, SleepWakesOnStop) {
  std::stop_source src;
  auto t0 = Clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  EXPECT_FALSE(sleep_for(src.get_token(), 60s));
  EXPECT_LT(Clock::now() - t0, 30s);
  EXPECT_TRUE(sleep_for({}, 1ms));
}

TEST(Runtime, TaskAbortEndsAtNextWait) {
  std::atomic<bool> saw_stop{false};
  Task t([&](std::stop_token st) {
    if (!sleep_for(st, 600s)) saw_stop = true;
  });
  EXPECT_FALSE(t.finished());
  t.abort();
  t.join();
  EXPECT_TRUE(t.finished());
  EXPECT_TRUE(saw_stop);
}

TEST(Runtime, SpawnRunsJobsConcurrently) {
  // Two jobs that each wait for the other only finish when the pool runs them side by side.
  WatchFlag a, b;
  std::atomic<int> done{0};
  spawn([&] { a.set(); if (b.wait({}, 60s)) ++done; });
  spawn([&] { b.set(); if (a.wait({}, 60s)) ++done; });
  for (int i = 0; i < 6000 && done < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 2);
}

// Polls `done` for up to a minute.
template <typename F>
bool eventually(F done) {
  for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(1ms))
    if (done()) return true;
  return done();
}

// A job that sets a flag; the flag outlives the test if the job runs late.
std::shared_ptr<WatchFlag> run_flagged(Pool& pool) {
  auto ran = std::make_shared<WatchFlag>();
  pool.submit([ran] { ran->set(); });
  return ran;
}

TEST(Runtime, PoolJobDoesNotWaitBehindABusyWorker) {
  Pool pool;
  ASSERT_TRUE(run_flagged(pool)->wait({}, 60s));
  ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  // Back to back with one idle worker: a notified worker has not taken the first job yet.
  auto release = std::make_shared<WatchFlag>();
  pool.submit([release] { release->wait({}, 600s); });
  auto quick = run_flagged(pool);
  EXPECT_TRUE(quick->wait({}, 60s));
  release->set();
}

TEST(Runtime, PoolReusesIdleWorkersAndStartsAgainOnceTheyLeft) {
  Pool lasting;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run_flagged(lasting)->wait({}, 60s));
    ASSERT_TRUE(eventually([&] { return lasting.idle() == 1; }));
  }
  EXPECT_EQ(lasting.threads(), 1);

  Pool brief(10ms);
  ASSERT_TRUE(run_flagged(brief)->wait({}, 60s));
  ASSERT_TRUE(eventually([&] { return brief.threads() == 0; }));
  EXPECT_TRUE(run_flagged(brief)->wait({}, 60s));  // a worker that left is not counted as free
}

TEST(Runtime, FairMutexServesInArrivalOrder) {
  FairMutex m;
  m.lock();
  std::vector<int> order;
  std::mutex order_m;
  std::vector<std::jthread> waiters;
  std::atomic<int> started{0};
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      started++;
      m.lock();
      { std::lock_guard g(order_m); order.push_back(i); }
      m.unlock();
    });
    // Let each waiter take its ticket before the next one starts.
    while (started <= i) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
  }
  m.unlock();
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Runtime, FairMutexWaiterThatGivesUpLeavesTheQueue) {
  FairMutex m;
  m.lock();
  std::stop_source src;
  std::atomic<int> result{-1};
  std::jthread quitter([&] { result = m.lock(src.get_token()) ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  src.request_stop();
  quitter.join();
  EXPECT_EQ(result, 0);
  m.unlock();
  // The abandoned ticket must not block the next owner.
  std::jthread next([&] { m.lock(); m.unlock(); });
  next.join();
  SUCCEED();
}

TEST(Runtime, BoundedQueueAppliesBackPressureAndCloses) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.push(1));
  EXPECT_TRUE(q.push(2));
  std::atomic<bool> pushed{false};
  std::jthread producer([&] { pushed = q.push(3); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed);  // full: the producer waits
  EXPECT_EQ(q.pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed);
  q.close();
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), 3);
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_FALSE(q.push(4));

  BoundedQueue<int> empty(1);
  std::stop_source src;
  std::jthread stopper([&] { std::this_thread::sleep_for(10ms); src.request_stop(); });
  EXPECT_EQ(empty.pop(src.get_token()), std::nullopt);
}

TEST(Runtime, BroadcastLagSkipsToOldestHeld) {
  Broadcast<int> b(3);
  auto r = b.subscribe();
  for (int i = 1; i <= 5; ++i) b.send(i);
  auto first = r.recv();
  ASSERT_TRUE(std::holds_alternative<Broadcast<int>::Lagged>(first));
  EXPECT_EQ(std::get<Broadcast<int>::Lagged>(first).skipped, 2u);
  for (int want = 3; want <= 5; ++want) {
    auto got = r.recv();
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const int>>(got));
    EXPECT_EQ(*std::get<std::shared_ptr<const int>>(got), want);
  }
  EXPECT_TRUE(std::holds_alternative<Broadcast<int>::TimedOut>(r.recv({}, 10ms)));
  auto late = b.subscribe();  // sees only what comes after it
  b.send(6);
  b.close();
  EXPECT_EQ(*std::get<std::shared_ptr<const int>>(late.recv()), 6);
  EXPECT_TRUE(std::holds_alternative<Broadcast<int>::Closed>(late.recv()));
}

TEST(Runtime, BroadcastHoldsItemsOnlyForReceivers) {
  using Item = std::shared_ptr<int>;
  Broadcast<Item> b(4);
  auto recv_value = [](Broadcast<Item>::Receiver& r) {
    auto got = r.recv({}, 10ms);
    auto* item = std::get_if<std::shared_ptr<const Item>>(&got);
    return item ? **(*item) : -1;
  };

  // Nobody listens: the item is dropped at once, and a later receiver sees only what follows.
  auto unheard = std::make_shared<int>(1);
  b.send(unheard);
  EXPECT_EQ(unheard.use_count(), 1);
  auto r = b.subscribe();
  EXPECT_EQ(recv_value(r), -1);
  b.send(std::make_shared<int>(2));
  EXPECT_EQ(recv_value(r), 2);

  // A copy of a receiver (a body handed from one owner to another) keeps listening after the
  // original goes; the last one to go releases what was held.
  auto held = std::make_shared<int>(3);
  b.send(held);
  EXPECT_EQ(held.use_count(), 2);
  std::optional<Broadcast<Item>::Receiver> copy(r);
  { auto gone = std::move(r); }
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_EQ(recv_value(*copy), 3);
  copy.reset();
  EXPECT_EQ(held.use_count(), 1);

  // Listening again starts from nothing held, and the lag rule holds as before.
  auto again = b.subscribe();
  for (int i = 10; i < 16; ++i) b.send(std::make_shared<int>(i));
  EXPECT_TRUE(std::holds_alternative<Broadcast<Item>::Lagged>(again.recv({}, 10ms)));
  EXPECT_EQ(recv_value(again), 12);
}

TEST(Runtime, WatchFlagWakesWaiter) {
  WatchFlag f;
  EXPECT_FALSE(f.wait({}, 5ms));
  std::jthread setter([&] { std::this_thread::sleep_for(10ms); f.set(); });
  EXPECT_TRUE(f.wait({}, 60s));
  f.set(false);
  EXPECT_FALSE(f.get());
}
