#include "runtime/runtime.hpp"

#include <atomic>
#include <vector>

namespace tk::runtime {

namespace {

// Grows a thread whenever no worker is idle; workers idle for 30 s leave.
class Pool {
 public:
  void submit(std::function<void()> job) {
    std::lock_guard lk(m_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lk(m_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        // A job must not take the worker down with it.
      }
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
  int threads_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: detached workers may outlive main()
  return *p;
}

}  // namespace

void spawn(std::function<void()> job) { pool().submit(std::move(job)); }

Task::Task(std::function<void(std::stop_token)> body) : done_(std::make_shared<std::atomic<bool>>(false)) {
  thread_ = std::jthread([body = std::move(body), done = done_](std::stop_token st) {
    try {
      body(st);
    } catch (...) {
    }
    done->store(true);
  });
}

void Task::abort() {
  if (thread_.joinable()) thread_.request_stop();
}

void Task::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Task::finished() const { return !done_ || done_->load(); }

bool sleep_until(std::stop_token st, Clock::time_point t) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_until(lk, st, t, [] { return false; });
  return !st.stop_requested();
}

bool sleep_for(std::stop_token st, milliseconds d) { return sleep_until(st, Clock::now() + d); }

void FairMutex::lock() { lock(std::stop_token{}); }

bool FairMutex::lock(std::stop_token st) {
  std::unique_lock lk(m_);
  std::uint64_t ticket = next_ticket_++;
  if (cv_.wait(lk, st, [&] { return serving_ == ticket; })) return true;
  // Gave up before our turn: leave the queue; the turn passes over our ticket.
  abandoned_.insert(ticket);
  skip_abandoned();
  return false;
}

void FairMutex::skip_abandoned() {
  while (abandoned_.erase(serving_) > 0) ++serving_;
  cv_.notify_all();
}

void FairMutex::unlock() {
  std::lock_guard lk(m_);
  ++serving_;
  skip_abandoned();
}

void WatchFlag::set(bool v) {
  std::lock_guard lk(m_);
  value_ = v;
  cv_.notify_all();
}

bool WatchFlag::get() const {
  std::lock_guard lk(m_);
  return value_;
}

bool WatchFlag::wait(std::stop_token st, milliseconds timeout) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, st, timeout, [&] { return value_; });
}

}  // namespace tk::runtime
