/*
 * Names the two video codecs and gives their lower-case text names.
 */
#pragma once
#include <optional>
#include <string_view>

namespace tk::api {

enum class Codec { Avc, Hevc };

inline std::string_view codec_name(Codec c) { return c == Codec::Hevc ? "hevc" : "avc"; }

}  // namespace tk::api
