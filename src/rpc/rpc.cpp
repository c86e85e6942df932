/*
 * Turns a method name and JSON parameters into a POST to the server's /rpc route, and the reply
 * into JSON or a message for the user. invoke drives it: it binds the RpcAuth record to the
 * server, learns the API version, settles on a session or on credentials in the address, sends the
 * call, and answers a refused session with one renewal. The HTTP steps below it take no record and
 * just report their outcome, so what is remembered between calls changes in invoke and retarget
 * alone.
 */
#include "rpc/rpc.hpp"

#include <algorithm>

#include <glib.h>
#include <fmt/format.h>

#include "api/address.hpp"
#include "api/http.hpp"
#include "log/log.hpp"
#include "rpc/readings.hpp"

namespace tk::rpc {

namespace {

using nlohmann::json;

// Percent-encodes the login so that it stays one path segment: "a/b" becomes "a%2Fb", and with
// FALSE as the last argument non-ASCII bytes are escaped too.
std::string escape_segment(const std::string& segment) {
  // A lone "." or ".." would step through the path instead of naming the user.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  gchar* e = g_uri_escape_string(segment.c_str(), G_URI_RESERVED_CHARS_ALLOWED_IN_PATH_ELEMENT, FALSE);
  // GLib hands over a buffer that the caller must release with g_free, hence the copy first.
  std::string out(e);
  g_free(e);
  return out;
}

// Frees the URL handle on every return path of session_url. The handle may be null when allocation
// failed, which the cleanup call accepts. A copy would free the same handle twice, so keep it a
// plain local.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
};

// "{origin}/users/{login}/sessions" with the login as one path segment.
api::ServerResult<std::string> session_url(const config::ServerConfig& server) {
  CurlUrl url;
  if (!url.h) return api::ServerError::message("Некорректный адрес сервера");
  CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, api::origin(server).c_str(), 0);
  if (rc != CURLUE_OK) {
    log::error(fmt::format("адрес сервера не разобрался: {}", curl_url_strerror(rc)));
    return api::ServerError::message("Некорректный адрес сервера");
  }
  // Rebuilt from the parsed parts with the segments after the path: the URL API's own path
  // setter would re-case our escapes.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    // A part the address lacks comes back as an error code and becomes nullopt. The string belongs
    // to curl and is released with curl_free after copying.
    char* v = nullptr;
    if (curl_url_get(url.h, which, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string out(v);
    curl_free(v);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  auto path = part(CURLUPART_PATH);
  if (!scheme || !host || !path || path->empty() || path->front() != '/')
    return api::ServerError::message("Адрес сервера не поддерживает путь");
  std::string out = fmt::format("{}://{}", *scheme, *host);
  // With flags 0 curl reports a port only when the address spells one out, so a default port is
  // not added.
  if (auto port = part(CURLUPART_PORT)) out += ":" + *port;
  out += *path;
  // Exactly one slash joins the base path and the new segments: path "/vms" with login "a/b" gives
  // "/vms/users/a%2Fb/sessions", and "/vms/" gives the same.
  if (out.back() != '/') out += '/';
  out += fmt::format("users/{}/sessions", escape_segment(server.login));
  if (auto query = part(CURLUPART_QUERY)) out += "?" + *query;
  if (auto fragment = part(CURLUPART_FRAGMENT)) out += "#" + *fragment;
  return out;
}

std::string request_body(std::string_view method, const json& params, std::uint32_t version) {
  nlohmann::ordered_json body;
  body["method"] = method;
  body["params"] = params;
  body["version"] = version;
  // Compact output. The replace handler turns invalid UTF-8 into U+FFFD, where the default handler
  // would throw out of the call.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The key joins the origin and the credentials query, so a new password alone also drops the
// session, the version and the port. It contains credentials: keep it out of the logs.
void RpcAuth::retarget(const config::ServerConfig& server) {
  std::string key = fmt::format("{}|{}", api::origin(server), api::auth_query(server));
  if (target == key) return;
  *this = RpcAuth{};
  // Must follow the reset, which empties target too; set before it, the key would be lost and each
  // call would start afresh.
  target = std::move(key);
}

std::optional<std::uint32_t> fetch_api_version(const config::ServerConfig& server, std::stop_token stop) {
  auto client = api::build_client();
  if (!client) return std::nullopt;
  api::HttpRequest req;
  req.url = fmt::format("{}/version", api::origin(server));
  req.headers = {"Accept: application/json"};
  req.read_body_if = [](long status) { return status >= 200 && status <= 299; };
  req.stop = stop;
  api::HttpExchange ex = client->send(req);
  // answered() is tested before status is dereferenced. Transport errors, oversized bodies and
  // statuses outside 2xx all collapse into "not learnt".
  if (ex.error || ex.body_too_large || !ex.answered() || *ex.status < 200 || *ex.status > 299) return std::nullopt;
  return parse_api_version(api::utf8_lossy(ex.body));
}

// Has three outcomes that invoke treats differently: an id, none (fall back to credentials in the
// address), or an error that ends the call without changing the mode.
api::ServerResult<std::optional<std::string>> create_session(const config::ServerConfig& server,
                                                             std::stop_token stop) {
  auto url = session_url(server);
  if (!url) return url.error();
  auto client = api::build_client();
  if (!client) return client.error();

  api::HttpRequest req;
  req.method = "POST";
  req.url = *url;
  req.headers = {"Accept: application/json"};
  req.basic = std::make_pair(server.login, server.password);
  req.read_body_if = [](long status) { return status >= 200 && status <= 299; };
  req.stop = stop;
  api::HttpExchange ex = client->send(req);

  if (!ex.answered()) return api::report("запрос сессии не прошёл", *ex.error);
  long status = *ex.status;
  // These statuses count as "no sessions here", while a 500, for example, is an error, so a
  // passing server fault does not switch the record to Basic. They are checked before ex.error, so
  // a 403 whose body broke off still counts.
  if (status == 401 || status == 403 || status == 404 || status == 405) return std::optional<std::string>();
  if (status < 200 || status > 299)
    return api::ServerError::message(fmt::format("Сервер вернул ошибку ({})", status));
  if (ex.error) return api::report("ответ с сессией не дочитался", *ex.error);
  if (ex.body_too_large) return std::optional<std::string>();  // no id can be read from it
  return parse_session_id(api::utf8_lossy(ex.body));
}

// Sends a single request and decides nothing about renewal: a 401 comes back as an empty
// CallOutcome, not an error, so that invoke can react to it.
api::ServerResult<CallOutcome> invoke_with_auth(const config::ServerConfig& server, std::string_view auth,
                                                std::string_view method, const json& params,
                                                std::uint32_t version, std::string_view label,
                                                std::stop_token stop) {
  auto client = api::build_client();
  if (!client) return client.error();

  api::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("{}/rpc?{}&content-type=application/json", api::origin(server), auth);
  req.headers = {"Content-Type: application/json"};
  req.body = request_body(method, params, version);
  req.stop = stop;
  api::HttpExchange ex = client->send(req);

  if (!ex.answered()) return api::report(fmt::format("запрос {} не прошёл", label), *ex.error);
  // Unlike in create_session, a broken or oversized body fails the call before the status is
  // looked at.
  if (ex.error) return api::report(fmt::format("ответ {} не дочитался", label), *ex.error);
  if (ex.body_too_large) {
    // The shift turns bytes into whole MiB: 8388608 >> 20 is 8.
    log::error(fmt::format("ответ {} не разобрался: ответ длиннее {} МиБ, дальше не читаю", label,
                           api::kMaxWholeBody >> 20));
    return api::ServerError::message("Ответ сервера не удалось разобрать");
  }
  std::string text = api::utf8_lossy(ex.body);
  long status = *ex.status;
  if (status == 401) return CallOutcome{};
  if (status < 200 || status > 299) {
    // The server's own text goes to the log; the user's message carries just the status.
    log::error(fmt::format("сервер отверг запрос {}: {} {}", label, status, config::trim_unicode(text)));
    return api::ServerError::message(fmt::format("Сервер вернул ошибку ({})", status));
  }
  auto value = read_reply(text);
  if (!value) {
    log::error(fmt::format("ответ {} не разобрался: {}", label, value.error()));
    return api::ServerError::message("Ответ сервера не удалось разобрать");
  }
  return CallOutcome{std::move(*value)};
}

api::ServerResult<json> invoke(RpcAuth& auth, const config::ServerConfig& server, std::string_view method,
                               const json& params, std::uint32_t own_version, std::string_view label,
                               std::stop_token stop) {
  // Comes first, because every field read below must belong to this server and these credentials.
  auth.retarget(server);

  // Taken before the query, so the retry pause counts from its start: after a failure at minute 0,
  // a call at minute 9 skips the query and one at minute 10 asks again.
  auto now = std::chrono::steady_clock::now();
  if (!auth.api_version && (!auth.version_failed_at || now - *auth.version_failed_at >= kVersionRetry)) {
    auth.api_version = fetch_api_version(server, stop);
    // A query cut short by stop is not recorded as a failure, so the next call may ask again at
    // once.
    auth.version_failed_at = auth.api_version || stop.stop_requested() ? std::nullopt : std::optional(now);
    // Once the credentials mode is chosen it stays until a retarget, even if a later
    // version query succeeds.
    if (!auth.api_version || *auth.api_version < kSessionApiVersion) auth.basic = true;
    std::string reading = fmt::format("версия API сервера: {} · авторизация RPC: {}",
                                      auth.api_version ? std::to_string(*auth.api_version) : std::string("неизвестна"),
                                      auth.basic ? "Basic в адресе" : "сессия");
    // An unchanged reading is logged once.
    if (reading != auth.reading_logged) log::info(reading);
    auth.reading_logged = std::move(reading);
  }

  // Version 92 has already set basic above; 93 or later arrives here without a session and asks
  // for one.
  if (!auth.session && !auth.basic) {
    auto session = create_session(server, stop);
    // Neither session nor basic has been set at this point, so the next invoke tries to open a
    // session again.
    if (!session) return session.error();
    if (*session) {
      auth.session = **session;
    } else {
      log::info("сервер не выдал сессию, перехожу на Basic в адресе");
      auth.basic = true;
    }
  }

  // Asks for the older of the two versions: own 13 against a server at 12 sends 12, against 95
  // sends 13. With the server's version unknown, our own is sent.
  std::uint32_t version = auth.api_version ? std::min(own_version, *auth.api_version) : own_version;
  // Reads the record anew at each call, so the retry below picks up the renewed session, or the
  // credentials query if none was issued.
  auto auth_text = [&] {
    // Encoded as any query value: a server reads "+" as a blank and "&" as the next parameter.
    return auth.session ? fmt::format("session={}", api::percent_encoded(*auth.session)) : api::auth_query(server);
  };

  auto first = invoke_with_auth(server, auth_text(), method, params, version, label, stop);
  if (!first) return first.error();
  if (first->value) return std::move(*first->value);
  // Without a session the credentials themselves were refused, so there is nothing to renew.
  if (!auth.session) return api::ServerError::rejected();

  // The session was refused: one new session and one retry.
  auto renewed = create_session(server, stop);
  // The refused id stays in the record here; the next invoke gets 401 for it and comes back to
  // this renewal.
  if (!renewed) return renewed.error();
  auth.session = *renewed;
  if (!auth.session) auth.basic = true;

  auto second = invoke_with_auth(server, auth_text(), method, params, version, label, stop);
  if (!second) return second.error();
  if (second->value) return std::move(*second->value);
  // The renewal yielded no session, so this second refusal was of the credentials. A fresh session
  // being refused is reported as an ordinary message instead, since the same credentials had just
  // obtained it.
  if (!auth.session) return api::ServerError::rejected();
  log::error("сервер ответил 401 сразу после выдачи новой сессии");
  return api::ServerError::message("Сервер не принял авторизацию");
}

api::ServerResult<json> fetch_camera_state(RpcAuth& auth, const config::ServerConfig& server, std::uint32_t camera,
                                           std::stop_token stop) {
  // The id travels as a string: camera 7 gives {"camera":"7"}.
  json params = {{"camera", std::to_string(camera)}};
  return invoke(auth, server, "get_camera_state", params, kCameraStateVersion, fmt::format("о камере {}", camera),
                stop);
}

api::ServerResult<json> get_server_info(RpcAuth& auth, const config::ServerConfig& server, std::stop_token stop) {
  // json::object() sends "params" as {}; a default-constructed json would send null.
  return invoke(auth, server, "get_server_info", json::object(), kServerInfoVersion, "о сервере", stop);
}

}  // namespace tk::rpc
