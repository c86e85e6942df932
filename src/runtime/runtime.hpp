#pragma once
// The async runtime: a worker pool for short jobs and asynchronous commands, long-lived
// tasks on their own threads with stop tokens, and the small synchronisation pieces the
// program's tasks share. Every wait here wakes up when its stop token is triggered.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <variant>

namespace tk::runtime {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Worker threads for jobs that may block (HTTP requests, waits for a first frame). A worker
// starts whenever the jobs waiting outnumber the idle workers, so a job never waits behind an
// unrelated one; a worker idle for `idle_limit` leaves. Workers share the pool's state, so they
// may outlive the handle.
class Pool {
 public:
  explicit Pool(milliseconds idle_limit = std::chrono::seconds(30));
  void submit(std::function<void()> job);
  int threads() const;  // workers alive, busy or idle
  int idle() const;     // workers free for the next job

 private:
  struct State;
  static void work(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// Runs a job on the program's worker pool.
void spawn(std::function<void()> job);

// A long-lived task on its own thread. abort() asks it to stop at its next wait;
// destroying the handle aborts and joins.
class Task {
 public:
  Task() = default;
  explicit Task(std::function<void(std::stop_token)> body);
  Task(Task&&) = default;
  Task& operator=(Task&&) = default;
  ~Task() = default;

  void abort();                 // request stop, do not wait
  void join();                  // wait for the end (call abort() first to end it)
  bool finished() const;
  bool valid() const { return thread_.joinable(); }
  std::stop_source stop_source() { return thread_.get_stop_source(); }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  std::jthread thread_;
};

// Sleeps for d, or until stop is requested. Returns false when woken by the stop request.
bool sleep_for(std::stop_token st, milliseconds d);
bool sleep_until(std::stop_token st, Clock::time_point t);

// A fair lock (first come, first served) that may be held across blocking calls.
class FairMutex {
 public:
  void lock();
  void unlock();
  // Waits until it gets the lock, or stop is requested (then returns false).
  bool lock(std::stop_token st);

 private:
  void skip_abandoned();
  std::mutex m_;
  std::condition_variable_any cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

// A bounded FIFO queue: push waits while it is full (back-pressure), pop waits while empty.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // false when the queue was closed or stop was requested; the item is then dropped.
  bool push(T item, std::stop_token st = {}) {
    std::unique_lock lk(m_);
    if (!cv_.wait(lk, st, [&] { return closed_ || q_.size() < capacity_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  // An item, or nothing once the queue is closed and drained, or stop was requested.
  std::optional<T> pop(std::stop_token st = {}) {
    std::unique_lock lk(m_);
    if (!cv_.wait(lk, st, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return item;
  }
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    cv_.notify_all();
  }
  std::size_t size() const {
    std::lock_guard lk(m_);
    return q_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  std::size_t capacity_;
  bool closed_ = false;
};

// One sender, many receivers; each receiver keeps its own position. A receiver that falls
// more than `capacity` items behind skips to the oldest item still held (lag-skip). Items
// are held only for receivers: one sent while nobody listens is dropped, and the last
// receiver to go takes the held items with it.
template <typename T>
class Broadcast {
  struct Shared {
    std::mutex m;
    std::condition_variable_any cv;
    std::deque<std::shared_ptr<const T>> items;
    std::uint64_t first_seq = 0;  // seq of items.front()
    std::size_t capacity;
    std::size_t receivers = 0;
    Clock::time_point unread_since = Clock::now();  // when the last receiver went
    bool closed = false;
  };

 public:
  struct Lagged {
    std::uint64_t skipped;
  };
  struct Closed {};
  struct TimedOut {};
  using Received = std::variant<std::shared_ptr<const T>, Lagged, Closed, TimedOut>;

  class Receiver {
   public:
    // Copies are receivers of their own, from the same position.
    Receiver(const Receiver& o) : s_(o.s_), next_(o.next_) {
      if (!s_) return;
      std::lock_guard lk(s_->m);
      ++s_->receivers;
    }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    Receiver& operator=(Receiver o) noexcept {
      std::swap(s_, o.s_);
      std::swap(next_, o.next_);
      return *this;
    }
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lk(s_->m);
      if (--s_->receivers > 0) return;
      s_->unread_since = Clock::now();
      s_->first_seq += s_->items.size();
      s_->items.clear();
    }

    // The next item; Lagged when items were skipped (the next call resumes at the oldest);
    // Closed once the sender closed and everything was read; TimedOut on timeout or stop.
    Received recv(std::stop_token st = {}, std::optional<milliseconds> timeout = std::nullopt) {
      std::unique_lock lk(s_->m);
      auto ready = [&] { return s_->closed || next_ < s_->first_seq + s_->items.size(); };
      bool ok = timeout ? s_->cv.wait_for(lk, st, *timeout, ready) : s_->cv.wait(lk, st, ready);
      if (!ok) return TimedOut{};
      if (next_ < s_->first_seq) {
        std::uint64_t skipped = s_->first_seq - next_;
        next_ = s_->first_seq;
        return Lagged{skipped};
      }
      if (next_ < s_->first_seq + s_->items.size()) {
        auto item = s_->items[next_ - s_->first_seq];
        ++next_;
        return item;
      }
      return Closed{};
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}
    std::shared_ptr<Shared> s_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : s_(std::make_shared<Shared>()) {
    s_->capacity = capacity;
  }
  // A receiver that sees the items sent from now on.
  Receiver subscribe() {
    std::lock_guard lk(s_->m);
    ++s_->receivers;
    return Receiver(s_, s_->first_seq + s_->items.size());
  }
  void send(T item) {
    std::lock_guard lk(s_->m);
    if (s_->receivers == 0) return;
    s_->items.push_back(std::make_shared<const T>(std::move(item)));
    while (s_->items.size() > s_->capacity) {
      s_->items.pop_front();
      ++s_->first_seq;
    }
    s_->cv.notify_all();
  }
  void close() {
    std::lock_guard lk(s_->m);
    s_->closed = true;
    s_->cv.notify_all();
  }
  // None while a receiver lives; else when the last one went (the creation, when none came).
  std::optional<Clock::time_point> unread_since() const {
    std::lock_guard lk(s_->m);
    if (s_->receivers > 0) return std::nullopt;
    return s_->unread_since;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// A watched boolean: set, clear, and wait until it is set.
class WatchFlag {
 public:
  void set(bool v = true);
  bool get() const;
  // true once the flag is set; false on timeout or stop.
  bool wait(std::stop_token st, milliseconds timeout);

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  bool value_ = false;
};

}  // namespace tk::runtime
