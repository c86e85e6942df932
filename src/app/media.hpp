#pragma once
// A camera stream's media facts.
#include <optional>

#include "api/codec.hpp"

namespace tk {

struct CameraMedia {
  std::optional<api::Codec> codec;
  bool has_audio = false;
  bool operator==(const CameraMedia&) const = default;
};

}  // namespace tk
