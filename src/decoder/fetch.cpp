/*
 * Builds the request for a live stream and, once the exchange is over, names the earliest stage at
 * which it failed: reply head, status or body.
 */
#include "decoder/fetch.hpp"

#include <fmt/format.h>

namespace tk::decoder {

api::HttpRequest live_request(const std::string& url, std::stop_token st, runtime::milliseconds stall) {
  api::HttpRequest req;
  req.url = url;
  req.total_timeout = false;
  req.stop = std::move(st);
  req.stall_limit = stall;
  return req;
}

std::optional<std::string> broken_connection(const api::HttpExchange& ex, runtime::milliseconds stall) {
  // The relay's words for the same two waits.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(stall).count();
  // The seconds are rounded down: a stall of 1500 ms reads as 1.
  if (ex.stalled && !ex.status) return fmt::format("нет ответа сервера {}с", secs);
  if (!ex.status) return fmt::format("не удалось открыть поток: {}", ex.error ? ex.error->description : "");
  // Tested before the body's stall and error, so a 404 whose body then hangs is reported as the
  // 404.
  if (*ex.status < 200 || *ex.status > 299) return fmt::format("сервер ответил {}", *ex.status);
  if (ex.stalled) return fmt::format("нет данных {}с, соединение зависло", secs);
  if (ex.error) return fmt::format("обрыв потока: {}", ex.error->description);
  return std::nullopt;
}

}  // namespace tk::decoder
