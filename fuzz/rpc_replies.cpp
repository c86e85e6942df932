// The session-id and API-version readers: any text gives a value or none; a value read from
// the XML form comes back from a reply written of it, in both the JSON and the XML form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "rpc/readings.hpp"

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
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
