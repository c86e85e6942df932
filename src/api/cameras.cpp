#include "api/cameras.hpp"

#include <climits>
#include <memory>
#include <optional>
#include <string>

#include <glib.h>
#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "api/address.hpp"
#include "api/http.hpp"
#include "log/log.hpp"

namespace tk::api {

namespace {

constexpr const char* kNotCameraList = "Ответ сервера не похож на список камер — проверьте адрес и порт";

std::string_view local_name(const xmlNode* n) {
  std::string_view name = reinterpret_cast<const char*>(n->name);
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const xmlNode* first_child_named(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* c = parent->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && local_name(c) == name) return c;
  return nullptr;
}

bool is_character_data(const xmlNode* n) { return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE; }

// The element's text: its leading run of character data (text and CDATA read as one), or
// nothing when it starts with an element, a comment or an instruction.
std::string element_text(const xmlNode* e) {
  std::string text;
  for (const xmlNode* c = e->children; c && is_character_data(c); c = c->next)
    if (c->content) text += reinterpret_cast<const char*>(c->content);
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

std::optional<Camera> camera_of(const xmlNode* c) {
  const xmlNode* uri = first_child_named(c, "uri");
  std::string uri_text = uri ? config::trim_unicode(element_text(uri)) : std::string();
  if (uri_text.empty()) return std::nullopt;
  auto id = id_from_uri(uri_text);
  if (!id) return std::nullopt;
  const xmlNode* name = first_child_named(c, "name");
  std::string name_text = name ? config::trim_unicode(element_text(name)) : std::string();
  return Camera{*id, name_text.empty() ? fmt::format("Камера {}", *id) : name_text};
}

// The fault of one parse: its first fatal error, or the refused doctype.
std::string& fault_of(void* ctx) { return *static_cast<std::string*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

// Errors are collected, never printed; namespace errors do not make a document ill-formed.
void on_error(void* ctx, xmlErrorPtr e) {
  std::string& fault = fault_of(ctx);
  if (!fault.empty() || e->level != XML_ERR_FATAL) return;
  std::string message = config::trim_unicode(e->message ? e->message : "ошибка разбора");
  fault = fmt::format("{} (строка {}, столбец {})", message, e->line, e->int2);
}

// What libxml2 reports outside the parser's own context (a failed conversion from the declared
// encoding): collected the same way, instead of printed.
void on_global_error(void* data, xmlErrorPtr e) {
  std::string& fault = *static_cast<std::string*>(data);
  if (!fault.empty() || e->level < XML_ERR_ERROR) return;
  fault = config::trim_unicode(e->message ? e->message : "ошибка разбора");
}

// A document type declaration is refused before its internal subset is read, so no
// entity or other declaration of it is ever processed.
void on_doctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  fault_of(ctx) = "объявление типа документа не допускается";
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

struct CtxtFree {
  void operator()(xmlParserCtxtPtr c) const { xmlFreeParserCtxt(c); }
};
struct DocFree {
  void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

bool equals_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoding named by the XML declaration at the very start of the body, when that is not
// UTF-8; none without a declaration, without an encoding in it, or after a UTF-8 byte order
// mark (which says UTF-8 whatever the declaration claims).
std::optional<std::string> declared_encoding(std::string_view bytes) {
  if (!bytes.starts_with("<?xml") || bytes.size() < 6 || !is_xml_space(bytes[5])) return std::nullopt;
  std::string_view decl = bytes.substr(0, bytes.find("?>"));
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return std::nullopt;
  at += 8;
  while (at < decl.size() && is_xml_space(decl[at])) ++at;
  if (at >= decl.size() || decl[at] != '=') return std::nullopt;
  ++at;
  while (at < decl.size() && is_xml_space(decl[at])) ++at;
  if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return std::nullopt;
  size_t end = decl.find(decl[at], at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view name = decl.substr(at + 1, end - at - 1);
  if (equals_ci(name, "UTF-8") || equals_ci(name, "UTF8")) return std::nullopt;
  return std::string(name);
}

// A well-formed document, or the description of why the body is not one. A body that declares
// an encoding other than UTF-8 is decoded by libxml2 as declared; any other is read as UTF-8
// with each invalid sequence replaced. Nothing is fetched, no DTD loaded, no entity expanded.
Doc read_document(std::string_view bytes, std::string& fault_text) {
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  std::optional<std::string> encoding = declared_encoding(bytes);
  std::string lossy;
  if (!encoding) {
    lossy = utf8_lossy(bytes);
    bytes = lossy;
  }
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    fault_text = "документ слишком велик";
    return nullptr;
  }
  // libxml2 stops reading at a NUL, which is never an XML character, so it would not see
  // what follows.
  if (size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
    fault_text = fmt::format("нулевой байт (смещение {})", nul);
    return nullptr;
  }
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) {
    fault_text = "разборщик XML не создался";
    return nullptr;
  }
  ctxt->_private = &fault_text;
  ctxt->sax->serror = on_error;
  ctxt->sax->internalSubset = on_doctype;
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (!encoding) options |= XML_PARSE_IGNORE_ENC;
  // The handler is the calling thread's own in libxml2; set for this parse only.
  xmlSetStructuredErrorFunc(&fault_text, on_global_error);
  Doc doc(xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr,
                            encoding ? nullptr : "UTF-8", options));
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (fault_text.empty() && (!doc || !ctxt->wellFormed)) fault_text = "документ не разобрался";
  if (!fault_text.empty()) return nullptr;
  return doc;
}

}  // namespace

Result<std::vector<Camera>> parse_cameras(std::string_view body) {
  std::string fault;
  Doc doc = read_document(body, fault);
  if (!doc) {
    log::error(fmt::format("список камер не разобрался: {}", fault));
    return err(kNotCameraList);
  }
  // Every node in document order, without recursion.
  std::vector<Camera> out;
  const xmlNode* n = xmlDocGetRootElement(doc.get());
  const xmlNode* root = n;
  while (n) {
    if (n->type == XML_ELEMENT_NODE && local_name(n) == "camera")
      if (auto cam = camera_of(n)) out.push_back(std::move(*cam));
    if (n->type == XML_ELEMENT_NODE && n->children) {
      n = n->children;
      continue;
    }
    while (n != root && !n->next) n = n->parent;
    n = n == root ? nullptr : n->next;
  }
  return out;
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
  if (ex.body_too_large) {
    log::error(fmt::format("список камер не разобрался: ответ длиннее {} МиБ, дальше не читаю", kMaxWholeBody >> 20));
    return ServerError::message(kNotCameraList);
  }

  auto cameras = parse_cameras(ex.body);
  if (!cameras) return ServerError::message(cameras.error());
  return std::move(cameras).value();
}

}  // namespace tk::api
