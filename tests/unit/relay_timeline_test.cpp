// The HLS relay against cameras whose clock jumps or whose init changes mid-connection: ffmpeg
// clips sent as a live camera sends them, the playlist's durations, discontinuities and inits
// as the relay lists them, and ffmpeg following the playlist as a live HLS client.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "relay/relay.hpp"
#include "stream_source.hpp"

extern char** environ;

using namespace tk;
using namespace mp4test;
using namespace std::chrono_literals;

namespace {

// ---- clips -------------------------------------------------------------------------------

// Video only, 25 frames/s, a key frame and so a fragment every 10 frames: 0.4 s each.
struct Clip {
  Bytes init;
  std::vector<Bytes> fragments;  // each a moof and its mdat
  std::uint32_t timescale = 0;
};

std::uint32_t be32_at(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

Clip clip(std::string_view size, int frames) {
  Bytes file = ffmpeg_output(fmt::format(
      "-f lavfi -i testsrc2=s={}:r=25 -frames:v {} -c:v libx264 -preset veryfast -tune zerolatency "
      "-sc_threshold 0 -g 10 -pix_fmt yuv420p -movflags frag_keyframe+empty_moov+default_base_moof -f mp4",
      size, frames));
  Clip c;
  std::size_t at = 0;
  while (file.size() - at >= 8) {
    std::size_t n = be32_at(file, at);
    if (n < 8 || n > file.size() - at) break;
    std::string type(reinterpret_cast<const char*>(file.data()) + at + 4, 4);
    Bytes bytes(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (type == "ftyp" || type == "moov") put(c.init, bytes);
    if (type == "moof") c.fragments.push_back(bytes);
    if (type == "mdat" && !c.fragments.empty()) put(c.fragments.back(), bytes);
    at += n;
  }
  auto mdhd = std::search(c.init.begin(), c.init.end(), std::begin("mdhd"), std::end("mdhd") - 1);
  if (mdhd != c.init.end()) {
    auto p = static_cast<std::size_t>(mdhd - c.init.begin());
    c.timescale = be32_at(c.init, p + (c.init[p + 4] == 1 ? 24 : 16));
  }
  return c;
}

// The fragment's decode time, read or rewritten in its "tfdt" (ffmpeg writes version 1).
std::size_t tfdt_at(const Bytes& fragment) {
  auto p = std::search(fragment.begin(), fragment.end(), std::begin("tfdt"), std::end("tfdt") - 1);
  return static_cast<std::size_t>(p - fragment.begin());
}
std::uint64_t decode_time(const Bytes& fragment) {
  auto p = tfdt_at(fragment);
  return (std::uint64_t{be32_at(fragment, p + 8)} << 32) | be32_at(fragment, p + 12);
}
Bytes retimed(Bytes fragment, std::uint64_t t) {
  auto p = tfdt_at(fragment);
  for (int i = 0; i < 8; ++i) fragment[p + 8 + i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
  return fragment;
}

constexpr std::size_t kFirstPart = 6;   // fragments before the change
constexpr std::uint64_t kChangeSeq = 6;  // so the segment where it shows
constexpr std::size_t kLastListed = 14;  // of 16 fragments; the last one waits for a next forever

// 16 fragments of one clip: the first six with their decode times mapped by `first`, the
// rest by `second`.
Bytes jumping(const std::function<std::uint64_t(std::uint64_t, const Clip&)>& first,
              const std::function<std::uint64_t(std::uint64_t, const Clip&)>& second) {
  Clip c = clip("320x180", 160);
  if (c.fragments.size() != 16 || c.timescale == 0) return {};
  Bytes out = c.init;
  for (std::size_t i = 0; i < c.fragments.size(); ++i) {
    auto& f = c.fragments[i];
    put(out, retimed(f, (i < kFirstPart ? first : second)(decode_time(f), c)));
  }
  return out;
}

std::uint64_t same(std::uint64_t t, const Clip&) { return t; }

// 640×360 for six fragments, then the init and ten fragments of a 320×180 stream.
Bytes new_init() {
  Clip big = clip("640x360", 60), small = clip("320x180", 100);
  if (big.fragments.size() != 6 || small.fragments.size() != 10) return {};
  Bytes out = big.init;
  for (const auto& f : big.fragments) put(out, f);
  put(out, small.init);
  for (const auto& f : small.fragments) put(out, f);
  return out;
}

struct Case {
  const char* name;
  std::function<Bytes()> stream;
  bool new_init = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case> kCases = {
    {"ClockJumpsAnHourForward",
     [] { return jumping(same, [](std::uint64_t t, const Clip& c) { return t + 3600ull * c.timescale; }); }},
    {"ClockJumpsAMinuteBack",
     [] { return jumping([](std::uint64_t t, const Clip& c) { return t + 60ull * c.timescale; }, same); }},
    {"DecodeTimesWrapAt32Bits",
     [] {
       // The change falls where 32-bit decode times wrap to 0.
       auto wrap = [](std::uint64_t t, const Clip& c) {
         return (t + (std::uint64_t{1} << 32) - kFirstPart * 10 * c.timescale / 25) & 0xFFFFFFFFu;
       };
       return jumping(wrap, wrap);
     }},
    {"TimestampsRestart",
     [] { return jumping(same, [](std::uint64_t t, const Clip& c) { return t - kFirstPart * 10 * c.timescale / 25; }); }},
    {"NewInitMidConnection", new_init, true},
};

// ---- what the relay lists ----------------------------------------------------------------

struct Listing {
  std::string duration;
  bool discontinuity = false;
  std::string map;  // the init in force where it is listed
  bool operator==(const Listing&) const = default;
};

// Reads the relay's playlist every 10 ms and keeps what it listed for each segment.
class Recorder {
 public:
  explicit Recorder(std::shared_ptr<relay::Relay> relay) : relay_(std::move(relay)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto s = relay_->state().get();
        if (s) {
          if (auto text = s->playlist()) take(*text);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Recorder() {
    stop_ = true;
    thread_.join();
  }
  std::map<std::uint64_t, Listing> seen() {
    std::lock_guard lk(m_);
    return seen_;
  }
  std::vector<std::string> faults() {
    std::lock_guard lk(m_);
    return faults_;
  }

 private:
  void take(const std::string& text) {
    static const std::regex target(R"(#EXT-X-TARGETDURATION:(\d+))"), map(R"re(#EXT-X-MAP:URI="([^"]+)")re"),
        inf(R"(#EXTINF:([0-9.]+),)"), uri(R"(seg/(\d+)\.m4s)");
    std::istringstream in(text);
    std::lock_guard lk(m_);
    Listing next;
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_match(line, m, target) && m[1] != "1") faults_.push_back(line);
      if (line == "#EXT-X-DISCONTINUITY") next.discontinuity = true;
      if (std::regex_match(line, m, map)) next.map = m[1];
      if (std::regex_match(line, m, inf)) next.duration = m[1];
      if (!std::regex_match(line, m, uri)) continue;
      auto seq = std::stoull(m[1]);
      auto [it, fresh] = seen_.emplace(seq, next);
      if (!fresh && !(it->second == next)) faults_.push_back(fmt::format("segment {} listed two ways", seq));
      next.duration.clear();
      next.discontinuity = false;
    }
  }

  std::shared_ptr<relay::Relay> relay_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<std::uint64_t, Listing> seen_;
  std::vector<std::string> faults_;
};

// ---- ffmpeg as a live HLS client ---------------------------------------------------------

// Decodes the playlist with one decoding thread (no frames held back) and notes each frame's
// picture size and every error line.
class HlsClient {
 public:
  explicit HlsClient(const std::string& url) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    const char* argv[] = {"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "level+info", "-threads", "1",
                          "-i", url.c_str(), "-vf", "showinfo", "-f", "null", "-", nullptr};
    if (posix_spawnp(&pid_, "ffmpeg", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  ~HlsClient() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::vector<std::string> sizes() {
    std::lock_guard lk(m_);
    return sizes_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lk(m_);
    return errors_;
  }
  // The URLs it opened, in order.
  std::vector<std::string> opened() {
    std::lock_guard lk(m_);
    return opened_;
  }

 private:
  void read_lines() {
    static const std::regex frame(R"(\] \[info\] n: *\d+ .* s:(\d+x\d+) )");
    std::string line;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n' && buf[i] != '\r') {
          line += buf[i];
          continue;
        }
        std::smatch m;
        std::lock_guard lk(m_);
        if (std::regex_search(line, m, frame)) sizes_.push_back(m[1]);
        if (line.find("[error]") != std::string::npos || line.find("[fatal]") != std::string::npos)
          errors_.push_back(line);
        if (auto at = line.find("Opening '"); at != std::string::npos) opened_.push_back(line.substr(at));
        line.clear();
      }
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::vector<std::string> sizes_;
  std::vector<std::string> errors_;
  std::vector<std::string> opened_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class RelayTimeline : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(RelayTimeline, ListsTheSamplesDurationsAndAClientFollowsTheChange) {
  const Case& c = GetParam();
  Bytes stream = c.stream();
  ASSERT_FALSE(stream.empty()) << "ffmpeg did not make the clips";
  // The source holds after four fragments (three segments listed: ffmpeg's client starts three
  // from the end, at the first) until the client plays, however long ffmpeg takes to start on
  // a busy machine; the relay waits for data longer than that.
  StreamSource src({.body = stream, .pace = 400ms, .hold_after = 4});
  AppState app(config::Config{});
  auto started = relay::Relay::start(relay::Timings{120s, 120s, 200ms});
  ASSERT_TRUE(started.ok()) << started.error();
  app.relay_slot.value = *started;
  auto url = relay::start_relay(app, source_server(src), 1, "sub");
  ASSERT_TRUE(url.ok()) << url.error();
  Recorder recorder(app.relay_slot.value);
  HlsClient client(*url);
  ASSERT_TRUE(eventually([&] { return !client.sizes().empty(); }, 60s)) << joined(client.errors());
  src.release();
  ASSERT_TRUE(eventually([&] { return recorder.seen().contains(kLastListed); }, 60s));
  // 150 frames are listed: 60 before the change, 90 after it. After a jump back ffmpeg's
  // client drops the segment that follows it (its MP4 reader files those samples before the
  // ones it has read), so a segment may be missing there.
  EXPECT_TRUE(eventually([&] { return client.sizes().size() >= 140; }, 60s)) << client.sizes().size() << " frames, opened:\n" << joined(client.opened());

  // Every segment is its own ten frames of 1/25 s, whatever the decode times do; the change
  // is one discontinuity, and after a new init the segments name it.
  EXPECT_EQ(joined(recorder.faults()), "");
  auto seen = recorder.seen();
  for (std::uint64_t seq = 0; seq <= kLastListed; ++seq) {
    SCOPED_TRACE(seq);
    ASSERT_TRUE(seen.contains(seq));
    const Listing& l = seen[seq];
    EXPECT_EQ(l.duration, "0.400");
    EXPECT_EQ(l.discontinuity, seq == kChangeSeq);
    EXPECT_EQ(l.map, c.new_init && seq >= kChangeSeq ? "init-1.mp4" : "init-0.mp4");
  }

  // The client decoded through the change, each picture at its stream's size.
  auto sizes = client.sizes();
  ASSERT_GE(sizes.size(), 140u);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i], c.new_init && i < 60 ? "640x360" : "320x180") << "frame " << i;
  }
  EXPECT_EQ(joined(client.errors()), "");
}

INSTANTIATE_TEST_SUITE_P(Streams, RelayTimeline, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
