/*
 * Keeps the hover flag and derives the video window's opacity from it. A background thread queues
 * a pointer poll every 100 ms; the poll compares the sample with MOUSE_AT, updates widget_hovered
 * and, on a change, reapplies the opacity and tells the widget page. The page's own reports reach
 * the same flag through set_hovered.
 */
#include "app/hover.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace tk {

Guarded<std::optional<PointerAt>> MOUSE_AT{"состояние опроса отравлено"};

namespace {

constexpr const char* VIDEO = "video";
constexpr const char* WIDGET = "widget";

void mouse_over_loop() {
  pthread_setname_np(pthread_self(), "mouse-over");
  for (;;) {
    // Sleeping first puts the first poll 100 ms after the start. The thread itself never touches
    // the state; only the queued job does.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Does not wait for the poll: each tick queues a new one.
    platform::queue_job([] { poll_mouse_over(app_state()); });
  }
}

}  // namespace

// Dividing by 100.0 keeps the fraction: 40 gives 0.4, where integer division would give 0.
double video_alpha(std::uint8_t percent, bool forced) { return forced ? 1.0 : percent / 100.0; }

// The first true answer ends the search, so a poisoned later member goes unnoticed while an
// earlier one already forces full opacity.
Result<bool> video_opacity_forced(AppState& s) {
  auto maximized = s.restore_bounds.with([](auto& b) { return b.has_value(); });
  if (!maximized) return err(maximized.error());
  if (*maximized) return true;
  auto hovered = s.widget_hovered.get();
  if (!hovered) return err(hovered.error());
  if (*hovered) return true;
  auto alert = s.alert_active.get();
  if (!alert) return err(alert.error());
  return *alert;
}

void apply_video_opacity(AppState& state) {
  auto opacity = state.config.with([](config::Config& c) { return c.opacity; });
  if (!opacity) return log::error(opacity.error());
  auto forced = video_opacity_forced(state);
  if (!forced) return log::error(forced.error());
  if (!shell::has_window(VIDEO)) return;  // native video off or failed
  platform::set_window_alpha(VIDEO, video_alpha(*opacity, *forced));
}

void apply_video_opacity() { apply_video_opacity(app_state()); }

Status preview_opacity(AppState& state, std::uint8_t opacity) {
  auto forced = video_opacity_forced(state);
  if (!forced) return err(forced.error());
  // While opacity is forced the video stays at 1.0, yet the page still receives the previewed
  // number. A missing video window is no error.
  if (shell::has_window(VIDEO)) platform::set_window_alpha(VIDEO, video_alpha(opacity, *forced));
  if (Status s = shell::emit_to(WIDGET, "opacity-preview", std::to_string(opacity)); !s)
    return err(fmt::format("Не удалось передать предпросмотр: {}", s.error()));
  return {};
}

// A failed send is ignored so that the video window is still restored.
void revert_opacity_preview(AppState& state) {
  auto opacity = state.config.with([](config::Config& c) { return c.opacity; });
  if (!opacity) return log::error(opacity.error());
  (void)shell::emit_to(WIDGET, "opacity-preview", std::to_string(*opacity));
  apply_video_opacity(state);
}

void revert_opacity_preview() { revert_opacity_preview(app_state()); }

Status set_hovered(AppState& state, bool hovered) {
  // Stored first, because apply_video_opacity reads this flag back.
  if (Status s = state.widget_hovered.set(hovered); !s) return s;
  apply_video_opacity(state);
  return {};
}

void suppress_hover() { (void)shell::emit_to(WIDGET, "hover-suppress", "null"); }

void watch_mouse_over() {
  try {
    // Detached because the loop never ends, and destroying a joinable std::thread would terminate
    // the program.
    std::thread(mouse_over_loop).detach();
  } catch (const std::exception& e) {
    log::error(fmt::format("поток опроса курсора не поднялся: {}", e.what()));
  }
}

void poll_mouse_over(AppState& s) {
  if (!shell::native_window(WIDGET)) return;
  auto sample = platform::mouse_at(WIDGET);
  if (!sample) return;  // no native window behind the widget: MOUSE_AT stays as it was
  // Compares and replaces under one lock. The first sample has nothing to compare with and counts
  // as not moved.
  auto moved = MOUSE_AT.with([&](std::optional<PointerAt>& prev) {
    bool m = prev && (prev->x != sample->x || prev->y != sample->y);
    prev = PointerAt{sample->x, sample->y};
    return m;
  });
  if (!moved) return log::error(moved.error());
  auto was = s.widget_hovered.get();
  if (!was) return log::error(was.error());
  // A pointer resting where the widget appears does not start hover; a move over it does, and
  // hover then holds while the pointer rests, until over turns false.
  bool now = sample->over && (*moved || *was);
  // Only changes go further, so the page is not sent an event on every poll.
  if (now == *was) return;
  if (Status st = s.widget_hovered.set(now); !st) return log::error(st.error());
  apply_video_opacity(s);
  (void)shell::emit_to(WIDGET, "mouse-over", now ? "true" : "false");
}

}  // namespace tk
