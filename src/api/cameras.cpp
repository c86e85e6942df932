#include "api/cameras.hpp"

#include <cstring>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "api/address.hpp"
#include "api/http.hpp"
#include "log/log.hpp"

namespace tk::api {

namespace {

constexpr const char* kNotCameraList = "Ответ сервера не похож на список камер — проверьте адрес и порт";

std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node first_child_named(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  return {};
}

bool is_character_data(const pugi::xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// The element's text: its leading run of character data (text and CDATA read as one), or
// nothing when it starts with an element, a comment or an instruction.
std::string element_text(const pugi::xml_node& e) {
  std::string text;
  for (pugi::xml_node c = e.first_child(); c && is_character_data(c); c = c.next_sibling()) text += c.value();
  return text;
}

std::optional<std::uint32_t> id_from_uri(std::string_view uri) {
  std::string_view last;
  size_t start = 0;
  while (start <= uri.size()) {
    size_t slash = uri.find('/', start);
    std::string_view seg = uri.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) last = seg;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (last.empty()) return std::nullopt;
  return read_u32(last);
}

// The reader's own rules stop short of well-formedness at the top level; the list must be
// one document element with nothing but markup and blanks around it.
std::optional<std::string> top_level_fault(const pugi::xml_document& doc) {
  int elements = 0;
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_doctype:
        return "объявление типа документа не допускается";
      case pugi::node_element:
        ++elements;
        break;
      case pugi::node_pcdata:
        if (config::trim_unicode(c.value()).empty()) break;
        return "текст вне корневого элемента";
      case pugi::node_cdata:
        return "текст вне корневого элемента";
      default:
        break;
    }
  }
  if (elements == 0) return "нет корневого элемента";
  if (elements > 1) return "больше одного корневого элемента";
  return std::nullopt;
}

// Visits every node in document order without recursion (lists may nest deeply).
struct CameraWalker : pugi::xml_tree_walker {
  std::vector<Camera> out;

  bool for_each(pugi::xml_node& c) override {
    if (c.type() != pugi::node_element || local_name(c) != "camera") return true;
    pugi::xml_node uri = first_child_named(c, "uri");
    std::string uri_text = uri ? config::trim_unicode(element_text(uri)) : std::string();
    if (uri_text.empty()) return true;
    auto id = id_from_uri(uri_text);
    if (!id) return true;
    pugi::xml_node name = first_child_named(c, "name");
    std::string name_text = name ? config::trim_unicode(element_text(name)) : std::string();
    out.push_back({*id, name_text.empty() ? fmt::format("Камера {}", *id) : name_text});
    return true;
  }
};

}  // namespace

Result<std::vector<Camera>> parse_cameras(std::string_view text) {
  pugi::xml_document doc;
  // Keep every node so an element's first child is the one written in the document.
  unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi |
                     pugi::parse_doctype | pugi::parse_declaration;
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  std::optional<std::string> fault;
  if (!parsed)
    fault = fmt::format("{} (позиция {})", parsed.description(), parsed.offset);
  else
    fault = top_level_fault(doc);
  if (fault) {
    log::error(fmt::format("список камер не разобрался: {}", *fault));
    return err(kNotCameraList);
  }
  CameraWalker walker;
  doc.traverse(walker);
  return std::move(walker.out);
}

ServerResult<std::vector<Camera>> fetch_cameras(const config::ServerConfig& server, std::stop_token stop) {
  std::string url = fmt::format("{}/cameras", origin(server));
  auto client = build_client();
  if (!client) return client.error();

  HttpRequest req;
  req.url = url;
  req.basic = std::make_pair(server.login, server.password);
  req.read_body_if = [](long status) { return status >= 200 && status <= 299; };
  req.stop = stop;
  HttpExchange ex = client->send(req);

  if (!ex.answered()) return report(fmt::format("список камер с {} не пришёл", url), *ex.error);
  long status = *ex.status;
  if (status == 403) return ServerError::message("Этой учётной записи не разрешён список камер");
  if (status == 401) return ServerError::rejected();
  if (status < 200 || status > 299) return ServerError::message(fmt::format("Сервер ответил {}", status));
  if (ex.error) return report("ответ со списком камер не дочитался", *ex.error);

  auto cameras = parse_cameras(utf8_lossy(ex.body));
  if (!cameras) return ServerError::message(cameras.error());
  return std::move(cameras).value();
}

}  // namespace tk::api
