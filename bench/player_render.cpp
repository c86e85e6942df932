// Cost of one render call at widget size (480×270) from a 1080p25 H.264 source.
// Usage: bench-player_render [source]   (default: a 10 s clip made with ffmpeg)
// Frames alternate between a 64-byte aligned buffer and a plain heap buffer, since libmpv
// takes a slower path for unaligned targets.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "player/player.hpp"

using namespace tk::player;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the times by value, so sorting leaves the caller's order alone.
void report(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    fmt::print("{}: no frames\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  // Picks an actual sample without interpolation: with 250 frames, p95 is index 237 and the median
  // index 125. The min keeps q = 1 inside the vector.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
  fmt::print("{}: {} frames, mean {:.3f} ms, median {:.3f} ms, p95 {:.3f} ms, max {:.3f} ms\n",
             what, ms.size(), sum / ms.size(), at(0.5), at(0.95), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string source;
  fs::path dir;
  if (argc > 1) {
    source = argv[1];
  } else {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/tk-bench-render-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
    source = (dir / "1080p.mp4").string();
    auto cmd = fmt::format(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=10 "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 '{}'",
        source);
    if (std::system(cmd.c_str()) != 0) {
      fmt::print(stderr, "ffmpeg failed\n");
      return 1;
    }
  }

  std::mutex m;
  std::condition_variable cv;
  // A counter compared with seen, so a wake-up that arrives while the loop is rendering is still
  // noticed at the next wait.
  unsigned wakes = 0;
  auto player = Player::create([&] {
    std::lock_guard lk(m);
    ++wakes;
    cv.notify_all();
  });
  if (!player.ok()) {
    fmt::print(stderr, "{}\n", player.error());
    return 1;
  }
  if (auto s = player->load(source); !s) {
    fmt::print(stderr, "{}\n", s.error());
    return 1;
  }

  constexpr uint32_t w = 480, h = 270;
  // 129600 pixels of 4 bytes are 518400 bytes, a multiple of 64 as aligned_alloc expects; a new
  // size should keep that.
  constexpr size_t words = size_t(w) * h;
  std::unique_ptr<uint32_t, decltype(&std::free)> aligned(
      static_cast<uint32_t*>(std::aligned_alloc(64, words * 4)), &std::free);
  // The extra word lets the span that starts one word in still hold a full picture.
  std::vector<uint32_t> plain(words + 1);
  // One word past the allocation start: 4-byte aligned, never 64.
  std::span<uint32_t> unaligned(plain.data() + 1, words);
  std::span<uint32_t> aligned_span(aligned.get(), words);

  std::vector<double> drawn_aligned, drawn_unaligned, idle;
  bool ended = false;
  // Bounds the run for a source that never reports its end.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  unsigned seen = 0;
  while (!ended && Clock::now() < deadline) {
    {
      std::unique_lock lk(m);
      // The timeout lets the loop check the deadline even when no wake-up comes.
      cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return wakes != seen; });
      seen = wakes;
    }
    for (auto& e : player->poll_events()) {
      if (auto* f = std::get_if<PlayerEvent::EndFile>(&e.v)) {
        ended = true;
        if (f->reason.kind == EndReason::Error) fmt::print(stderr, "error: {}\n", f->reason.error);
      }
    }
    // Only drawn frames count towards the parity, so calls without a new frame do not disturb the
    // alternation: after 3 drawn frames the unaligned buffer stays next until one is drawn into
    // it.
    bool even = (drawn_aligned.size() + drawn_unaligned.size()) % 2 == 0;
    auto t0 = Clock::now();
    auto r = player->render(w, h, even ? aligned_span : unaligned);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r.ok()) {
      fmt::print(stderr, "{}\n", r.error());
      return 1;
    }
    // A false value means no new frame was drawn; such quick calls are kept apart so they don't
    // pull down the drawing times.
    if (!*r) {
      idle.push_back(ms);
    } else {
      (even ? drawn_aligned : drawn_unaligned).push_back(ms);
    }
  }

  fmt::print("render {}x{} from {}\n", w, h, argc > 1 ? source : "1080p25 H.264 (testsrc2)");
  report("frame drawn, 64-byte aligned buffer", drawn_aligned);
  report("frame drawn, 4-byte aligned buffer", drawn_unaligned);
  report("no new frame", idle);
  // dir is set only when the clip was made here, so a source given on the command line is left in
  // place.
  if (!dir.empty()) fs::remove_all(dir);
  return 0;
}
