// The session-id and API-version readers: any text gives a value or none; a value read from
// the XML form comes back from a reply written of it, in both the JSON and the XML form.
// The reply reader takes exactly the JSON texts that nest no deeper than its bound.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "rpc/readings.hpp"

static void check(bool ok) {
  if (!ok) std::abort();
}

// The deepest nesting of a JSON text, as the JSON reader counts it; none when it is no JSON.
static std::optional<std::size_t> depth_of(std::string_view text) {
  std::size_t deepest = 0;
  auto seen = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start || event == E::array_start)
      deepest = std::max(deepest, static_cast<std::size_t>(depth) + 1);
    return true;
  };
  if (nlohmann::json::parse(text, seen, false).is_discarded()) return std::nullopt;
  return deepest;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto depth = depth_of(text);
  check(tk::rpc::read_reply(text).ok() == (depth && *depth <= tk::rpc::kMaxReplyDepth));
  if (auto id = tk::rpc::parse_session_id(text); id && tk::text::valid_utf8(*id)) {
    auto json_form = tk::rpc::parse_session_id(nlohmann::json{{"id", *id}}.dump());
    check(json_form && *json_form == *id);
    if (!id->empty() && id->find("</id>") == std::string::npos && tk::text::space_at(*id, 0) == 0 &&
        tk::text::space_before_end(*id) == 0) {
      auto xml_form = tk::rpc::parse_session_id("<session><id>" + *id + "</id></session>");
      check(xml_form && *xml_form == *id);
    }
  }
  if (auto version = tk::rpc::parse_api_version(text)) {
    auto n = std::to_string(*version);
    check(tk::rpc::parse_api_version("{\"value\":" + n + "}") == version);
    check(tk::rpc::parse_api_version("<version><value> +" + n + " </value></version>") == version);
  }
  return 0;
}
