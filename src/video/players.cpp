// The active and standby players: open, warm up, switch, retry, refresh, stop and mute.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "state/state.hpp"
#include "log/log.hpp"
#include "video/internal.hpp"
#include "video/video.hpp"

namespace tk::video {

using namespace std::chrono_literals;

namespace {

// Counted from the break. retry_task sleeps it out before it takes the players lock.
constexpr auto RETRY_DELAY = 3s;
// How long the previous camera may stay on screen while a warm-up that was asked for has no frame.
// Both the deadline in pending_until and the timer that checks it are made from this value.
constexpr auto SWAP_WAIT = 2s;
// Age of the active stream, measured from loaded_at, at which refresh_tick opens a fresh copy in
// the standby.
constexpr auto REFRESH_AFTER = 1800s;
// Looked at only when refresh_tick runs, so a copy may get up to one tick more than this.
constexpr auto REFRESH_FIRST_FRAME = 20s;
// give_up_refresh moves the load time back by this much, so the next refresh comes 5 min later.
constexpr auto REFRESH_POSTPONED = REFRESH_AFTER - 300s;

void stop_player(Slot& slot) {
  if (Status s = slot.player.stop(); !s) log::error(s.error());
}

// Blocks its thread for the whole delay. The weak pointer keeps the wait from holding the video
// record alive, and the comparison with current() drops a retry whose record has since been
// replaced.
void retry_task(AppState& app, std::weak_ptr<Video> spawned_for, std::uint64_t generation) {
  std::this_thread::sleep_for(RETRY_DELAY);
  auto video = spawned_for.lock();
  if (!video || video != current()) return;
  auto players = video->players.lock();
  // Loads, swaps and stops each raise generation, so a mismatch means the broken stream is no
  // longer the active one. The check and the reload share one lock. The reload raises generation
  // too, so a second retry spawned for the same break finds a mismatch and does nothing.
  if (players->generation != generation || !players->active.url) return;
  if (Status s = players->reload_active(); !s) log::error(s.error());
  video->frame_shown = false;
  // Sent under the players lock, as "playing" is in the pass, so the two statuses cannot overtake
  // each other.
  emit_status(*video, retry_status(players->run));
  players.unlock();
  schedule_pass(app);
}

// The timer is never cancelled: give_up_pending_swap decides whether there is still anything to
// do. app is captured by reference and must outlive the wait.
void watch_pending_swap(AppState& app, std::weak_ptr<Video> spawned_for) {
  runtime::spawn([&app, spawned_for] {
    std::this_thread::sleep_for(SWAP_WAIT);
    auto video = spawned_for.lock();
    if (video && video == current()) give_up_pending_swap(app);
  });
}

}  // namespace

void reset_slot(Slot& slot) {
  // A clock jump's release is the stream's own: the next one is shown at its timestamps.
  if (slot.frames.jump_released) {
    // Has to come before frames is cleared below, as that also clears jump_released and the player
    // would stay untimed for its next stream.
    if (Status s = slot.player.set_untimed(false); !s) log::error(s.error());
  }
  slot.url.reset();
  slot.loaded_at.reset();
  slot.playing = false;
  slot.auth_rejected = false;
  slot.net_error = false;
  slot.frames = {};
}

// A failed stop does not keep the marks: the slot counts as empty either way.
void unload_slot(Slot& slot) {
  stop_player(slot);
  reset_slot(slot);
}

void spawn_retry(AppState& app, std::uint64_t generation) {
  runtime::spawn([&app, video = std::weak_ptr<Video>(current()), generation] { retry_task(app, video, generation); });
}

// ---- Players ----

Status Players::load_active(const std::string& url) {
  // The standby holds a copy of the stream being left, so it is of no use now. A camera's warm-up,
  // by contrast, is kept and can still be switched to after this load.
  if (refreshing) {
    if (standby) unload_slot(*standby);
    preload_started.reset();
    refreshing = false;
  }
  if (pending_until) log::info(fmt::format("mpv: переключение на прогретую камеру {} отменено — открываю другой поток", pending_camera));
  // Left set, it would let the warm-up's first frame replace the stream opened here.
  pending_until.reset();
  // url must not refer to active.url, which this call empties; reload_active passes a copy for
  // that reason.
  reset_slot(active);
  active.url = url;
  active.loaded_at = Clock::now();
  watch_start(active.frames, *active.loaded_at);
  ++generation;
  run = FailureRun{};
  return active.player.load(url);
}

Status Players::reload_active() {
  if (!active.url) return {};
  // The run of breaks goes on across reloads.
  FailureRun kept = run;
  // The stream's frame interval too: a slow camera is not watched at the quick bound again.
  FrameWatch learned = active.frames;
  std::string url = *active.url;
  Status loaded = load_active(url);
  run = kept;
  active.frames.gap = learned.gap;
  active.frames.declared = learned.declared;
  return loaded;
}

// The player is made on first need and then reused by warm-ups and refreshes. The pointer leads
// into the standby place, not to a particular stream: after swap() it shows the slot that was
// active before. Use it only under the players lock.
Result<Slot*> Players::ensure_standby(const WakeHandle& wake) {
  if (!standby) {
    auto created = player::Player::create(wake.closure());
    if (!created) return err(created.error());
    standby.emplace(std::move(created.value()));
  }
  return &*standby;
}

void Players::give_up_refresh(Instant now) {
  if (standby) unload_slot(*standby);
  preload_started.reset();
  refreshing = false;
  // A time point may lie before the clock's epoch, as it does during the first minutes after boot.
  if (active.loaded_at) active.loaded_at = now - REFRESH_POSTPONED;
}

// Exchanges the whole slots, player included, so the warmed stream goes on without being reopened.
// The caller holds the players lock and makes sure there is a standby.
void Players::swap() {
  if (!standby) throw std::logic_error("прогрев есть только вместе со запасным слотом");
  std::swap(active, *standby);
  ++generation;
  // Only part of the run is cleared: shown and first_failure stay, as the widget may still be
  // showing a failure. swap_to_connecting clears the rest.
  run.failures = 0;
  // A reading of the old stream says nothing of the new one.
  run.cause = Failure::None;
  run.report_due = false;
  run.cause_text.clear();
  Slot& old = *standby;
  // After the exchange this is the stream that was on screen; it is stopped only now that the
  // other has taken its place.
  unload_slot(old);
  preload_key.reset();
  preload_started.reset();
  pending_until.reset();
  refreshing = false;
  // The standby is kept silent, so the wanted sound setting is applied once the player becomes
  // active. An error is only logged, since the exchange is already done.
  if (Status s = active.player.set_muted(muted); !s) log::error(s.error());
  if (Status s = old.player.set_muted(true); !s) log::error(s.error());
}

Status Players::set_muted(bool m) {
  // Stored before the player is asked, so a later swap applies the wish even if this call fails.
  muted = m;
  if (Status s = active.player.set_muted(m); !s) return s;
  if (standby) {
    if (Status s = standby->player.set_muted(true); !s) log::error(s.error());
  }
  return {};
}

// ---- operations on the application ----

namespace {

// The warmed player takes over before its first frame: the widget shows «Подключение» afresh.
void swap_to_connecting(Video& video, Players& players) {
  // Needs a standby, else swap() throws. The run is replaced after it, because swap() leaves part
  // of the old run in place.
  players.swap();
  video.frame_shown = false;
  players.run = FailureRun{};
  emit_status(video, "connecting");
}

}  // namespace

Status load(AppState& app, Video& video, const std::string& url) {
  log::info(fmt::format("mpv: открываю {}", url));
  auto players = video.players.lock();
  // A failed load still resets the picture and sends "connecting"; the error goes back to the
  // caller.
  Status loaded = players->load_active(url);
  video.frame_shown = false;
  players->run.shown = Failure::None;
  players->run.first_failure.reset();
  emit_status(video, "connecting");
  players.unlock();
  schedule_pass(app);
  return loaded;
}

Status play(AppState& app, const std::string& url) {
  // Held across the look at current() and the parking, so a stop() cannot clear the queue between
  // the two. The players lock is taken inside it by load, so code holding the players must not
  // wait for the queue.
  auto pending = pending_queue().lock();
  if (auto video = current()) return load(app, *video, url);
  pending->url = url;
  log::info("mpv: окно видео ещё не готово, просьба отложена");
  return {};
}

void stop(AppState& app) {
  {
    auto pending = pending_queue().lock();
    // A parked play request would otherwise open after the stop. The parked mute setting stays.
    pending->url.reset();
  }
  auto video = current();
  if (!video) return;
  {
    auto players = video->players.lock();
    unload_slot(players->active);
    // Makes a retry that is still sleeping find another generation.
    ++players->generation;
    players->run.failures = 0;
    if (players->standby) unload_slot(*players->standby);
    players->preload_key.reset();
    players->preload_started.reset();
    players->pending_until.reset();
    players->refreshing = false;
    // With nothing playing and no frame shown, the pass scheduled below paints the window black.
    video->frame_shown = false;
  }
  schedule_pass(app);
}

Status preload(AppState& app, std::uint32_t camera, const std::string& stream_key, const std::string& url) {
  auto video = current();
  if (!video) return err("видео не инициализировано");
  std::optional<std::uint32_t> switched;
  // The lambda bounds the lock: each return releases it before the log and the pass below.
  Status result = [&]() -> Status {
    auto players = video->players.lock();
    // A switch that waits for its warm-up's frame is made now: the widget already names that
    // camera, so the old picture must not stay under it while the next camera warms.
    if (players->pending_until) {
      switched = players->pending_camera;
      players->pending_until.reset();
      // Must come before the standby is touched: the swap moves the waiting stream to the active
      // slot and frees the standby for the new camera.
      swap_to_connecting(*video, *players);
    }
    // A refresh copy gives way to the new warm-up in the same standby.
    players->refreshing = false;
    auto slot = players->ensure_standby(video->wake);
    if (!slot) return err(slot.error());
    Slot& standby = **slot;
    Instant now = Clock::now();
    reset_slot(standby);
    standby.url = url;
    standby.loaded_at = now;
    watch_start(standby.frames, now);
    if (Status s = standby.player.load(url); !s) {
      // The standby no longer holds the earlier warm-up either.
      players->preload_key.reset();
      players->preload_started.reset();
      return s;
    }
    // Set only once the load was accepted, so swap_preloaded cannot match a warm-up that failed to
    // open.
    players->preload_camera = camera;
    players->preload_key = stream_key;
    players->preload_started = now;
    return {};
  }();
  if (switched) {
    log::info(fmt::format("mpv: прогретый поток камеры {} не дал кадра до прогрева следующей — показываю «Подключение»",
                          *switched));
    // Needed even when the new warm-up failed, because the switch before it was made.
    schedule_pass(app);
  }
  return result;
}

void announce(Video& video) { emit_status(video, "playing"); }

// True means the switch was made or is now pending. False means that nothing was changed, and a
// warm-up for another camera or key stays in the standby.
bool swap_preloaded(AppState& app, std::uint32_t camera, std::string_view stream_key, bool wait) {
  auto video = current();
  if (!video) return false;
  auto players = video->players.lock();
  Instant now = Clock::now();
  // Taken first, as swap() clears preload_started.
  std::string warmup = warmup_text(players->preload_started, now);
  if (!players->preload_key) return false;
  if (players->preload_camera != camera || *players->preload_key != stream_key) {
    std::uint32_t warmed = players->preload_camera;
    players.unlock();
    log::info(fmt::format("mpv: прогрев камеры {} не пригодился — включают камеру {}", warmed, camera));
    return false;
  }
  if (players->standby && players->standby->playing) {
    // No status is sent and frame_shown is left alone, so the widget goes straight from one
    // picture to the other.
    players->swap();
    players.unlock();
    log::info(fmt::format("mpv: кадр прогретого потока готов ({}) — показываю сразу, без «Подключения»", warmup));
    schedule_pass(app);
    return true;
  }
  if (!wait) {
    swap_to_connecting(*video, *players);
    players.unlock();
    schedule_pass(app);
    log::info(fmt::format("mpv: прогрев камеры {} не успел ({}) — камеру выбрали руками, показываю «Подключение»",
                          camera, warmup));
    return true;
  }
  // The active stream plays on. The pass makes the switch when the standby starts or ends, and
  // give_up_pending_swap makes it if neither happens by the deadline. Asking again moves the
  // deadline.
  players->pending_until = now + SWAP_WAIT;
  players->pending_camera = camera;
  players.unlock();
  log::info(fmt::format(
      "mpv: прогрев не успел ({}, кадра ещё нет) — досматриваю прошлую камеру, кадра жду не дольше {} с", warmup,
      std::chrono::duration_cast<std::chrono::seconds>(SWAP_WAIT).count()));
  watch_pending_swap(app, video);
  return true;
}

void give_up_pending_swap(AppState& app) {
  auto video = current();
  if (!video) return;
  auto players = video->players.lock();
  Instant now = Clock::now();
  // The switch may be done or dropped already, or have a later deadline. Asked at 0 s and again at
  // 1 s, the deadline is 3 s: the first timer wakes at 2 s and returns, the second acts.
  if (!players->pending_until || now < *players->pending_until) return;
  std::string warmup = warmup_text(players->preload_started, now);
  std::uint32_t camera = players->pending_camera;
  players->pending_until.reset();
  swap_to_connecting(*video, *players);
  players.unlock();
  schedule_pass(app);
  log::info(fmt::format("mpv: прогретый поток камеры {} не дал кадра за {} с ({}) — показываю «Подключение»", camera,
                        std::chrono::duration_cast<std::chrono::seconds>(SWAP_WAIT).count(), warmup));
}

// Sleeps the retry delay on the calling thread, unlike spawn_retry.
void retry_active(AppState& app, std::uint64_t generation) { retry_task(app, current(), generation); }

// Either checks a copy that is under way or starts one. Success is not handled here: the pass
// swaps the copy in when its playback starts.
void refresh_tick(AppState&) {
  auto video = current();
  if (!video) return;
  auto players = video->players.lock();
  Instant now = Clock::now();
  if (players->refreshing) {
    if (!players->preload_started || now - *players->preload_started >= REFRESH_FIRST_FRAME) {
      players->give_up_refresh(now);
      log::info(fmt::format("mpv: копия потока для перезапуска не дала кадра за {} с — оставляю прежний, повтор через {} мин",
                            std::chrono::duration_cast<std::chrono::seconds>(REFRESH_FIRST_FRAME).count(), 5));
    }
    return;
  }
  Slot& active = players->active;
  // A warm-up or a pending switch owns the standby, and a stream that is not playing is left to
  // the retries.
  if (players->preload_key || players->pending_until || !active.url || !active.playing || !active.loaded_at) return;
  std::int64_t age = whole_seconds(*active.loaded_at, now);
  if (age < std::chrono::duration_cast<std::chrono::seconds>(REFRESH_AFTER).count()) return;
  log::info(fmt::format("mpv: поток идёт {} мин — перезапускаю в запасном плеере", age / 60));
  Status started = [&]() -> Status {
    auto slot = players->ensure_standby(video->wake);
    if (!slot) return err(slot.error());
    Slot& standby = **slot;
    std::string url = *active.url;
    reset_slot(standby);
    if (Status s = standby.player.load(url); !s) return s;
    // The copy leaves preload_key empty, so swap_preloaded does not take it for a camera's
    // warm-up.
    standby.url = url;
    standby.loaded_at = now;
    // The copy keeps the interval the stream has shown.
    watch_start(standby.frames, now, active.frames.gap);
    standby.frames.declared = active.frames.declared;
    players->preload_started = now;
    players->refreshing = true;
    return {};
  }();
  if (!started) {
    log::error(started.error());
    // Also puts off the next attempt by five minutes; with the age unchanged, the next tick would
    // try again at once.
    players->give_up_refresh(now);
  }
}

}  // namespace tk::video
