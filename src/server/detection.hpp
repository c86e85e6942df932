#pragma once
// The detection poll: reads the chosen camera's state about once a second, reports the poll
// status, raises and ends the detection alert, and feeds the camera-state window.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "runtime/runtime.hpp"
#include "state/state.hpp"

namespace tk {

// {"polling": bool, "triggered": bool, "error": text or null}
nlohmann::ordered_json to_json(const DetectionStatus& status);

// The endless poll: a blocking loop for a runtime::Task; it ends only when stop is requested
// (or a lock of shared state is found poisoned, which it logs).
void run_detection_poll(AppState& state, std::stop_token stop);
// The same on the program's AppState, never stopped.
void run_detection_poll();

// Stores the status; logs and announces it when it differs from what this poll reported last.
Status report_detection_status(AppState& state, std::optional<DetectionStatus>& last_report,
                               const DetectionStatus& status);
// The status last stored.
Result<DetectionStatus> detection_status(AppState& state);
// Ends an alert that is on: the opacity is applied again and "detection-alert" false sent.
Status clear_detection_alert(AppState& state);

// What the poll does outside itself, and its clock; start-up fills in the two window effects,
// tests put their own here before a poll starts.
struct DetectionEffects {
  std::function<void(AppState&)> apply_video_opacity;
  std::function<void(AppState&)> reveal_widget;  // shown without taking focus
  std::function<void()> alert_sound;             // returns at once
  std::function<runtime::Clock::time_point()> now;
  std::chrono::milliseconds pause{1000};         // before each iteration
};
DetectionEffects& detection_effects();

}  // namespace tk
