#include "app/state.hpp"

namespace tk {

std::atomic<bool> NATIVE_VIDEO_FAILED{false};

}  // namespace tk
