/*
 * Reads the server's replies: video signal, detections, a readable state dump, the session id and
 * the API version. JSON text passes through read_reply, which limits nesting before it parses. The
 * functions that take a parsed reply treat missing or oddly typed fields as absent, and the two
 * text parsers fall back to XML-like tags when JSON gives no answer.
 */
#include "rpc/readings.hpp"

#include <fmt/format.h>

#include "api/address.hpp"
#include "config/config.hpp"

namespace tk::rpc {

namespace {

using json = nlohmann::json;

// Tested first because at() throws on a missing path. The result points into `value` and lives no
// longer than it.
const json* lookup(const json& value, const char* pointer) {
  json::json_pointer p(pointer);
  if (!value.contains(p)) return nullptr;
  return &value.at(p);
}

bool counts_as_live(const json& entry) {
  if (!entry.is_object()) return false;
  auto signal = entry.find("signal");
  // A textual signal decides alone, so "no" means lost even with a codec present. The codec counts
  // only when there is no such text.
  if (signal != entry.end() && signal->is_string()) return signal->get_ref<const std::string&>() != "no";
  return entry.contains("codec");
}

bool holds_type(const json& objects, std::string_view type) {
  for (const auto& o : objects) {
    if (!o.is_object()) continue;
    auto t = o.find("type");
    if (t != o.end() && t->is_string() && t->get_ref<const std::string&>() == type) return true;
  }
  return false;
}

// The offset of the first bracket that opens a level past kMaxReplyDepth. Exact for JSON text;
// for other text the reader refuses it anyway.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Brackets inside a string are text and open no level. The escape flag lasts one character, so
    // the quote in \" does not end the string.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Raised before the comparison, so exactly kMaxReplyDepth levels pass and the next bracket
      // is reported.
      if (++depth > kMaxReplyDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<json> parse_json(std::string_view text) {
  auto v = read_reply(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The text between the first `open` and the first `close` after it, trimmed.
std::optional<std::string> between(std::string_view text, std::string_view open, std::string_view close) {
  size_t a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  // The search for the closing mark starts behind the opening one, so an earlier closing mark is
  // not matched.
  a += open.size();
  size_t b = text.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return config::trim_unicode(text.substr(a, b - a));
}

}  // namespace

Result<json> read_reply(std::string_view text) {
  // Counted before the value is built: the reader itself would build any depth.
  if (auto at = too_deep_at(text))
    return err(fmt::format("nesting deeper than {} levels at byte {}", kMaxReplyDepth, *at + 1));
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return err(e.what());
  }
}

const char* video_signal_name(VideoSignal s) {
  switch (s) {
    case VideoSignal::Live: return "live";
    case VideoSignal::Lost: return "lost";
    default: return "unknown";
  }
}

VideoSignal video_signal(const json& reply, std::string_view stream) {
  const json* streams = lookup(reply, "/result/state/video_streams");
  // No streams at all says nothing about the signal, which differs from a stream that is listed
  // but dead.
  if (!streams || !streams->is_object() || streams->empty()) return VideoSignal::Unknown;
  const char* wanted = stream == "main" ? "video" : "video2";
  auto named = streams->find(wanted);
  // The wanted stream's own entry is final: for "main", a lost "video" gives Lost even if "video2"
  // is live. The others are consulted only when it is not listed.
  if (named != streams->end()) return counts_as_live(*named) ? VideoSignal::Live : VideoSignal::Lost;
  for (const auto& entry : *streams)
    if (counts_as_live(entry)) return VideoSignal::Live;
  return VideoSignal::Lost;
}

bool detection_triggered(const json& reply, bool motion, bool people, bool vehicles) {
  // Each kind is looked at only if asked for, so with all three flags off the answer is false.
  if (motion) {
    const json* motions = lookup(reply, "/result/state/motion/motions");
    if (motions && motions->is_array() && !motions->empty()) return true;
  }
  if (people || vehicles) {
    const json* objects = lookup(reply, "/result/state/object_detection/objects");
    if (objects && objects->is_array()) {
      if (people && holds_type(*objects, "human")) return true;
      if (vehicles && holds_type(*objects, "transport")) return true;
    }
  }
  return false;
}

std::string readable_state(const json& reply, std::uint32_t camera) {
  const json* state = lookup(reply, "/result/state");
  std::string text;
  if (!state) {
    text = "ответ сервера без поля state";
  } else if (state->is_object() && state->contains("heatmap")) {
    // The reply is const, so the heatmap is removed from a copy.
    json copy = *state;
    copy.erase("heatmap");
    // Invalid UTF-8 is replaced in the output; the default handler would throw.
    text = copy.dump(2, ' ', false, json::error_handler_t::replace);
  } else {
    text = state->dump(2, ' ', false, json::error_handler_t::replace);
  }
  return fmt::format("камера {}\n{}", camera, text);
}

std::optional<std::string> parse_session_id(std::string_view text) {
  // JSON that is no object, or has no textual id, still goes on to the tag search.
  if (auto v = parse_json(text); v && v->is_object()) {
    auto id = v->find("id");
    if (id != v->end() && id->is_string()) return id->get<std::string>();
  }
  auto id = between(text, "<id>", "</id>");
  if (id && !id->empty()) return id;
  return std::nullopt;
}

std::optional<std::uint32_t> parse_api_version(std::string_view text) {
  if (auto v = parse_json(text); v && v->is_object()) {
    auto value = v->find("value");
    if (value != v->end() && value->is_number_unsigned()) {
      auto n = value->get<std::uint64_t>();
      // 4294967295 is the largest value accepted. Without this check 4294967296 would be cut down
      // to 0 by the cast.
      if (n > 0xFFFFFFFFull) return std::nullopt;
      return static_cast<std::uint32_t>(n);
    }
  }
  // Also reached when the JSON value is negative, fractional or text, since such a value does not
  // count as an unsigned number.
  auto value = between(text, "<value>", "</value>");
  if (!value) return std::nullopt;
  return api::read_u32(*value);
}

}  // namespace tk::rpc
