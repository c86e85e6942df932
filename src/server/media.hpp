#pragma once
// A camera stream's media facts (codec, sound), the URL the native player plays, and the
// camera's video signal. Every operation here blocks on the network: run them on runtime
// workers. None of them fails: each failure ends in a fallback answer and a log entry. The
// only error they return is the fixed message of a poisoned lock of shared state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/codec.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "rpc/readings.hpp"
#include "state/state.hpp"

namespace tk {

// {"codec": "avc" | "hevc" | null, "hasAudio": bool}
nlohmann::ordered_json to_json(const CameraMedia& media);

// "{origin}|{camera}|{stream}": the credentials are not part of it.
std::string media_key(const config::ServerConfig& server, std::uint32_t camera, std::string_view stream);

// The stream's facts: from the cache, else from the camera's state, else the codec from the
// stream's head; the empty facts while the server may not be asked.
Result<CameraMedia> camera_media(AppState& state, std::uint32_t camera, const std::string& stream);
Result<std::optional<CameraMedia>> cached_media(AppState& state, const std::string& key);
// Logs the facts and caches them when the codec is known.
Result<CameraMedia> remember_media(AppState& state, std::string key, std::uint32_t camera, bool has_audio,
                                   std::optional<api::Codec> codec);
// The facts a camera-state reply gives for the stream ("main", else the sub stream).
CameraMedia media_from_state(const nlohmann::json& reply, std::string_view stream);

// The RTSP stream when the settings want it and the server names its RTSP port, else the
// HTTP stream; either asks for sound when the stream has it.
Result<std::string> camera_stream_url(AppState& state, std::uint32_t camera, const std::string& stream);
// The server's RTSP port, learnt once per server and credentials; none when it is not known.
Result<std::optional<std::uint16_t>> rtsp_port(AppState& state, const config::ServerConfig& server);

// Whether the stream has a picture; also fills the media cache from the same reply.
Result<rpc::VideoSignal> camera_signal(AppState& state, std::uint32_t camera, const std::string& stream);

}  // namespace tk
