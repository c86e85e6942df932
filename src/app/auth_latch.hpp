#pragma once
// The login-rejected latch: raised when the server refuses the configured login and password.
#include <string_view>

#include "app/state.hpp"

namespace tk {

// Lowers the latch, logging the reason and telling the pages with "auth-failed" false; does
// nothing when it is already down.
void clear_auth_failure(AppState& state, std::string_view reason);

}  // namespace tk
