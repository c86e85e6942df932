#pragma once
// The detection poll's status as the pages see it.
#include <optional>
#include <string>

namespace tk {

struct DetectionStatus {
  bool polling = false;
  bool triggered = false;
  std::optional<std::string> error;
  bool operator==(const DetectionStatus&) const = default;
};

// The endless detection poll; spawned once on the runtime by the setup step.
void run_detection_poll();

}  // namespace tk
