// The camera-list reader: any reply body gives a list or the one user error; every entry has a trimmed, non-empty name, and the list read back from a document
// written of it is equal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/cameras.hpp"
#include "api/http.hpp"
#include "core/unicode.hpp"

static void check(bool ok) {
  if (!ok) std::abort();
}

static std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string text = tk::api::utf8_lossy(body);
  check(tk::text::valid_utf8(text));
  if (tk::text::valid_utf8(body)) check(text == body);
  auto list = tk::api::parse_cameras(body);
  if (!list) {
    check(list.error() == "Ответ сервера не похож на список камер — проверьте адрес и порт");
    return 0;
  }
  std::string doc = "<cameras>";
  for (const auto& cam : *list) {
    check(!cam.name.empty());
    check(tk::text::space_at(cam.name, 0) == 0 && tk::text::space_before_end(cam.name) == 0);
    check(tk::text::valid_utf8(cam.name));
    doc += "<camera><uri>/cameras/" + std::to_string(cam.id) + "/</uri><name>" + escaped(cam.name) + "</name></camera>";
  }
  doc += "</cameras>";
  auto again = tk::api::parse_cameras(doc);
  check(again.ok() && *again == *list);
  return 0;
}
