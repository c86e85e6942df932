// One run of the maximized picture, for bench/maximized.py (which starts the X session, makes
// the clips, times the processes and prints the table).
//
// Usage: bench-maximized_video MODE FILE SECONDS
//   program  the program's way: player::Player with its options drawing every new frame at the
//            window's size into the presenter (video::SurfaceCell) of a borderless GTK window
//            covering the screen, one pass per burst of wake-ups, on the GTK main thread
//   window   libmpv's own window, full screen (vo=x11, fs: what `mpv --fs --vo=x11` opens)
//   decode   libmpv decoding alone (vo=null)
// Prints one line: "frames=N painted=N drops=N first_ms=N seconds=N", counted over the
// SECONDS after the first frame.
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <mpv/client.h>

#include "player/player.hpp"
#include "video/presenter.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Counts {
  long frames = 0;   // new frames drawn (program) or shown by libmpv (window)
  long painted = 0;  // repaints of the window through GTK (program only)
  long drops = -1;   // frames libmpv itself dropped
  double first_ms = -1;
  double seconds = 0;
};

void print(const Counts& c) {
  fmt::print("frames={} painted={} drops={} first_ms={:.0f} seconds={:.2f}\n", c.frames, c.painted, c.drops,
             c.first_ms, c.seconds);
}

struct Program {
  std::optional<tk::player::Player> player;
  std::unique_ptr<tk::video::SurfaceCell> cell;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  std::atomic<bool> scheduled{false};
  bool playing = false;
  Clock::time_point loaded;
  std::optional<Clock::time_point> first;
  double seconds = 0;
  Counts counts;
  long painted_at_first = 0;
};

gboolean pass(gpointer data) {
  auto* p = static_cast<Program*>(data);
  p->scheduled = false;
  for (auto& e : p->player->poll_events())
    if (std::holds_alternative<tk::player::PlayerEvent::PlaybackRestart>(e.v)) p->playing = true;
  int scale = gtk_widget_get_scale_factor(p->area);
  auto w = static_cast<std::uint32_t>(gtk_widget_get_allocated_width(p->area) * scale);
  auto h = static_cast<std::uint32_t>(gtk_widget_get_allocated_height(p->area) * scale);
  if (!p->playing || w < 2 || h < 2) return G_SOURCE_REMOVE;
  auto buffer = p->cell->buffer(w, h, scale);
  if (!buffer) return G_SOURCE_REMOVE;
  auto drawn = p->player->render(w, h, *buffer);
  if (drawn.ok() && *drawn) {
    (void)p->cell->present();
    if (!p->first) {
      p->first = Clock::now();
      p->counts.first_ms = ms_since(p->loaded);
      p->painted_at_first = p->counts.painted;
    } else {
      ++p->counts.frames;
    }
    if (ms_since(*p->first) >= p->seconds * 1000) {
      p->counts.seconds = ms_since(*p->first) / 1000;
      p->counts.painted -= p->painted_at_first;
      gtk_main_quit();
    }
  }
  return G_SOURCE_REMOVE;
}

gboolean count_paint(GtkWidget*, cairo_t*, gpointer data) {
  ++static_cast<Program*>(data)->counts.painted;
  return FALSE;
}

int run_program(const std::string& file, double seconds) {
  gtk_init(nullptr, nullptr);
  std::setlocale(LC_NUMERIC, "C");  // libmpv refuses any other
  static Program p;
  p.seconds = seconds;
  p.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(p.window), FALSE);
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  p.area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(p.window), p.area);
  gtk_window_set_default_size(GTK_WINDOW(p.window), screen.width, screen.height);
  gtk_window_move(GTK_WINDOW(p.window), screen.x, screen.y);
  auto cell = tk::video::SurfaceCell::create(p.area);
  if (!cell) return 1;
  p.cell = std::move(cell.value());
  // The window's own draw runs before its children's: one count per repaint through GTK.
  g_signal_connect(p.window, "draw", G_CALLBACK(count_paint), &p);
  gtk_widget_show_all(p.window);
  auto player = tk::player::Player::create([] {
    if (!p.scheduled.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, pass, &p, nullptr);
  });
  if (!player) return 1;
  p.player.emplace(std::move(player.value()));
  p.loaded = Clock::now();
  (void)p.player->load(file);
  gtk_main();
  print(p.counts);
  std::fflush(stdout);
  _exit(0);  // the players' teardown is not measured
}

long int_property(mpv_handle* h, const char* name) {
  int64_t v = -1;
  return mpv_get_property(h, name, MPV_FORMAT_INT64, &v) >= 0 ? static_cast<long>(v) : -1;
}

int run_mpv(const std::string& file, double seconds, bool window) {
  mpv_handle* h = mpv_create();
  if (!h) return 1;
  mpv_set_option_string(h, "vo", window ? "x11" : "null");
  mpv_set_option_string(h, "audio", "no");
  mpv_set_option_string(h, "terminal", "no");
  if (window) mpv_set_option_string(h, "fs", "yes");
  if (mpv_initialize(h) < 0) return 1;
  Counts c;
  auto loaded = Clock::now();
  const char* cmd[] = {"loadfile", file.c_str(), nullptr};
  mpv_command(h, cmd);
  std::optional<Clock::time_point> first;
  long frame_at_first = 0, drops_at_first = 0;
  auto dropped = [&] { return std::max(0L, int_property(h, "frame-drop-count")) +
                              std::max(0L, int_property(h, "decoder-frame-drop-count")); };
  while (!first || ms_since(*first) < seconds * 1000) {
    mpv_event* e = mpv_wait_event(h, 0.1);
    if (e->event_id == MPV_EVENT_PLAYBACK_RESTART && !first) {
      first = Clock::now();
      c.first_ms = ms_since(loaded);
      frame_at_first = int_property(h, "estimated-frame-number");
      drops_at_first = dropped();
    }
    if (e->event_id == MPV_EVENT_END_FILE) break;
  }
  c.seconds = first ? ms_since(*first) / 1000 : 0;
  c.drops = dropped() - drops_at_first;
  c.frames = int_property(h, "estimated-frame-number") - frame_at_first - c.drops;
  print(c);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "usage: {} program|window|decode FILE SECONDS\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  double seconds = std::atof(argv[3]);
  if (mode == "program") return run_program(argv[2], seconds);
  if (mode == "window") return run_mpv(argv[2], seconds, true);
  if (mode == "decode") return run_mpv(argv[2], seconds, false);
  return 2;
}
