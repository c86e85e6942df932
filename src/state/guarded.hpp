#pragma once
// The two kinds of lock around shared state: a plain one that poisons, and the runtime's fair
// one that may be held across waits.
#include <exception>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/result.hpp"
#include "runtime/runtime.hpp"

namespace tk {

// A value behind a plain lock. A holder that leaves by an exception marks it poisoned; from
// then on every access fails with the value's fixed message: `with`, `get` and `set` return
// it as their error, `lock` throws it, as a fatal error of the operation that meets it.
template <typename T>
class Guarded {
 public:
  template <typename... A>
  explicit Guarded(const char* poisoned_message, A&&... a)
      : message_(poisoned_message), value_(std::forward<A>(a)...) {}

  // Runs f(value) under the lock; the result of f, or the poisoned message.
  template <typename F>
  auto with(F&& f) -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>,
                                                std::monostate, std::invoke_result_t<F, T&>>> {
    std::lock_guard lk(m_);
    if (poisoned_) return err(message_);
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
        f(value_);
        return std::monostate{};
      } else {
        return f(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  Result<T> get() {
    return with([](T& v) { return v; });
  }
  Status set(T v) {
    auto r = with([&](T& cur) { cur = std::move(v); });
    if (!r) return err(r.error());
    return {};
  }
  const char* poisoned_message() const { return message_; }

  // The lock held for a scope; it may be released early.
  class Guard {
   public:
    explicit Guard(Guarded& owner) : owner_(&owner), lk_(owner.m_), exceptions_(std::uncaught_exceptions()) {
      if (owner_->poisoned_) throw std::runtime_error(owner_->message_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    void unlock() {
      if (!lk_.owns_lock()) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      lk_.unlock();
    }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex m_;
  const char* message_;
  bool poisoned_ = false;
  T value_;
};

// A member behind the runtime's fair lock, which may be held across waits.
template <typename T>
class AsyncGuarded {
 public:
  runtime::FairMutex lock;
  T value{};
};

}  // namespace tk
