#pragma once
// The pages' boot record.
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace tk {

// The boot record for these settings and the settings file's path as text.
nlohmann::ordered_json bootstrap_payload(const config::Config& config, const std::string& config_path);

}  // namespace tk
