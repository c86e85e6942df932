#include "runtime/runtime.hpp"

#include <atomic>
#include <vector>

namespace tk::runtime {

struct Pool::State {
  explicit State(milliseconds limit) : idle_limit(limit) {}
  const milliseconds idle_limit;
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  // Free workers, counted from their start and until they take a job: a notified worker has
  // not taken its job yet when the next submit looks.
  int idle = 0;
  int threads = 0;
};

Pool::Pool(milliseconds idle_limit) : s_(std::make_shared<State>(idle_limit)) {}

void Pool::submit(std::function<void()> job) {
  std::lock_guard lk(s_->m);
  s_->jobs.push_back(std::move(job));
  if (s_->jobs.size() > static_cast<std::size_t>(s_->idle)) {
    std::thread(work, s_).detach();  // counted once it exists: a failed start leaves no phantom
    ++s_->threads;
    ++s_->idle;
  } else {
    s_->cv.notify_one();
  }
}

int Pool::threads() const {
  std::lock_guard lk(s_->m);
  return s_->threads;
}

int Pool::idle() const {
  std::lock_guard lk(s_->m);
  return s_->idle;
}

void Pool::work(std::shared_ptr<State> s) {
  std::unique_lock lk(s->m);
  for (;;) {
    if (!s->cv.wait_for(lk, s->idle_limit, [&] { return !s->jobs.empty(); })) {
      --s->idle;
      --s->threads;
      return;
    }
    --s->idle;
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lk.unlock();
    try {
      job();
    } catch (...) {
      // A job must not take the worker down with it.
    }
    job = nullptr;  // its captures are destroyed outside the lock
    lk.lock();
    ++s->idle;
  }
}

namespace {

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: threads may still spawn while main() returns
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
