// CPU of native playback at widget size against libmpv decoding alone, and against libmpv
// drawing into a 480×270 window of its own (only with a display), side by side on the same
// 1080p25 H.264 and H.265 clips; plus the time from the load to the first frame, and how long
// a warmed standby takes to give a frame at widget size once it becomes the active player.
//
// Usage: bench-video_cpu [seconds]   (default 10 s of playback per run)
// Each run is a child process; its CPU is the child's user + system time from wait4.
//   native       player::Player (the program's options), every new frame drawn at 480×270
//   switch       a standby warmed at 64×64 made active: time to its first frame at 480×270
//   decode-only  libmpv with vo=null and no audio: what `mpv --vo=null --no-audio` does
//   window       libmpv's own X11 window at 480×270 (vo=x11, software scaling), with DISPLAY
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <mpv/client.h>

#include "player/player.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  double first_frame_ms = -1;  // load → first frame drawn (native) or playback restart
  double switch_ms = -1;       // native only: warmed standby → first frame at widget size
  int frames = 0;
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Waits for libmpv's wake-ups like the program's wake thread does.
struct Waker {
  std::mutex m;
  std::condition_variable cv;
  unsigned wakes = 0;
  std::function<void()> closure() {
    return [this] {
      std::lock_guard lk(m);
      ++wakes;
      cv.notify_all();
    };
  }
  void wait(unsigned& seen) {
    std::unique_lock lk(m);
    cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return wakes != seen; });
    seen = wakes;
  }
};

bool restarted(const std::vector<tk::player::PlayerEvent>& events) {
  for (auto& e : events)
    if (std::holds_alternative<tk::player::PlayerEvent::PlaybackRestart>(e.v)) return true;
  return false;
}

// The program's way: every new frame drawn at 480×270 on a wake-up, as the pass does.
Outcome run_native(const std::string& file, double seconds) {
  using tk::player::Player;
  Outcome out;
  Waker waker;
  auto active = Player::create(waker.closure());
  if (!active) return out;
  std::vector<std::uint32_t> buffer(480 * 270);
  auto loaded = Clock::now();
  (void)active->load(file);
  bool playing = false;
  std::optional<Clock::time_point> first;
  unsigned seen = 0;
  while (!first || ms_since(*first) < seconds * 1000) {
    waker.wait(seen);
    playing |= restarted(active->poll_events());
    if (!playing) continue;
    auto drawn = active->render(480, 270, buffer);
    if (drawn && *drawn) {
      ++out.frames;
      if (!first) {
        first = Clock::now();
        out.first_frame_ms = ms_since(loaded);
      }
    }
  }
  return out;
}

// A standby warmed the program's way (its frames taken at 64×64 while the active plays),
// then made the active player: the time until it gives a frame at widget size.
Outcome run_switch(const std::string& file) {
  using tk::player::Player;
  Outcome out;
  Waker waker;
  auto active = Player::create(waker.closure());
  auto standby = Player::create(waker.closure());
  if (!active || !standby) return out;
  std::vector<std::uint32_t> buffer(480 * 270);
  std::array<std::uint32_t, 64 * 64> scratch{};
  (void)active->load(file);
  (void)standby->load(file);
  bool playing = false, warm = false;
  auto started = Clock::now();
  unsigned seen = 0;
  // Both play for a while, the standby unseen.
  while (ms_since(started) < 2000) {
    waker.wait(seen);
    playing |= restarted(active->poll_events());
    warm |= restarted(standby->poll_events());
    if (playing) (void)active->render(480, 270, buffer);
    if (warm) (void)standby->render(64, 64, scratch);
  }
  if (!warm) return out;
  (void)active->stop();
  auto switched = Clock::now();
  while (ms_since(switched) < 1000) {
    auto drawn = standby->render(480, 270, buffer);
    if (drawn && *drawn) {
      out.switch_ms = ms_since(switched);
      out.frames = 1;
      break;
    }
    waker.wait(seen);
    (void)standby->poll_events();
  }
  return out;
}

// A plain libmpv instance: vo=null (decode only) or its own X11 window.
Outcome run_mpv(const std::string& file, double seconds, bool window) {
  Outcome out;
  mpv_handle* h = mpv_create();
  if (!h) return out;
  mpv_set_option_string(h, "vo", window ? "x11" : "null");
  mpv_set_option_string(h, "audio", "no");
  mpv_set_option_string(h, "terminal", "no");
  mpv_set_option_string(h, "idle", "yes");
  if (window) {
    mpv_set_option_string(h, "geometry", "480x270");
    mpv_set_option_string(h, "force-window", "yes");
  }
  if (mpv_initialize(h) < 0) return out;
  auto loaded = Clock::now();
  const char* cmd[] = {"loadfile", file.c_str(), nullptr};
  mpv_command(h, cmd);
  std::optional<Clock::time_point> first;
  while (!first || ms_since(*first) < seconds * 1000) {
    mpv_event* e = mpv_wait_event(h, 0.1);
    if (e->event_id == MPV_EVENT_PLAYBACK_RESTART && !first) {
      first = Clock::now();
      out.first_frame_ms = ms_since(loaded);
    }
    if (e->event_id == MPV_EVENT_END_FILE) break;
  }
  mpv_terminate_destroy(h);
  return out;
}

struct Measured {
  Outcome outcome;
  double cpu_s = -1;
};

// Runs one mode in a child process and reads its outcome back through a pipe.
template <typename F>
Measured measure(F run) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Outcome o = run();
    (void)!write(fds[1], &o, sizeof o);
    _exit(0);
  }
  close(fds[1]);
  Measured m;
  if (read(fds[0], &m.outcome, sizeof m.outcome) != static_cast<ssize_t>(sizeof m.outcome)) m.outcome = {};
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  m.cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (seconds <= 0) seconds = 10.0;
  char tmpl[] = "/tmp/tk-bench-video-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  struct Clip {
    const char* name;
    const char* codec;
  } clips[] = {{"H.264", "-c:v libx264 -preset veryfast"}, {"H.265", "-c:v libx265 -preset veryfast -x265-params log-level=error"}};
  bool display = std::getenv("DISPLAY") != nullptr;

  fmt::print("{} s of 1080p25 playback per run, widget 480×270\n\n", seconds);
  fmt::print("{:<6} {:<12} {:>8} {:>14} {:>12} {:>10}\n", "codec", "mode", "CPU s", "first frame ms", "switch ms", "frames");
  for (const auto& clip : clips) {
    std::string file = (dir / fmt::format("{}.mp4", clip.name)).string();
    auto cmd = fmt::format(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d={} {} -pix_fmt yuv420p -g 25 '{}'",
        seconds * 2 + 5, clip.codec, file);
    if (std::system(cmd.c_str()) != 0) {
      fmt::print(stderr, "ffmpeg failed: {}\n", cmd);
      return 1;
    }
    auto row = [&](const char* mode, const Measured& m) {
      fmt::print("{:<6} {:<12} {:>8.2f} {:>14.0f} {:>12} {:>10}\n", clip.name, mode, m.cpu_s, m.outcome.first_frame_ms,
                 m.outcome.switch_ms < 0 ? std::string("-") : fmt::format("{:.1f}", m.outcome.switch_ms),
                 m.outcome.frames ? fmt::format("{}", m.outcome.frames) : std::string("-"));
    };
    row("native", measure([&] { return run_native(file, seconds); }));
    row("switch", measure([&] { return run_switch(file); }));
    row("decode-only", measure([&] { return run_mpv(file, seconds, false); }));
    if (display) row("window", measure([&] { return run_mpv(file, seconds, true); }));
  }
  fs::remove_all(dir);
  return 0;
}
