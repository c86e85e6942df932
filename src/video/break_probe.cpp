// Why the active stream broke, read from the server itself: libmpv hands ffmpeg's log lines to
// one instance of the process only, whichever stream they are about, so they cannot say which
// stream failed. One quick request to the same URL with the same credentials does.
#include <chrono>

#include <fmt/format.h>

#include "api/http.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "server/auth_latch.hpp"
#include "state/state.hpp"
#include "video/internal.hpp"
#include "video/video.hpp"

namespace tk::video {

namespace {

// No reply head within this long: the server is taken as away.
constexpr std::chrono::milliseconds PROBE_HEAD_LIMIT{5000};

}  // namespace

bool probed_by_request(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Failures that leave the server out of reach; any other one came from a server that is there.
bool server_out_of_reach(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
    // A TLS handshake that fails: the server is out of reach as the program sees it; the
    // client's user text is kept with the reading.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

BreakReading read_exchange(const api::HttpExchange& ex) {
  if (!ex.answered()) {
    if (!ex.error) return {BreakReading::ServerAway, "Сервер не отвечает", {}};
    std::string text = api::report("mpv: проверка обрыва потока", *ex.error).display();
    return {server_out_of_reach(ex.error->code) ? BreakReading::ServerAway : BreakReading::StreamBroken, text, {},
            ex.error->certificate};
  }
  long status = *ex.status;
  if (status == 401 || status == 403) return {BreakReading::LoginRefused, {}, status};
  return {BreakReading::StreamBroken, {}, status};
}

BreakReading probe_stream(const std::string& url) {
  auto client = api::build_client();
  if (!client) return {BreakReading::StreamBroken, client.error().display(), {}};
  api::HttpRequest req;
  req.url = url;
  // Only the head is wanted; a live stream would never end.
  req.headers = {"Range: bytes=0-0"};
  req.read_body_if = [](long) { return false; };
  req.total_timeout = false;
  req.stall_limit = PROBE_HEAD_LIMIT;
  return read_exchange(client->send(req));
}

void apply_reading(AppState& app, Video& video, const std::string& url, const BreakReading& reading) {
  auto players = video.players.lock();
  // The run ended (the stream plays again, or another was loaded) or another stream is shown.
  if (players->active.url != url || !players->run.first_failure) return;
  if (reading.kind == BreakReading::LoginRefused) {
    players.unlock();
    log::info(fmt::format("mpv: сервер ответил на поток {} — сервер не принял логин и пароль, не переподключаюсь",
                          reading.status.value_or(0)));
    if (Status s = report_auth_failure(app, "поток"); !s) log::error(s.error());
    return;
  }
  Failure found = reading.certificate != api::CertificateProblem::None ? Failure::Certificate
                  : reading.kind == BreakReading::ServerAway             ? Failure::Server
                                                                         : Failure::Stream;
  players->run.cause_text = reading.text;
  Failure tell = take_reading(players->run, found, reading.certificate);
  if (tell == Failure::None) return;
  std::int64_t seconds = whole_seconds(*players->run.first_failure, Clock::now());
  const char* status = failure_status(tell, players->run.certificate);
  emit_status(video, status);
  players.unlock();
  log::info(fmt::format("mpv: поток не поднимается {} с — виджету показываю причину ({})", seconds, status));
}

void spawn_break_probe(AppState& app, std::string url) {
  runtime::spawn([&app, video = std::weak_ptr<Video>(current()), url = std::move(url)] {
    BreakReading reading = probe_stream(url);
    auto v = video.lock();
    if (v && v == current()) apply_reading(app, *v, url, reading);
  });
}

}  // namespace tk::video
