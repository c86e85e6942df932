#pragma once
// The one process-wide state object: one lock per member.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "app/detection.hpp"
#include "app/media.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "rpc/rpc_auth.hpp"
#include "runtime/runtime.hpp"

namespace tk {
namespace relay { class Relay; }
namespace decoder { class Decoder; }

// A member behind a plain lock. A holder that throws marks it poisoned; from then on every
// access fails with the member's fixed message.
template <typename T>
class Guarded {
 public:
  Guarded(const char* poisoned_message, T initial = T{})
      : message_(poisoned_message), value_(std::move(initial)) {}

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

struct AppState {
  explicit AppState(config::Config loaded) : config("состояние конфига отравлено", std::move(loaded)) {}

  Guarded<config::Config> config;
  Guarded<std::map<std::string, CameraMedia>> media_cache{"кэш камер отравлен"};
  Guarded<std::optional<config::WindowBounds>> restore_bounds{"состояние максимизации отравлено"};
  Guarded<bool> widget_hidden{"состояние видимости отравлено", false};
  Guarded<bool> widget_hovered{"состояние hover отравлено", false};
  Guarded<bool> alert_active{"состояние тревоги отравлено", false};
  Guarded<DetectionStatus> poll_status{"состояние опроса отравлено"};
  Guarded<bool> login_rejected{"состояние учётки отравлено", false};
  AsyncGuarded<std::shared_ptr<relay::Relay>> relay_slot;
  AsyncGuarded<std::shared_ptr<decoder::Decoder>> decoder_slot;
  AsyncGuarded<rpc::RpcAuth> rpc_auth;
};

// The process's one AppState: made by run() before the shell is built and never replaced.
// app_state() must not be called before that.
AppState& app_state();
AppState& create_app_state(config::Config loaded);

// Set once when native video failed to start; never cleared.
extern std::atomic<bool> NATIVE_VIDEO_FAILED;

}  // namespace tk
