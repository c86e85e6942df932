/*
 * Checks the player in two layers. Functions that choose options, command arguments and wanted
 * events are called directly with plain values; after that a real libmpv plays short clips that
 * ffmpeg makes once for the suite. The live tests go through Harness: libmpv's wake-ups bump a
 * counter under a lock, and until() drains events into a growing list on the test's thread and
 * rechecks a condition. Tests therefore load first, wait with until(), and only then look at the
 * collected events or at the drawn pixels.
 */
#include "player/player.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace tk::player;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- decisions without libmpv ----

TEST(PlayerOptions, SetInOrderSkippingOnlyTheOptionalOnesWhenMissing) {
  // Records each option before answering, so the two that are answered with -5 (option not found)
  // still count towards the 22. Success here shows that the run went on past both.
  std::vector<std::string> seen;
  auto status = apply_options([&](const char* n, const char* v) {
    seen.push_back(fmt::format("{}={}", n, v));
    return std::string_view(n) == "osc" || std::string_view(n) == "load-select" ? -5 : 0;
  });
  ASSERT_TRUE(status);
  ASSERT_EQ(seen.size(), 22u);
  EXPECT_EQ(seen.front(), "vo=libmpv");
  EXPECT_EQ(seen[1], "hwdec=auto-copy");
  EXPECT_EQ(seen[2], "profile=low-latency,sw-fast");
  EXPECT_EQ(seen[3], "mute=yes");
  EXPECT_EQ(seen[18], "load-select=no");
  EXPECT_EQ(seen[19], "demuxer-max-back-bytes=0");
  EXPECT_EQ(seen[20], "tls-verify=yes");
  // After the profile, which would time the picture by the sound.
  EXPECT_EQ(seen.back(), "video-sync=desync");

  struct Case {
    const char* option;
    int status;
    const char* text;
  };
  // The same -5 that is forgiven for osc is an error for hwdec and vo, and osc itself is forgiven
  // only that status: -7 stops the run. The message names the option and carries libmpv's text for
  // the status.
  for (const Case& c : {Case{"hwdec", -5, "mpv: опция hwdec: option not found"},
                        Case{"vo", -5, "mpv: опция vo: option not found"},
                        Case{"osc", -7, "mpv: опция osc: error setting option"}}) {
    int calls = 0;
    auto s = apply_options([&](const char* n, const char*) {
      ++calls;
      return std::string_view(n) == c.option ? c.status : 0;
    });
    ASSERT_FALSE(s) << c.option;
    EXPECT_EQ(s.error(), c.text);
    EXPECT_LT(calls, 20) << "options after the failing one are not set";
  }
}

TEST(PlayerLoad, OnlyLowerCaseRtspGetsTheDemuxerTimeout) {
  // The options string is last in the command. With the flag true, "-1" fills an index place
  // before it; with false the options directly follow "replace". A URL that needs no options gets
  // neither, whatever the flag.
  const std::string t = "demuxer-lavf-o=timeout=10000000";
  using V = std::vector<std::string>;
  EXPECT_EQ(load_args("rtsp://u:p@h:554/cameras/1/streaming/main", true),
            (V{"loadfile", "rtsp://u:p@h:554/cameras/1/streaming/main", "replace", "-1", t}));
  EXPECT_EQ(load_args("rtsp://h/x", false), (V{"loadfile", "rtsp://h/x", "replace", t}));
  for (const char* url : {"RTSP://h/x", "Rtsp://h/x", "http://h/x.mp4", "https://h/x.mp4", "rtsp:/"})
    EXPECT_EQ(load_args(url, true), (V{"loadfile", url, "replace"})) << url;
}

TEST(PlayerLoad, AnHttpsStreamCarriesItsTrustStoreQuotedWhole) {
  using V = std::vector<std::string>;
  const std::string url = "https://h:8443/cameras/1/streaming/sub.mp4?authorization=Basic%20YTpi";
  // The number between percent signs is the byte length of the value, which lets the comma in the
  // path stand without ending the option: "/run/a,b/ca.pem" is 15 bytes, "/c.pem" is 6.
  EXPECT_EQ(load_args(url, true, "/run/a,b/ca.pem"),
            (V{"loadfile", url, "replace", "-1", "tls-verify=yes,tls-ca-file=%15%/run/a,b/ca.pem"}));
  EXPECT_EQ(load_args(url, false, "/c.pem"), (V{"loadfile", url, "replace", "tls-verify=yes,tls-ca-file=%6%/c.pem"}));
}

TEST(PlayerEvents, EntryFilter) {
  // The id counts only for the Entry kind. Any accepts 6 although it holds 0, and accepts a start
  // whose entry is unknown, while Entry refuses an unknown one.
  const Expected none{}, entry{Expected::Entry, 7}, any{Expected::Any, 0};
  EXPECT_FALSE(end_file_wanted(none, 7));
  EXPECT_TRUE(end_file_wanted(entry, 7));
  EXPECT_FALSE(end_file_wanted(entry, 6));  // the replaced stream's end
  EXPECT_TRUE(end_file_wanted(any, 6));

  EXPECT_FALSE(started_file_wanted(none, 7));
  EXPECT_TRUE(started_file_wanted(entry, 7));
  EXPECT_FALSE(started_file_wanted(entry, 6));  // restart of the old stream before the new start
  EXPECT_FALSE(started_file_wanted(entry, std::nullopt));
  EXPECT_TRUE(started_file_wanted(any, std::nullopt));
}

TEST(PlayerErrors, StatusAndArguments) {
  // libmpv reports errors as negative numbers, so a positive status such as 3 is a success too.
  EXPECT_TRUE(check(0, "x"));
  EXPECT_TRUE(check(3, "x"));
  auto s = check(-13, "команда loadfile");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "mpv: команда loadfile: loading failed");

  // The explicit length 5 keeps the bytes after the zero; built from the literal alone, the string
  // would end at "a". The zero is refused because a C string would be cut there, and the message
  // shows it escaped.
  auto bad = c_args({"loadfile", std::string("a\0b\"\n", 5)});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "mpv: аргумент команды содержит нулевой байт: \"a\\0b\\\"\\n\"");

  auto good = c_args({"stop", "x"});
  ASSERT_TRUE(good.ok());
  // Two arguments give three pointers, since libmpv finds the end of a command by its closing
  // null.
  auto p = arg_pointers(*good);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_STREQ(p[0], "stop");
  EXPECT_STREQ(p[1], "x");
  EXPECT_EQ(p[2], nullptr);
}

// ---- against the real libmpv ----

namespace {

fs::path g_dir;

void make_clip(const char* colour, const fs::path& out) {
  auto cmd = fmt::format(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c={}:s=160x90:r=25:d=1.5 "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 '{}'",
      colour, out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

int closed_port() {
  // Port 0 in the zeroed address makes the kernel pick a free port, which getsockname then reads
  // back. The socket never listens and is closed at once, so a connection to that port is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Member order matters: the mutex, condition variable and counter come before the player because
// its callback uses them. They exist before create() runs and are destroyed after the player is
// gone.
struct Harness {
  std::mutex m;
  std::condition_variable cv;
  int wakes = 0;
  Player player;
  std::vector<PlayerEvent> events;

  Harness() : player(make(this)) {}

  static Player make(Harness* h) {
    auto r = Player::create([h] {
      std::lock_guard lk(h->m);
      ++h->wakes;
      h->cv.notify_all();
    });
    // Throws because gtest's ASSERT macros need a function returning void, and the harness is of
    // no use without a player.
    if (!r.ok()) throw std::runtime_error(r.error());
    return std::move(r).value();
  }

  // Drains events on every wake-up until done() holds; false after the limit.
  template <typename F>
  bool until(F done, std::chrono::seconds limit = 20s) {
    // One deadline for the whole call; wake-ups that do not satisfy done() do not extend it.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int seen;
      {
        std::lock_guard lk(m);
        // The counter is read before polling, so a wake-up that arrives during the poll is not
        // lost: with seen at 4 and wakes now 5, the wait below returns at once. The lock is
        // dropped before polling so that the callback can take it.
        seen = wakes;
      }
      for (auto& e : player.poll_events()) events.push_back(std::move(e));
      if (done()) return true;
      std::unique_lock lk(m);
      if (!cv.wait_until(lk, end, [&] { return wakes != seen; })) return false;
    }
  }

  template <typename T>
  int count() const {
    int n = 0;
    for (auto& e : events) n += std::holds_alternative<T>(e.v);
    return n;
  }
  // Gives the first end collected, or null. The pointer reaches into events, so it holds only
  // until the list is cleared or grows in a later until().
  const EndReason* end() const {
    for (auto& e : events)
      if (auto* f = std::get_if<PlayerEvent::EndFile>(&e.v)) return &f->reason;
    return nullptr;
  }
};

// Colour of the centre pixel of the first frame drawn at 160×90, as 0x00RRGGBB.
uint32_t first_frame_centre(Harness& h) {
  // Starts zeroed: if no frame comes in time the result is 0, which is neither reddish nor
  // blueish, so the caller's colour check fails too.
  std::vector<uint32_t> buf(160 * 90);
  bool drawn = false;
  EXPECT_TRUE(h.until([&] {
    auto r = h.player.render(160, 90, buf);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    drawn = r.ok() && *r;
    return drawn;
  }));
  // Row 45, column 80 is index 7280. The mask drops the top byte, which is not part of the colour.
  return buf[45 * 160 + 80] & 0x00ffffff;
}

// Uses wide limits instead of exact values because lossy coding and the YUV round trip shift
// colours slightly.
bool reddish(uint32_t px) { return (px >> 16 & 0xff) > 200 && (px >> 8 & 0xff) < 60 && (px & 0xff) < 60; }
bool blueish(uint32_t px) { return (px & 0xff) > 200 && (px >> 16 & 0xff) < 60 && (px >> 8 & 0xff) < 60; }

class PlayerLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/tk-player-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_dir = tmpl;
    make_clip("red", g_dir / "red.mp4");
    make_clip("blue", g_dir / "blue.mp4");
  }
  static void TearDownTestSuite() { fs::remove_all(g_dir); }
};

}  // namespace

TEST_F(PlayerLive, IdlePlayerDrawsNothingAndRefusesAShortBuffer) {
  Harness h;
  EXPECT_EQ(h.player.expected_entry().kind, Expected::None);
  EXPECT_FALSE(h.player.started_entry());
  std::vector<uint32_t> buf(16 * 16, 0xdeadbeef);
  auto r = h.player.render(16, 16, buf);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  for (uint32_t w : buf) ASSERT_EQ(w, 0xdeadbeefu);
  // 16 × 17 needs 272 pixels and the buffer has 256.
  EXPECT_THROW((void)h.player.render(16, 17, buf), std::logic_error);
  // 65536 × 65536 wraps to 0 in 32 bits; the check must not.
  EXPECT_THROW((void)h.player.render(65536, 65536, buf), std::logic_error);
  EXPECT_TRUE(h.player.set_muted(false));
}

TEST_F(PlayerLive, PlaysAFileDrawsItsFrameAndEndsWithEof) {
  Harness h;
  ASSERT_TRUE(h.player.load((g_dir / "red.mp4").string()));
  ASSERT_EQ(h.player.expected_entry().kind, Expected::Entry);
  EXPECT_TRUE(reddish(first_frame_centre(h)));
  ASSERT_TRUE(h.until([&] { return h.end() != nullptr; }));
  EXPECT_EQ(h.end()->kind, EndReason::Eof);
  EXPECT_EQ(h.count<PlayerEvent::FileLoaded>(), 1);
  EXPECT_EQ(h.count<PlayerEvent::PlaybackRestart>(), 1);
  // The start is remembered after the file has ended, and it names the entry that load() set as
  // expected.
  EXPECT_EQ(h.player.started_entry(), h.player.expected_entry().entry);
  EXPECT_GT(h.wakes, 0);
}

// The window's picture is not cleared before a frame is drawn into it: the frame must cover
// every pixel, its letterbox bars black, whatever the buffer held before.
TEST_F(PlayerLive, FrameCoversTheWholeBufferWithBlackBars) {
  Harness h;
  ASSERT_TRUE(h.player.load((g_dir / "red.mp4").string()));
  struct Size {
    uint32_t w, h;
    // The 160×90 clip keeps its shape. In 160×160 it leaves 35 rows above and below, so rows 10
    // and 150 are bars; in 320×90 it leaves 80 columns on either side, so columns 20 and 300 are.
    uint32_t bar_x, bar_y, other_bar_x, other_bar_y;  // a pixel in each bar
  } sizes[] = {{160, 160, 80, 10, 80, 150}, {320, 90, 20, 45, 300, 45}};
  for (const auto& s : sizes) {
    // White occurs in neither the red picture nor the black bars, so a pixel still white
    // afterwards was not drawn.
    std::vector<uint32_t> buf(s.w * s.h, 0xffffffff);
    bool drawn = false;
    ASSERT_TRUE(h.until([&] {
      auto r = h.player.render(s.w, s.h, buf);
      drawn = r.ok() && *r;
      return drawn;
    })) << s.w << "×" << s.h;
    EXPECT_TRUE(reddish(buf[s.h / 2 * s.w + s.w / 2])) << s.w << "×" << s.h;
    EXPECT_EQ(buf[s.bar_y * s.w + s.bar_x] & 0xffffff, 0u) << s.w << "×" << s.h;
    EXPECT_EQ(buf[s.other_bar_y * s.w + s.other_bar_x] & 0xffffff, 0u) << s.w << "×" << s.h;
    for (uint32_t px : buf) ASSERT_NE(px & 0xffffff, 0xffffffu) << "a pixel left as it was, " << s.w << "×" << s.h;
  }
}

TEST_F(PlayerLive, ReplacingLoadDropsTheEarlierStreamsEvents) {
  Harness h;
  ASSERT_TRUE(h.player.load((g_dir / "red.mp4").string()));
  ASSERT_TRUE(h.until([&] { return h.count<PlayerEvent::PlaybackRestart>() == 1; }));
  const int64_t first = h.player.expected_entry().entry;

  // Without this, red's restart would satisfy the next wait at once, before blue had started.
  h.events.clear();
  ASSERT_TRUE(h.player.load((g_dir / "blue.mp4").string()));
  const int64_t second = h.player.expected_entry().entry;
  EXPECT_NE(first, second);
  // The red stream's end (reason stop) must not reach the caller; blue's own events do.
  ASSERT_TRUE(h.until([&] { return h.count<PlayerEvent::PlaybackRestart>() == 1; }));
  EXPECT_EQ(h.end(), nullptr);
  EXPECT_EQ(h.player.started_entry(), second);
  EXPECT_TRUE(blueish(first_frame_centre(h)));
  ASSERT_TRUE(h.until([&] { return h.end() != nullptr; }));
  EXPECT_EQ(h.end()->kind, EndReason::Eof);
}

TEST_F(PlayerLive, RefusedConnectionEndsTheEntryWithTrimmedLogs) {
  const int port = closed_port();
  struct Case {
    std::string url;
    const char* in_log;  // how the connection attempt shows in libmpv's log
  };
  // The RTSP case looks for the timeout in the log to show that the option from load() really
  // reached the demuxer.
  for (const Case& c : {Case{fmt::format("http://127.0.0.1:{}/x.mp4", port), "Connection refused"},
                        Case{fmt::format("rtsp://127.0.0.1:{}/x", port), "timeout=10000000"}}) {
    Harness h;
    ASSERT_TRUE(h.player.load(c.url)) << c.url;
    ASSERT_TRUE(h.until([&] { return h.end() != nullptr; })) << c.url;
    EXPECT_EQ(h.end()->kind, EndReason::Error) << c.url;
    EXPECT_FALSE(h.end()->error.empty());
    bool refused = false, mentioned = false;
    for (auto& e : h.events) {
      auto* l = std::get_if<PlayerEvent::Log>(&e.v);
      if (!l) continue;
      for (auto* t : {&l->prefix, &l->level, &l->text}) {
        // Must come first and be fatal, because front() and back() are undefined on an empty
        // string.
        ASSERT_FALSE(t->empty());
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(t->front())) ||
                     std::isspace(static_cast<unsigned char>(t->back())))
            << '"' << *t << '"';
      }
      refused |= l->text.find("Connection refused") != std::string::npos;
      mentioned |= l->text.find(c.in_log) != std::string::npos;
    }
    EXPECT_TRUE(refused) << c.url;
    EXPECT_TRUE(mentioned) << c.url;
  }
}

TEST_F(PlayerLive, StopPassesNoFileEventsUntilTheNextLoad) {
  Harness h;
  ASSERT_TRUE(h.player.load((g_dir / "red.mp4").string()));
  ASSERT_TRUE(h.until([&] { return h.count<PlayerEvent::PlaybackRestart>() == 1; }));
  ASSERT_TRUE(h.player.stop());
  EXPECT_EQ(h.player.expected_entry().kind, Expected::None);
  // A later load's end marks the point by which the stop's own end has been drained.
  ASSERT_TRUE(h.player.load(fmt::format("http://127.0.0.1:{}/x.mp4", closed_port())));
  ASSERT_TRUE(h.until([&] { return h.end() != nullptr; }));
  // end() returns the earliest end, so one let through from the stopped clip would be seen here in
  // place of the refused connection's error, and the count below would be 2.
  EXPECT_EQ(h.end()->kind, EndReason::Error);
  EXPECT_EQ(h.count<PlayerEvent::EndFile>(), 1);
}
