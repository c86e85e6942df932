// Placeholder until the detection poll lands.
#include "app/detection.hpp"

namespace tk {

void run_detection_poll() {}

}  // namespace tk
