#pragma once
// Facts read out of the server's replies. None of these logs; only read_reply fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tk::rpc {

// Replies that nest arrays and objects deeper than this are not read. A camera state is a few
// levels deep; copying and writing a value recurse once per level, and its indented text grows
// with the square of the depth.
inline constexpr std::size_t kMaxReplyDepth = 128;

// The one JSON value of a reply body, or the reader's description of why not: the text is
// not one JSON value, or it nests deeper than kMaxReplyDepth.
Result<nlohmann::json> read_reply(std::string_view text);

enum class VideoSignal { Live, Lost, Unknown };

// "live", "lost", "unknown"
const char* video_signal_name(VideoSignal s);
inline nlohmann::json to_json(VideoSignal s) { return video_signal_name(s); }

// Whether the camera's stream ("main", else the sub stream) has a picture.
VideoSignal video_signal(const nlohmann::json& reply, std::string_view stream);
// Whether any of the chosen detection kinds has fired.
bool detection_triggered(const nlohmann::json& reply, bool motion, bool people, bool vehicles);
// "камера {id}\n" and the camera state as indented JSON, without its heat map.
std::string readable_state(const nlohmann::json& reply, std::uint32_t camera);

// The session id of a session reply (JSON "id" or XML "<id>").
std::optional<std::string> parse_session_id(std::string_view text);
// The API version of a version reply (JSON "value" or XML "<value>").
std::optional<std::uint32_t> parse_api_version(std::string_view text);

}  // namespace tk::rpc
