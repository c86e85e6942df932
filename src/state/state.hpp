#pragma once
// The one process-wide state object: one lock per member.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/codec.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "rpc/rpc_auth.hpp"
#include "runtime/runtime.hpp"
#include "state/guarded.hpp"

namespace tk {
namespace relay { class Relay; }
namespace decoder { class Decoder; }

// The media facts of one camera stream, as the media cache keeps them.
struct CameraMedia {
  std::optional<api::Codec> codec;
  bool has_audio = false;
  bool operator==(const CameraMedia&) const = default;
};

// The detection poll's status as the pages see it.
struct DetectionStatus {
  bool polling = false;
  bool triggered = false;
  std::optional<std::string> error;
  bool operator==(const DetectionStatus&) const = default;
};

struct AppState {
  explicit AppState(config::Config loaded) : config("состояние конфига отравлено", std::move(loaded)) {}

  Guarded<config::Config> config;
  Guarded<std::map<std::string, CameraMedia>> media_cache{"кэш камер отравлен"};
  Guarded<std::optional<config::WindowBounds>> restore_bounds{"состояние максимизации отравлено"};
  // The monitor frame the widget is maximized over, set and cleared with restore_bounds: a
  // monitor change is judged by where the program put the widget, not by where the window
  // manager may have moved it meanwhile.
  Guarded<std::optional<config::WindowBounds>> maximized_frame{"состояние максимизации отравлено"};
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

// Where start-up kept a settings file that it could not read (none when there was none); set
// before the shell starts, read by every boot record.
std::optional<std::string> unreadable_config_kept_as();
void set_unreadable_config_kept_as(std::optional<std::string> path);

// Set once when native video failed to start; never cleared.
extern std::atomic<bool> NATIVE_VIDEO_FAILED;

}  // namespace tk
