/*
 * Closes a connection once its latest want is older than the grace, and reopens it at the next.
 * Holds and requests record a want through touch(), while readers are polled through
 * unread_since_. run_while_wanted() sleeps until the demand is open, then runs the body beside a
 * watch that stops it on closing.
 */
#include "decoder/demand.hpp"

#include <algorithm>

namespace tk::decoder {

using runtime::Clock;

Demand::Demand(runtime::milliseconds grace, std::function<std::optional<Clock::time_point>()> unread_since)
    : grace_(grace), unread_since_(std::move(unread_since)) {}

Demand::Hold::~Hold() {
  if (!d_) return;
  std::lock_guard lk(d_->m_);
  --d_->holds_;
  d_->touch();
}

Demand::Hold Demand::hold() {
  std::lock_guard lk(m_);
  ++holds_;
  touch();
  return Hold(this);
}

void Demand::touch() {
  wanted_at_ = Clock::now();
  closed_ = false;
  ++changes_;
  changed_.notify_all();
}

bool Demand::request() {
  std::lock_guard lk(m_);
  bool was = closed_;
  touch();
  return was;
}

bool Demand::closed() {
  std::lock_guard lk(m_);
  return closed_;
}

bool Demand::wait_unwanted(std::stop_token st) {
  std::unique_lock lk(m_);
  for (;;) {
    auto now = Clock::now();
    auto last = wanted_at_;
    bool read = holds_ > 0;
    if (!read) {
      // Called with m_ held, so the callback must not call back into this Demand.
      if (auto since = unread_since_()) last = std::max(last, *since);
      else read = true;
    }
    // With a 10 s grace, a request at 0 s and the last reader gone at 7 s, this closes at 17 s.
    if (!read && now >= last + grace_) {
      closed_ = true;
      return true;
    }
    // A reader's going wakes nobody: while one reads, look again a grace later.
    auto until = read ? now + grace_ : last + grace_;
    // Compared by count, since a request made while already open leaves closed_ unchanged yet must
    // restart the wait.
    auto seen = changes_;
    changed_.wait_until(lk, st, until, [&] { return changes_ != seen; });
    if (st.stop_requested()) return false;
  }
}

bool Demand::run_while_wanted(std::stop_token st, const std::function<void(std::stop_token)>& body) {
  {
    std::unique_lock lk(m_);
    if (!changed_.wait(lk, st, [&] { return !closed_; })) return false;
  }
  std::stop_source wanted;
  std::stop_callback forward(st, [&wanted] { wanted.request_stop(); });
  {
    runtime::Task watch([this, &wanted](std::stop_token ws) {
      if (wait_unwanted(ws)) wanted.request_stop();
    });
    body(wanted.get_token());
  }
  // Also true when the body returned by itself: the demand may still be open, and a looping caller
  // then runs it again at once.
  return !st.stop_requested();
}

}  // namespace tk::decoder
