/*
 * Builds the base URL and the libcurl handle for server requests, and turns libcurl failure codes
 * into short texts for the user. The detailed description goes to the log, and the caller gets
 * just the text for its class of failure.
 */
#include "relay/server_link.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace tk::relay::link {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string normalised_host(std::string_view h) {
  while (!h.empty() && is_blank(h.front())) h.remove_prefix(1);
  while (!h.empty() && is_blank(h.back())) h.remove_suffix(1);
  while (!h.empty() && h.back() == '/') h.remove_suffix(1);
  while (h.starts_with("http://")) h.remove_prefix(7);
  while (h.starts_with("https://")) h.remove_prefix(8);
  return std::string(h);
}

}  // namespace

std::string origin(const config::ServerConfig& server) {
  return fmt::format("{}://{}:{}", server.protocol == config::Protocol::Https ? "https" : "http",
                     normalised_host(server.host), server.port);
}

Result<Easy> build_client() {
  Easy h(curl_easy_init());
  if (!h) return err(report("HTTP-клиент не собрался", CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT)));
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // Limits the whole transfer, body included, so a caller that reads an endless stream must set it
  // to 0.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // libcurl already sends "Accept: */*" and no user agent unless one is set.
  return h;
}

std::string report(std::string_view context, CURLcode code, std::string_view description) {
  log::write("error", fmt::format("{}: {}", context, description));
  // Codes without a case of their own share the general text; the log line above keeps them apart.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "Сервер не отвечает";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return "Не удалось соединиться с сервером — проверьте адрес и порт";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return "Некорректный адрес сервера";
    default:
      return "Сбой связи с сервером";
  }
}

}  // namespace tk::relay::link
