#pragma once
#include "api/http.hpp"

namespace tk::testing {

// Shortens the HTTP client's time-outs while it lives.
struct ShortLimits {
  api::ClientLimits saved = api::client_limits();
  explicit ShortLimits(std::chrono::milliseconds total) { api::set_client_limits({total, total}); }
  ~ShortLimits() { api::set_client_limits(saved); }
};

}  // namespace tk::testing
