#pragma once
// Finding a camera stream's video codec from the first bytes of its fragmented MP4.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "api/codec.hpp"
#include "config/config.hpp"
#include "core/result.hpp"

namespace tk::api {

// The codec named by a sample-entry tag anywhere in the bytes: "hvc1", else "hev1" (H.265),
// else "avc1" (H.264), whatever their positions.
std::optional<Codec> find_codec_tag(std::string_view bytes);

// Asks for the first 98,304 bytes of the stream and reads for at most 3 s after the reply
// arrives; the codec, or the user text of what went wrong. Blocks on the network.
Result<Codec> probe_codec(const config::ServerConfig& server, std::uint32_t camera, std::string_view stream,
                          std::stop_token stop = {});

}  // namespace tk::api
