/*
 * Runs a loop that sleeps, copies the needed settings, asks the server for one camera's state and
 * turns the reply into a status and an alert. The status is stored in state.poll_status on each
 * report, but logged and sent out only when it differs from the last one. The alert is the flag
 * state.alert_active, and the window effects and the sound follow a flip of that flag, not each
 * reply. last_report and last_trigger belong to one run of the poll and are passed through its
 * iterations by reference. A failed request keeps the loop going; a failed lock ends it.
 */
#include "server/detection.hpp"

#include <fmt/format.h>

#include "server/auth_latch.hpp"
#include "state/state.hpp"
#include "log/log.hpp"
#include "rpc/readings.hpp"
#include "rpc/rpc.hpp"
#include "shell/shell.hpp"
#include "sound/sound.hpp"

namespace tk {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kHold{5};
const char* const kRejected = "Неверный логин или пароль";

// What one iteration reads from the settings.
struct Wanted {
  // While this is false, server, camera and show_state keep their defaults and must not be used.
  bool pollable = false;
  config::ServerConfig server;
  std::uint32_t camera = 0;
  config::DetectionConfig kinds;
  bool show_state = false;
};

Wanted wanted_from(const config::Config& c) {
  Wanted w;
  // While cameras are cycled every kind counts as off, the sound included.
  if (!c.cycle.enabled) w.kinds = c.detection;
  // The sound flag is not counted: sound alone gives the poll nothing to look for. Showing the
  // camera state is reason enough to poll, even with every kind off or cameras being cycled.
  bool wanted = w.kinds.motion || w.kinds.people || w.kinds.transport || c.show_camera_state;
  w.pollable = config::is_configured(c.server) && wanted && c.connected && c.camera.has_value();
  if (w.pollable) {
    w.server = c.server;
    w.camera = *c.camera;
    w.show_state = c.show_camera_state;
  }
  return w;
}

void emit_text(std::string_view event, const std::string& text) {
  (void)shell::emit_all(event, nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void emit_alert(bool on) { (void)shell::emit_all("detection-alert", on ? "true" : "false"); }

// One iteration; false when the poll must end.
bool iterate(AppState& state, std::stop_token stop, std::optional<DetectionStatus>& last_report,
             std::optional<runtime::Clock::time_point>& last_trigger) {
  auto& fx = detection_effects();
  // Works on a copy, so the settings are not locked during the network request; a change made
  // meanwhile takes effect in the next iteration.
  auto wanted = state.config.with([](config::Config& c) { return wanted_from(c); });
  if (!wanted) {
    log::error(wanted.error());
    return false;
  }
  auto report = [&](DetectionStatus status) {
    if (auto s = report_detection_status(state, last_report, status); !s) {
      log::error(s.error());
      return false;
    }
    return true;
  };
  auto report_and_clear = [&](DetectionStatus status) {
    if (!report(std::move(status))) return false;
    if (auto s = clear_detection_alert(state); !s) {
      log::error(s.error());
      return false;
    }
    return true;
  };

  // Here and under the latch the alert ends at once, without waiting out the hold time.
  if (!wanted->pollable) return report_and_clear({false, false, std::nullopt});
  auto rejected = auth_rejected(state);
  if (!rejected) {
    log::error(rejected.error());
    return false;
  }
  // Polling stays true although no request is sent: the poll is wanted, and the error text tells
  // why it brings nothing.
  if (*rejected) return report_and_clear({true, false, kRejected});

  const Wanted& w = *wanted;
  std::optional<bool> triggered;
  bool alive = true;
  bool taken = rpc::with_auth(state.rpc_auth, stop, [&](rpc::RpcAuth& auth) {
    auto reply = rpc::fetch_camera_state(auth, w.server, w.camera, stop);
    // The reply to a request overtaken by a stop is dropped unreported; the check after the lock
    // then ends the poll.
    if (stop.stop_requested()) return true;
    if (!reply) {
      // The RPC lock stays held until the failure has been reported.
      std::string text = reply.error().display();
      log::error(fmt::format("опрос детекции: {}", text));
      if (w.show_state) emit_text("camera-state", fmt::format("камера {}\n\nошибка опроса:\n{}", w.camera, text));
      if (reply.error().is_rejected()) {
        // Passes the settings of this request, so a refusal that arrives after the user has saved
        // new ones does not raise the latch against them.
        if (auto s = report_auth_failure_for(state, "RPC", w.server); !s) {
          log::error(s.error());
          alive = false;
          return true;
        }
      }
      alive = report({true, false, text});
      return true;
    }
    if (w.show_state) emit_text("camera-state", rpc::readable_state(*reply, w.camera));
    triggered = rpc::detection_triggered(*reply, w.kinds.motion, w.kinds.people, w.kinds.transport);
    return true;
  }).has_value();
  // Nothing taken means that the stop came while waiting for the RPC lock.
  if (!taken || stop.stop_requested()) return false;
  if (!alive) return false;
  if (!triggered) return true;  // a failed request leaves the alert as it is

  if (!report({true, *triggered, std::nullopt})) return false;
  auto now = fx.now();
  if (*triggered) last_trigger = now;
  // The difference is cut to whole seconds: with the last trigger at 10.0 s, a quiet reply at 14.9
  // s gives 4 and holds the alert, one at 15.0 s gives 5 and ends it. A new trigger restarts the
  // count.
  bool hold = last_trigger && std::chrono::duration_cast<std::chrono::seconds>(now - *last_trigger) < kHold;
  bool alert = *triggered || hold;

  // Stores the new value and tells whether it differed in one locked step, so each flip is acted
  // on once. The flag is already set when the opacity effect runs.
  auto changed = state.alert_active.with([&](bool& active) { return std::exchange(active, alert) != alert; });
  if (!changed) {
    log::error(changed.error());
    return false;
  }
  if (!*changed) return true;
  if (fx.apply_video_opacity) fx.apply_video_opacity(state);
  if (alert) {
    log::info(fmt::format("детекция началась на камере {}, поднимаю виджет", w.camera));
    if (fx.reveal_widget) fx.reveal_widget(state);
    if (w.kinds.sound) {
      log::info("детекция: играю сигнал");
      fx.alert_sound();
    }
  } else {
    log::info(fmt::format("детекция закончилась на камере {} ({} с тишины), возвращаю прозрачность", w.camera,
                          kHold.count()));
  }
  emit_alert(alert);
  return true;
}

}  // namespace

DetectionEffects& detection_effects() {
  // The window effects are start-up's to fill in: the windows sit above the poll.
  static DetectionEffects effects{
      {},
      {},
      [] { sound::alert(); },
      [] { return runtime::Clock::now(); },
  };
  return effects;
}

nlohmann::ordered_json to_json(const DetectionStatus& status) {
  nlohmann::ordered_json out;
  out["polling"] = status.polling;
  out["triggered"] = status.triggered;
  out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nullptr;
  return out;
}

void run_detection_poll(AppState& state, std::stop_token stop) {
  std::optional<DetectionStatus> last_report;
  std::optional<runtime::Clock::time_point> last_trigger;  // never cleared
  // The pause comes first: each iteration starts a pause after the previous one ended,
  // however long its request took.
  while (runtime::sleep_for(stop, detection_effects().pause)) {
    if (!iterate(state, stop, last_report, last_trigger)) return;
  }
}

void run_detection_poll() { run_detection_poll(app_state(), {}); }

Status report_detection_status(AppState& state, std::optional<DetectionStatus>& last_report,
                               const DetectionStatus& status) {
  // Stored before the comparison, since clear readers of the status must see it even when nothing
  // is announced.
  if (auto s = state.poll_status.set(status); !s) return s;
  // An empty last_report equals no status, so the first report of a run is always announced.
  if (last_report == status) return {};
  if (status.error) {
    log::info(fmt::format("опрос детекции не удался: {}", *status.error));
  } else if (!status.polling) {
    log::info("опрос детекции не идёт: ротация, нет отмеченных сигналов, камеры или соединения");
  } else if (status.triggered) {
    log::info("опрос детекции: сигнал есть");
  } else {
    log::info("опрос детекции: сигналов нет");
  }
  (void)shell::emit_all("detection-status",
                        to_json(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  last_report = status;
  return {};
}

Result<DetectionStatus> detection_status(AppState& state) { return state.poll_status.get(); }

Status clear_detection_alert(AppState& state) {
  // Whoever finds the flag on clears it in the same step, so repeated calls, as on each idle
  // iteration, do nothing more.
  auto was = state.alert_active.with([](bool& active) { return std::exchange(active, false); });
  if (!was) return err(was.error());
  if (!*was) return {};
  if (auto& fx = detection_effects(); fx.apply_video_opacity) fx.apply_video_opacity(state);
  emit_alert(false);
  return {};
}

}  // namespace tk
