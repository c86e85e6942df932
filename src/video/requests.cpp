// The widget's native video commands. Each play or warm-up request takes a generation number;
// only the newest of its kind acts, checked and carried out under the request gate, so two
// requests never act in the reverse order of their numbers. The gate is never held while a
// stream URL is being found out.
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "server/auth_latch.hpp"
#include "state/state.hpp"
#include "log/log.hpp"
#include "video/internal.hpp"
#include "video/video.hpp"

namespace tk::video {

namespace {

std::atomic<std::uint64_t> PLAY_REQUEST{0};
std::atomic<std::uint64_t> PRELOAD_REQUEST{0};
// Serialises the decision steps of play_camera, preload_camera and cancel_preload. A plain
// mutex: a holder that leaves by an exception releases it, and it goes on being used.
std::mutex VIDEO_GATE;

Guarded<Pending> pending_lock("очередь видео отравлена");

}  // namespace

Result<std::string> default_stream_url(AppState& app, std::uint32_t camera, const std::string& stream);

StreamUrlSource& stream_url_source() {
  static StreamUrlSource source = default_stream_url;
  return source;
}

Guarded<Pending>& pending_queue() { return pending_lock; }

Status play_camera(AppState& app, std::uint32_t camera, const std::string& stream, std::optional<bool> immediate) {
  std::uint64_t mine = ++PLAY_REQUEST;
  auto rejected = auth_rejected(app);
  if (!rejected) return err(rejected.error());
  if (*rejected) {
    log::info(fmt::format("mpv: камеру {} не открываю — сервер не принял логин и пароль", camera));
    return {};
  }
  {
    std::lock_guard gate(VIDEO_GATE);
    if (PLAY_REQUEST != mine) return {};
    // Picked by hand: no waiting for a warm-up's first frame.
    bool wait = !immediate.value_or(false);
    if (swap_preloaded(app, camera, stream, wait)) {
      log::info(fmt::format("mpv: камера {} — из прогретого потока", camera));
      return {};
    }
  }
  log::info(fmt::format("mpv: прогретого потока для камеры {} нет — открываю с нуля", camera));

  auto url = stream_url_source()(app, camera, stream);
  if (!url) return err(url.error());
  rejected = auth_rejected(app);
  if (!rejected) return err(rejected.error());
  if (*rejected) return {};

  std::lock_guard gate(VIDEO_GATE);
  if (PLAY_REQUEST != mine) {
    log::info(fmt::format("mpv: камеру {} уже сменили, пока выяснялся адрес — не открываю", camera));
    return {};
  }
  return play(app, *url);
}

Status preload_camera(AppState& app, std::uint32_t camera, const std::string& stream) {
  std::uint64_t mine = ++PRELOAD_REQUEST;
  if (!current()) return {};
  auto rejected = auth_rejected(app);
  if (!rejected) return err(rejected.error());
  if (*rejected) return {};
  log::info(fmt::format("mpv: прогрев камеры {} — выясняю адрес потока", camera));

  auto url = stream_url_source()(app, camera, stream);
  if (!url) return err(url.error());
  rejected = auth_rejected(app);
  if (!rejected) return err(rejected.error());
  if (*rejected) return {};

  std::lock_guard gate(VIDEO_GATE);
  if (PRELOAD_REQUEST == mine) {
    log::info(fmt::format("mpv: прогрев {}", *url));
    return preload(app, camera, stream, *url);
  }
  log::info(fmt::format("mpv: прогрев камеры {} уже не нужен — не открываю", camera));
  return {};
}

void cancel_preload(AppState&) {
  std::lock_guard gate(VIDEO_GATE);
  // A warm-up still finding out its URL drops its result.
  ++PRELOAD_REQUEST;
  auto video = current();
  if (!video) return;
  auto players = video->players.lock();
  // The standby may be in use by a refresh copy or by a switch that waits for it.
  if (players->refreshing || players->pending_until) return;
  if (players->standby) unload_slot(*players->standby);
  players->preload_key.reset();
  players->preload_started.reset();
}

Status set_muted(AppState&, bool muted) {
  auto pending = pending_queue().lock();
  if (auto video = current()) {
    auto players = video->players.lock();
    return players->set_muted(muted);
  }
  pending->muted = muted;
  return {};
}

}  // namespace tk::video
