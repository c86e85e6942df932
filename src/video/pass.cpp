// The main-thread pass: one per burst of libmpv wake-ups. It reads both players' events,
// decides retries, the widget's status, warmed switches and a refused login, draws, then watches
// for a stream that has stalled.
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "server/auth_latch.hpp"
#include "state/state.hpp"
#include "log/log.hpp"
#include "shell/shell.hpp"
#include "video/internal.hpp"
#include "video/presenter.hpp"
#include "video/video.hpp"

namespace tk::video {

namespace {

constexpr const char* VIDEO = "video";
constexpr int RETRY_SECONDS = 3;
constexpr int REFRESH_RETRY_MINUTES = 5;

std::string end_suffix(const player::EndReason& reason) {
  return reason.kind == player::EndReason::Error ? ": " + reason.error : std::string();
}

bool broke(const player::EndReason& reason) {
  return reason.kind == player::EndReason::Eof || reason.kind == player::EndReason::Error;
}

// libmpv hands out queued events before waiting log messages, so the texts that explain a
// stream's end come after that end in the same drain: the slot's marks are taken from every
// log text of the drain before its ends are decided. libmpv gives ffmpeg's lines to one
// instance only, whichever stream they are about; they are read for an RTSP stream, whose
// breaks no request can probe, and count for the active stream from either drain.
void mark_from_logs(const std::vector<player::PlayerEvent>& events, Slot& slot, Slot* rtsp_active) {
  for (const auto& event : events) {
    const auto* entry = std::get_if<player::PlayerEvent::Log>(&event.v);
    if (!entry) continue;
    bool refused = rejects_credentials(entry->text);
    bool network = network_failure(entry->text);
    if (refused) slot.auth_rejected = true;
    if (network && &slot == rtsp_active) slot.net_error = true;
    if (rtsp_active && &slot != rtsp_active && entry->prefix.starts_with("ffmpeg")) {
      if (refused) rtsp_active->auth_rejected = true;
      if (network) rtsp_active->net_error = true;
    }
  }
}

// The stream's declared frame rate, read once libmpv knows it.
void learn_frame_rate(Slot& slot) {
  if (slot.frames.declared) return;
  for (const char* name : {"container-fps", "estimated-vf-fps"}) {
    if (auto fps = slot.player.double_property(name)) {
      watch_declared_fps(slot.frames, *fps);
      if (slot.frames.declared) return;
    }
  }
}

// A camera clock that jumped ahead: the held frames are shown as they come until the picture
// has reached them, then by their timestamps again.
void follow_timeline(Slot& slot, const char* who, Instant now) {
  auto demuxed = slot.player.double_property("demuxer-cache-time");
  auto shown = slot.player.double_property("time-pos");
  Timeline step = watch_timeline(slot.frames, demuxed, shown, now);
  if (step == Timeline::Steady) return;
  bool jumped = step == Timeline::JumpedAhead;
  if (jumped) {
    log::info(fmt::format("mpv{}: время кадров прыгнуло вперёд на {:.0f} с — показываю кадры по приходу", who,
                          *demuxed - *shown));
  } else {
    log::info(fmt::format("mpv{}: кадры догнали скачок времени — снова по их меткам", who));
  }
  if (Status s = slot.player.set_untimed(jumped); !s) log::error(s.error());
}

// Takes both players' new frames: the active one's into the window's picture when there is a
// window to draw into, else into a scratch buffer like the standby's, so that the stall watch
// sees every frame either way.
void draw(Video& video) {
  std::optional<shell::Size> size;
  if (shell::native_window(VIDEO)) {
    // GTK reports 1×1 until the window has been given the widget's bounds: nothing to draw yet.
    if (auto s = shell::inner_size(VIDEO); s && s->width >= 2 && s->height >= 2) size = *s;
  }
  auto scale = size ? shell::scale_factor(VIDEO) : Result<double>(1.0);
  int factor = scale ? std::max(1, static_cast<int>(*scale)) : 1;

  auto surface = video.surface.lock();
  std::optional<std::span<std::uint32_t>> picture;
  if (size && *surface) {
    auto buffer = (*surface)->buffer(size->width, size->height, factor);
    if (!buffer) {
      log::error(fmt::format("вывод кадра cairo: {}", buffer.error()));
      return;
    }
    picture = *buffer;
  }

  Result<bool> drawn = false;
  bool first = false;
  {
    auto players = video.players.lock();
    Instant now = Clock::now();
    // Never shown: keeps a player decoding, and tells its stall watch of its frames.
    auto take_unseen = [&](Slot& slot) {
      std::array<std::uint32_t, 64 * 64> scratch{};
      auto r = slot.player.render(64, 64, scratch);
      if (!r) log::error(r.error());
      if (r.ok() && *r) {
        watch_frame(slot.frames, now);
        learn_frame_rate(slot);
      }
    };
    if (players->active.playing) {
      if (picture) {
        drawn = players->active.player.render(size->width, size->height, *picture);
        if (drawn.ok() && *drawn) {
          watch_frame(players->active.frames, now);
          learn_frame_rate(players->active);
        }
      } else {
        take_unseen(players->active);
      }
    }
    if (players->standby && players->standby->playing) take_unseen(*players->standby);
    if (drawn.ok() && *drawn) {
      first = !video.frame_shown.exchange(true);
      if (first) announce(video);
    }
  }
  if (!picture) return;
  if (!drawn) {
    log::error(drawn.error());
    return;
  }
  Status presented;
  if (*drawn) {
    if (first) log::info(fmt::format("mpv: первый кадр {}×{}", size->width, size->height));
    presented = (*surface)->present();
  } else if (!video.frame_shown) {
    presented = (*surface)->present_black();  // until the stream's first frame
  }
  if (!presented) log::error(fmt::format("вывод кадра cairo: {}", presented.error()));
}

// Counts a break of the active stream (its end, or a stall) and logs it; the failure to tell
// the widget now, or none. An HTTP stream's break is read by a request to the server, whose
// answer may tell the widget later; an RTSP one's from libmpv's log. The stall watch rests
// until the stream is loaded again.
const char* count_break(AppState& app, Players& p, const std::string& suffix, Instant now) {
  p.active.frames.last.reset();
  bool probe = p.active.url && probed_by_request(*p.active.url);
  Failure reading = probe ? Failure::None : p.active.net_error ? Failure::Server : Failure::Stream;
  Break b = note_break(p.run, p.active.loaded_at, reading, now);
  if (b.log_count) {
    log::info(fmt::format("mpv: поток оборвался{} — повтор через {} с (попытка {})", suffix, RETRY_SECONDS, b.count));
  }
  if (probe) spawn_break_probe(app, *p.active.url);
  if (b.report == Failure::None) return nullptr;
  const char* status = failure_status(b.report, p.run.certificate);
  log::info(fmt::format("mpv: поток не поднимается {} с — виджету показываю причину ({})", b.run_seconds, status));
  return status;
}

// A stream that stops sending with its connection open, or whose bytes libmpv cannot read,
// ends no file: it would stay on screen as playing until libmpv's own time-out, if ever.
// Run after the frames were taken, so a pass that comes late never mistakes a waiting frame.
void watch_stall(AppState& app, Video& video) {
  auto players = video.players.lock();
  Players& p = *players;
  Instant now = Clock::now();
  if (!active_past_bound(p, now)) return;
  log::info(fmt::format("mpv: поток замер — {} кадра нет {} с", p.active.frames.framed ? "нового" : "первого",
                        whole_seconds(*p.active.frames.last, now)));
  const char* status = count_break(app, p, "", now);
  p.active.frames.break_counted = true;
  std::uint64_t generation = p.generation;
  if (status) emit_status(video, status);
  players.unlock();
  spawn_retry(app, generation);
}

}  // namespace

void run_pass(AppState& app) {
  auto video = current();
  if (!video) return;
  // A wake-up that arrives while this pass runs queues the next one.
  video->scheduled = false;
  ++video->passes;

  bool auth_stop = false;
  bool retry = false;
  std::uint64_t retry_generation = 0;
  const char* status = nullptr;
  bool standby_restarted = false, standby_ended = false, standby_end_seen = false;

  auto players = video->players.lock();
  Players& p = *players;

  Slot* rtsp_active = p.active.url && !probed_by_request(*p.active.url) ? &p.active : nullptr;
  auto active_events = p.active.player.poll_events();
  mark_from_logs(active_events, p.active, rtsp_active);
  for (auto& event : active_events) {
    if (std::holds_alternative<player::PlayerEvent::FileLoaded>(event.v)) {
      log::info("mpv: поток открыт");
    } else if (std::holds_alternative<player::PlayerEvent::PlaybackRestart>(event.v)) {
      p.active.playing = true;
      if (p.run.failures > 0) {
        log::info(fmt::format("mpv: поток вернулся с {}-й попытки", static_cast<std::uint64_t>(p.run.failures) + 1));
      }
      p.run = FailureRun{};
      log::info("mpv: воспроизведение пошло");
    } else if (auto* entry = std::get_if<player::PlayerEvent::Log>(&event.v)) {
      log::info(fmt::format("mpv [{}] {}: {}", entry->level, entry->prefix, entry->text));
    } else if (auto* end = std::get_if<player::PlayerEvent::EndFile>(&event.v)) {
      std::string suffix = end_suffix(end->reason);
      // A stream whose stall was counted already had its break: its end is no second one.
      if (broke(end->reason) && p.active.url && !p.active.frames.break_counted) {
        if (p.active.auth_rejected) {
          log::info(fmt::format("mpv: поток оборвался{} — сервер не принял логин и пароль, не переподключаюсь", suffix));
          auth_stop = true;
        } else {
          if (const char* told = count_break(app, p, suffix, Clock::now())) status = told;
          retry = true;
          retry_generation = p.generation;
        }
      } else {
        log::info(fmt::format("mpv: поток закончился{}", suffix));
      }
    }
  }

  // The declared rate, as soon as libmpv knows it.
  if (p.active.url) learn_frame_rate(p.active);
  if (p.standby && p.standby->url) learn_frame_rate(*p.standby);
  if (p.active.url) follow_timeline(p.active, "", Clock::now());
  if (p.standby && p.standby->url) follow_timeline(*p.standby, " (прогрев)", Clock::now());

  // One retry per pass however many breaks it saw.
  if (retry && !auth_stop) spawn_retry(app, retry_generation);
  if (status && !auth_stop) emit_status(*video, status);

  if (p.standby) {
    Slot& standby = *p.standby;
    auto standby_events = standby.player.poll_events();
    mark_from_logs(standby_events, standby, rtsp_active);
    for (auto& event : standby_events) {
      if (std::holds_alternative<player::PlayerEvent::FileLoaded>(event.v)) {
        log::info("mpv (прогрев): поток открыт");
      } else if (std::holds_alternative<player::PlayerEvent::PlaybackRestart>(event.v)) {
        standby.playing = true;
        standby_restarted = true;
        log::info("mpv (прогрев): воспроизведение пошло");
      } else if (auto* entry = std::get_if<player::PlayerEvent::Log>(&event.v)) {
        log::info(fmt::format("mpv (прогрев) [{}] {}: {}", entry->level, entry->prefix, entry->text));
      } else if (auto* end = std::get_if<player::PlayerEvent::EndFile>(&event.v)) {
        if (broke(end->reason)) {
          if (standby.auth_rejected) auth_stop = true;
          standby_ended = true;
        }
        log::info(fmt::format("mpv (прогрев): поток закончился{}", end_suffix(end->reason)));
        standby_end_seen = true;
      }
    }
  }

  if (auth_stop) {
    players.unlock();
    if (Status s = report_auth_failure(app, "поток"); !s) log::error(s.error());
  } else if (p.refreshing) {
    Instant now = Clock::now();
    if (standby_ended) {
      p.give_up_refresh(now);
      players.unlock();
      log::info(fmt::format("mpv: копия потока для перезапуска оборвалась — оставляю прежний, повтор через {} мин",
                            REFRESH_RETRY_MINUTES));
    } else if (standby_restarted) {
      std::string warmup = warmup_text(p.preload_started, now);
      p.swap();
      players.unlock();
      log::info(fmt::format("mpv: перезапуск потока готов ({}) — показываю свежий", warmup));
    }
  } else if (p.pending_until && (standby_restarted || standby_end_seen)) {
    std::string warmup = warmup_text(p.preload_started, Clock::now());
    std::uint32_t camera = p.pending_camera;
    p.pending_until.reset();
    p.swap();
    if (standby_restarted) {
      players.unlock();
      log::info(fmt::format("mpv: прогретый поток камеры {} дозрел ({}) — показываю, «Подключения» не было", camera,
                            warmup));
    } else {
      std::uint64_t generation = p.generation;
      video->frame_shown = false;
      emit_status(*video, retry_status(p.run));
      players.unlock();
      schedule_pass(app);
      log::info(fmt::format("mpv: прогретый поток камеры {} оборвался, не дав кадра — показываю «Подключение»", camera));
      spawn_retry(app, generation);
    }
  } else if (p.preload_key && standby_end_seen) {
    // A warm-up that has ended is no longer warm: a switch to it opens the stream afresh.
    std::uint32_t camera = p.preload_camera;
    unload_slot(*p.standby);
    p.preload_key.reset();
    p.preload_started.reset();
    players.unlock();
    log::info(fmt::format("mpv: прогрев камеры {} закончился — переключение откроет её с нуля", camera));
  }
  players.unlock();

  draw(*video);
  watch_stall(app, *video);
}

bool active_past_bound(const Players& p, Instant now) { return p.active.url && bound_passed(p.active.frames, now); }

void stall_tick(AppState& app) {
  auto video = current();
  if (!video) return;
  bool due = false;
  {
    auto players = video->players.lock();
    Slot& active = players->active;
    due = active_past_bound(*players, Clock::now());
    // A frame held by a jump wakes nothing either once the frames before it are shown.
    if (!due && active.url) {
      due = jump_unreleased(active.frames, active.player.double_property("demuxer-cache-time"),
                            active.player.double_property("time-pos"));
    }
  }
  if (due) schedule_pass(app);
}

}  // namespace tk::video
