#pragma once
// Whether anybody wants a decoder connection: readers of its broadcast, start commands
// waiting for a first picture, and requests. A connection that nobody has wanted for the
// grace is closed; the next request opens it again.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "runtime/runtime.hpp"

namespace tk::decoder {

inline constexpr runtime::milliseconds kIdleGrace{10000};

class Demand {
 public:
  // `unread_since`: none while the broadcast has a reader, else since when it has none.
  Demand(runtime::milliseconds grace, std::function<std::optional<runtime::Clock::time_point>()> unread_since);

  // Wanted while it lives; its end counts as the last want.
  class Hold {
   public:
    explicit Hold(Demand* d) : d_(d) {}
    Hold(Hold&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    Demand* d_;
  };
  Hold hold();
  // A request: wanted from now for the grace. True when it finds the connection closed.
  bool request();

  // The connection's side: runs `body` once somebody wants it, with a token that stops once
  // nobody has for the grace (the connection is then closed until the next want). False when
  // `st` stopped it.
  bool run_while_wanted(std::stop_token st, const std::function<void(std::stop_token)>& body);

  bool closed();

 private:
  void touch();  // under m_
  // Waits until nobody has wanted it for the grace (true, and closed), or the stop (false).
  bool wait_unwanted(std::stop_token st);

  runtime::milliseconds grace_;
  std::function<std::optional<runtime::Clock::time_point>()> unread_since_;
  std::mutex m_;
  std::condition_variable_any changed_;
  std::uint64_t changes_ = 0;
  int holds_ = 0;
  runtime::Clock::time_point wanted_at_ = runtime::Clock::now();
  bool closed_ = false;
};

}  // namespace tk::decoder
