/*
 * Finds a stream's codec by fetching the start of its MP4 and searching it for a codec tag.
 * probe_codec sends one ranged request whose on_data handler gathers the chunks and runs
 * find_codec_tag over them, ending the transfer at the first hit or at the size bound. The outcome
 * is judged only after send returns.
 */
#include "api/probe.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "api/address.hpp"
#include "api/http.hpp"

namespace tk::api {

namespace {

constexpr std::size_t kHeadBytes = 98304;
constexpr std::chrono::milliseconds kReadLimit{3000};

}  // namespace

std::optional<Codec> find_codec_tag(std::string_view bytes) {
  if (bytes.find("hvc1") != std::string_view::npos) return Codec::Hevc;
  if (bytes.find("hev1") != std::string_view::npos) return Codec::Hevc;
  if (bytes.find("avc1") != std::string_view::npos) return Codec::Avc;
  return std::nullopt;
}

Result<Codec> probe_codec(const config::ServerConfig& server, std::uint32_t camera, std::string_view stream,
                          std::stop_token stop) {
  auto client = build_client();
  if (!client) return err(client.error().display());

  std::string head;
  std::optional<Codec> found;
  bool too_long = false;

  HttpRequest req;
  req.url = fmt::format("{}/cameras/{}/streaming/{}.mp4", origin(server), camera, stream);
  req.basic = std::make_pair(server.login, server.password);
  // Both ends of a byte range are included, hence the minus one.
  req.headers = {fmt::format("Range: bytes=0-{}", kHeadBytes - 1)};
  req.read_body_if = [](long status) { return status >= 200 && status <= 299; };
  req.body_time_limit = kReadLimit;
  req.stop = stop;
  // A tag may be split across chunks, and the precedence holds over the whole head, so every
  // chunk searches everything read so far.
  req.on_data = [&](std::string_view chunk) {
    head.append(chunk);
    if (head.size() >= 4) found = find_codec_tag(head);
    if (found) return false;
    // A server may ignore Range and send the whole stream, so the bound is kept here too.
    if (head.size() >= kHeadBytes) {
      too_long = true;
      return false;
    }
    return true;
  };
  HttpExchange ex = client->send(req);

  // With no stall_limit set, an unanswered exchange carries an error, so the dereference holds.
  if (!ex.answered()) return err(report(fmt::format("заголовок потока камеры {} не пришёл", camera), *ex.error).display());
  if (*ex.status < 200 || *ex.status > 299) return err(fmt::format("Сервер ответил {}", *ex.status));
  // Tested before the failures below, so a tag already found still counts.
  if (found) return *found;
  if (too_long) return err("Не удалось определить кодек потока");
  if (ex.body_timed_out) return err("Кодек не пришёл вовремя");
  if (ex.error) return err(report("обрыв при чтении заголовка потока", *ex.error).display());
  return err("Не удалось определить кодек потока");
}

}  // namespace tk::api
