// The native video path without a window: its decisions, the wake path, and the players and
// commands against the real libmpv and the stand-in server's live streams. Drawing and the
// video window are covered by the program tests.
#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "server/auth_latch.hpp"
#include "state/state.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"
#include "standin_server.hpp"
#include "test_env.hpp"
#include "video/internal.hpp"
#include "video/presenter.hpp"
#include "video/video.hpp"

namespace tk::video {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- decisions ----

TEST(VideoDecisions, RejectedCredentialsInLogTexts) {
  struct Case {
    const char* text;
    bool rejects;
  } cases[] = {
      {"HTTP error 401 Unauthorized", true},
      {"http error 401 unauthorized", true},
      {"Server returned 401 (Unauthorized) for the stream", true},
      {"(401)(UNAUTHORIZED)", true},
      {"401  unAuthorized", true},
      {"HTTP error 401", false},
      {"401 - Unauthorized", false},
      {"4 01 Unauthorized", true},  // blanks are dropped before the search
      {"HTTP error 403 Forbidden", false},
      {"Unauthorized", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rejects_credentials(c.text), c.rejects) << c.text;
}

TEST(VideoDecisions, NetworkFailureTexts) {
  struct Case {
    const char* text;
    bool network;
  } cases[] = {
      {"Connection to tcp://127.0.0.1:9 failed: Connection refused", true},
      {"connection to host FAILED", true},
      {"Failed to resolve hostname cam.example: Name or service not known", true},
      {"Connection timed out", true},
      {"No route to host", true},
      {"Network is unreachable", true},
      {"Failed to open http://h/x.mp4.", false},
      {"HTTP error 401 Unauthorized", false},
      {"connection failed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(network_failure(c.text), c.network) << c.text;
}

TEST(VideoDecisions, CertificateReadingsTellTheirKindAndAChangeOfKind) {
  using P = tk::api::CertificateProblem;
  FailureRun run;
  auto t0 = Clock::now();
  auto b = note_break(run, t0, Failure::None, t0 + std::chrono::seconds(9));
  EXPECT_EQ(b.report, Failure::None);  // due, but no reading yet
  EXPECT_EQ(take_reading(run, Failure::Certificate, P::WrongName), Failure::Certificate);
  EXPECT_STREQ(failure_status(run.shown, run.certificate), "failed-certificate-name");
  // The same reading again is not told again; a later break repeats what the last probe found.
  EXPECT_EQ(take_reading(run, Failure::Certificate, P::WrongName), Failure::None);
  EXPECT_EQ(note_break(run, t0, Failure::None, t0 + std::chrono::seconds(12)).report, Failure::None);
  EXPECT_STREQ(failure_status(run.shown, run.certificate), "failed-certificate-name");
  // Another certificate problem is a change of reason; the server gone is one too.
  EXPECT_EQ(take_reading(run, Failure::Certificate, P::Changed), Failure::Certificate);
  EXPECT_STREQ(failure_status(run.shown, run.certificate), "failed-certificate-changed");
  EXPECT_EQ(take_reading(run, Failure::Server), Failure::Server);
  EXPECT_STREQ(failure_status(run.shown, run.certificate), "failed-server");
  EXPECT_STREQ(failure_status(Failure::Certificate, P::Untrusted), "failed-certificate-untrusted");
  EXPECT_STREQ(failure_status(Failure::Certificate, P::Expired), "failed-certificate-expired");
}

// A run of breaks on a timeline in seconds: loads, reloads (retries keep the run), restarts
// (end it), breaks with the reading they come with (an RTSP stream's log; none for an HTTP
// stream, whose probe answers later) and the probes' answers, with what the widget is told.
TEST(VideoDecisions, BreakRunTellsWhyFromEightSecondsIntoTheRunAndFollowsTheReadings) {
  enum What { Load, Reload, Restart, Break, Reading };
  constexpr Failure N = Failure::None, Server = Failure::Server, Stream = Failure::Stream;
  struct Step {
    double at;
    What what;
    Failure reading = N;
    Failure told = N;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the run began with the load before the first break",
       {{0, Load}, {5, Break, Stream}, {8, Reload}, {9, Break, Stream, Stream}, {12, Reload}, {13, Break, Stream}}},
      {"a network failure makes it the server", {{0, Load}, {5, Break, Server}, {8, Reload}, {9, Break, Server, Server}}},
      {"quick breaks: the first one at 8 s or later tells",
       {{0, Load}, {0.1, Break, Stream}, {3.2, Reload}, {3.3, Break, Stream}, {6.4, Reload}, {7.9, Break, Stream},
        {11, Reload}, {11.1, Break, Stream, Stream}}},
      {"the reason follows the retries, told again only when it changes",
       {{0, Load}, {9, Break, Stream, Stream}, {12, Reload}, {13, Break, Server, Server}, {16, Reload},
        {17, Break, Server}, {20, Reload}, {21, Break, Stream, Stream}}},
      {"a probe's answer before the 8 s mark is told at the break that reaches it",
       {{0, Load}, {0.1, Break}, {0.2, Reading, Server}, {3.2, Reload}, {8.1, Break, N, Server}, {8.2, Reading, Server},
        {11.2, Reload}, {11.3, Break}, {11.4, Reading, Stream, Stream}}},
      {"a stream that played long: the break is due at once, told when the answer comes",
       {{0, Load}, {59, Break}, {59.1, Reading, Server, Server}, {62, Reload}, {62.1, Break}, {62.2, Reading, Server}}},
      {"a restart ends the run and its reading; the next starts at the load of the stream that broke",
       {{0, Load}, {5, Break, Server}, {8, Reload}, {9, Restart}, {12, Break}, {15, Reload}, {15.9, Break},
        {19, Reload}, {19.1, Break}, {19.2, Reading, Stream, Stream}}},
      {"a fresh load ends the run",
       {{0, Load}, {7, Break, Stream}, {7.5, Load}, {15, Break, Stream}, {18, Reload}, {18.2, Break, Stream, Stream}}},
  };
  const Instant t0 = Clock::now();
  auto at = [&](double s) { return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  for (const auto& c : cases) {
    FailureRun run;
    std::optional<Instant> loaded_at;
    for (const auto& step : c.steps) {
      switch (step.what) {
        case Load: run = FailureRun{}; loaded_at = at(step.at); break;
        case Reload: loaded_at = at(step.at); break;
        case Restart: run = FailureRun{}; break;
        case Break:
          EXPECT_EQ(note_break(run, loaded_at, step.reading, at(step.at)).report, step.told) << c.name << " at " << step.at;
          break;
        case Reading: EXPECT_EQ(take_reading(run, step.reading), step.told) << c.name << " at " << step.at; break;
      }
    }
  }
}

// What one request to a broken stream's URL says: no answer is the server away (with the
// client's user text), 401 and 403 the login refused, any other answer the stream broken.
TEST(VideoBreakProbe, ReadsTheExchange) {
  auto failed = [](CURLcode code, api::CertificateProblem certificate = api::CertificateProblem::None) {
    api::HttpExchange ex;
    ex.error = api::TransportError{code, "x", certificate};
    return ex;
  };
  auto answered = [](long status) {
    api::HttpExchange ex;
    ex.status = status;
    return ex;
  };
  api::HttpExchange no_head;
  no_head.stalled = true;
  struct Case {
    const char* name;
    api::HttpExchange ex;
    BreakReading::Kind kind;
    const char* text;
  } cases[] = {
      {"refused", failed(CURLE_COULDNT_CONNECT), BreakReading::ServerAway,
       "Не удалось соединиться с сервером — проверьте адрес и порт"},
      {"unresolved", failed(CURLE_COULDNT_RESOLVE_HOST), BreakReading::ServerAway,
       "Не удалось соединиться с сервером — проверьте адрес и порт"},
      {"timed out", failed(CURLE_OPERATION_TIMEDOUT), BreakReading::ServerAway, "Сервер не отвечает"},
      {"no head within the limit", no_head, BreakReading::ServerAway, "Сервер не отвечает"},
      {"a certificate refused", failed(CURLE_PEER_FAILED_VERIFICATION, api::CertificateProblem::Expired),
       BreakReading::ServerAway, "Срок действия сертификата сервера истёк"},
      {"an empty reply: the server is there", failed(CURLE_GOT_NOTHING), BreakReading::StreamBroken,
       "Сбой связи с сервером"},
      {"401", answered(401), BreakReading::LoginRefused, ""},
      {"403", answered(403), BreakReading::LoginRefused, ""},
      {"200", answered(200), BreakReading::StreamBroken, ""},
      {"404", answered(404), BreakReading::StreamBroken, ""},
      {"500", answered(500), BreakReading::StreamBroken, ""},
  };
  for (const auto& c : cases) {
    BreakReading r = read_exchange(c.ex);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.certificate, c.ex.error ? c.ex.error->certificate : api::CertificateProblem::None) << c.name;
  }
  EXPECT_TRUE(probed_by_request("http://h/x.mp4"));
  EXPECT_TRUE(probed_by_request("https://h/x.mp4"));
  EXPECT_FALSE(probed_by_request("rtsp://h/1"));
}

TEST(VideoDecisions, BreakCountLoggedAtTheFirstAndEveryTenthAndSaturates) {
  FailureRun run;
  Instant now = Clock::now();
  std::vector<std::uint32_t> logged;
  for (int i = 0; i < 25; ++i) {
    Break b = note_break(run, now, Failure::Stream, now);
    if (b.log_count) logged.push_back(b.count);
  }
  EXPECT_EQ(logged, (std::vector<std::uint32_t>{1, 10, 20}));

  run.failures = std::numeric_limits<std::uint32_t>::max() - 1;
  note_break(run, now, Failure::Stream, now);
  EXPECT_EQ(note_break(run, now, Failure::Stream, now).count, std::numeric_limits<std::uint32_t>::max());
}

TEST(VideoDecisions, WarmUpText) {
  Instant t = Clock::now();
  EXPECT_EQ(warmup_text(std::nullopt, t), "?");
  EXPECT_EQ(warmup_text(t, t + 1234567us), "1234 мс прогрева");
  EXPECT_EQ(warmup_text(t, t), "0 мс прогрева");
}

// The stall watch on a timeline in seconds: a load starts it, frames move it, a counted
// break rests it; the bound is 10 s or four of the stream's frame intervals, declared or seen.
TEST(VideoDecisions, StallWatchBound) {
  const Instant t0 = Clock::now();
  auto at = [&](double s) { return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  struct Case {
    const char* name;
    std::vector<double> frames;
    double not_yet, stalled_at;  // seconds after the last frame (or the load)
    double declared_fps = 0;     // what libmpv says once the first frame is in (0: nothing)
    double known_gap = 0;        // the interval a reload of the same stream keeps
  } cases[] = {
      {"25 frames a second", {}, 9.9, 10},
      {"no first frame after the load", {}, 19.9, 20},
      {"a frame every 5 s: 20 s from the second frame on", {0.1, 5.1}, 19.9, 20},
      {"a camera at 0.2 fps", {0, 5, 10, 15, 20, 25}, 19.9, 20},
      {"one late frame in a quick stream", {}, 9.9, 10},
      {"a camera at 1/15 fps, declared: 60 s from its first frame", {3}, 59.9, 60, 1.0 / 15},
      {"a camera at 1/30 fps, declared", {3, 33, 63}, 119.9, 120, 1.0 / 30},
      {"a 25 fps camera declared so", {0.5, 0.54, 0.58}, 9.9, 10, 25},
      {"frames slower than declared count", {0, 15, 30, 45, 60, 75, 90, 105, 120}, 30, 200, 25},
      {"a reload keeps the interval learned: 60 s for the first frame", {}, 59.9, 60, 0, 15},
      {"a declared rate no camera has is ignored", {1}, 9.9, 10, 1e-9},
  };
  for (int i = 1; i < 50; ++i) cases[0].frames.push_back(i * 0.04);
  for (int i = 1; i < 50; ++i) cases[4].frames.push_back(i * 0.04 + (i > 25 ? 6 : 0));
  for (const auto& c : cases) {
    FrameWatch w;
    watch_start(w, t0, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.known_gap)));
    for (double f : c.frames) {
      watch_frame(w, at(f));
      if (c.declared_fps && !w.declared) watch_declared_fps(w, c.declared_fps);
    }
    double last = c.frames.empty() ? 0 : c.frames.back();
    EXPECT_FALSE(bound_passed(w, at(last + c.not_yet))) << c.name;
    EXPECT_TRUE(bound_passed(w, at(last + c.stalled_at))) << c.name;
  }

  FrameWatch never;  // not loaded: nothing is watched, and frames do not start the watch
  watch_frame(never, t0);
  EXPECT_FALSE(bound_passed(never, at(3600)));
  FrameWatch rested;
  watch_start(rested, t0);
  rested.last.reset();  // the break is counted: the watch waits for the next load
  watch_frame(rested, at(1));
  EXPECT_FALSE(bound_passed(rested, at(3600)));
}

// A clock jump is read from how far the frames demuxed lie ahead of the shown one: more than
// 3 s, or three of the stream's frame intervals for a slow camera.
TEST(VideoDecisions, ClockJumpAheadReadFromTheFramesDemuxed) {
  const Instant t0 = Clock::now();
  auto at = [&](double s) { return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  struct Case {
    const char* name;
    double gap;  // the stream's frame interval learned
    std::optional<double> demuxed, shown;
    Timeline step;
  } cases[] = {
      {"a fragment ahead", 0.04, 4.96, 4.0, Timeline::Steady},
      {"an hour ahead", 0.04, 3605.96, 4.96, Timeline::JumpedAhead},
      {"4 s ahead", 0.04, 8.96, 4.96, Timeline::JumpedAhead},
      {"an hour back: libmpv plays on by itself", 0.04, 5.0, 3605.0, Timeline::Steady},
      {"a slow camera's next frame", 15, 45, 15, Timeline::Steady},
      {"a slow camera's clock an hour ahead", 15, 3645, 30, Timeline::JumpedAhead},
      {"nothing shown yet", 0.04, 3605.0, std::nullopt, Timeline::Steady},
      {"nothing demuxed", 0.04, std::nullopt, 4.0, Timeline::Steady},
  };
  for (const auto& c : cases) {
    FrameWatch w;
    watch_start(w, t0);
    watch_frame(w, at(1));
    w.gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.gap));
    EXPECT_EQ(watch_timeline(w, c.demuxed, c.shown, at(2)), c.step) << c.name;
  }

  // The jump counts as the held frame's arrival once; the picture reaching it ends the release.
  FrameWatch w;
  watch_start(w, t0);
  for (int i = 0; i < 25; ++i) watch_frame(w, at(i * 0.04));
  EXPECT_FALSE(jump_unreleased(w, 4.96, 4.0));
  EXPECT_TRUE(jump_unreleased(w, 3605.96, 4.96));  // the 1 s tick wakes a pass for it
  EXPECT_EQ(watch_timeline(w, 3605.96, 4.96, at(5)), Timeline::JumpedAhead);
  EXPECT_FALSE(jump_unreleased(w, 3605.96, 4.96));
  EXPECT_FALSE(bound_passed(w, at(14.9)));
  EXPECT_EQ(watch_timeline(w, 3606.96, 4.96, at(6)), Timeline::Steady);
  // A release that never moves the picture is a stall as ever, counted from the jump.
  EXPECT_TRUE(bound_passed(w, at(15)));
  EXPECT_EQ(watch_timeline(w, 3606.96, 3605.96, at(7)), Timeline::CaughtUp);
  EXPECT_FALSE(w.jump_released);

  FrameWatch rested;  // a break counted: no jump is read until the next load
  EXPECT_EQ(watch_timeline(rested, 3605.96, 4.96, at(5)), Timeline::Steady);
}

TEST(VideoWake, ManyWakesWhileOneWaitsCollapseAndTheLastSenderCloses) {
  auto channel = std::make_shared<WakeChannel>();
  std::optional<WakeHandle> handle(std::in_place, channel);
  auto wake = handle->closure();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) wake();
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(channel->recv());
  handle.reset();
  wake();  // the closure still holds the sender: the channel stays open
  EXPECT_TRUE(channel->recv());
  wake = nullptr;  // the last sender is gone
  EXPECT_FALSE(channel->recv());
}

// ---- with libmpv ----

int closed_port() {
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

// One AppState for the whole binary: passes queued by one test and threads that outlive it
// hold it.
AppState& shared_app() {
  static AppState* app = new AppState(config::Config{});
  return *app;
}

class VideoLive : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace("TIVRA_KELM_CONFIG_DIR", dir_.path().c_str());
    log::ENABLED = true;
    (void)app().login_rejected.set(false);
    install_effects();  // as start-up does: a raised latch stops the video
    saved_source_ = stream_url_source();
    shell::set_test_hooks({[this](std::string_view label, std::string_view event, std::string_view payload) -> Status {
                             std::lock_guard lk(m_);
                             if (event == "stream-status") {
                               EXPECT_EQ(label, "widget");
                               statuses_.push_back(json::parse(payload));
                             } else if (event == "auth-failed") {
                               auth_events_.push_back(std::string(payload));
                             }
                             return {};
                           },
                           {}});
    reset_for_tests();
  }
  void TearDown() override {
    reset_for_tests();
    shell::set_test_hooks({});
    stream_url_source() = saved_source_;
    log::ENABLED = false;
    drain();
  }

  AppState& app() { return shared_app(); }
  void use_server(const config::ServerConfig& server) {
    (void)app().config.with([&](config::Config& c) { c.server = server; });
  }
  void start_video() { ASSERT_TRUE(start(app(), nullptr)); }

  // Runs queued main-thread passes here until done() holds; false after the limit.
  template <typename F>
  bool pump_until(F done, std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  std::string log_text() { return test::read_text(dir_ / "tivra-kelm.log"); }
  bool logged(const std::string& pattern) { return std::regex_search(log_text(), std::regex(pattern)); }
  std::size_t count_logged(const std::string& part) {
    std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  bool pump_until_logged(const std::string& pattern, std::chrono::milliseconds limit = 20s) {
    return pump_until([&] { return logged(pattern); }, limit);
  }

  std::vector<std::string> statuses() {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    for (auto& s : statuses_) out.push_back(s["status"]);
    return out;
  }
  std::vector<json> status_payloads() {
    std::lock_guard lk(m_);
    return statuses_;
  }

  template <typename F>
  auto with_players(F f) {
    auto video = current();
    auto players = video->players.lock();
    return f(*players);
  }

  test::TempDir dir_;
  std::optional<test::ScopedEnv> env_;
  StreamUrlSource saved_source_;
  std::mutex m_;
  std::vector<json> statuses_;
  std::vector<std::string> auth_events_;
};

// The stream requests of libmpv, without the probes a break makes (they ask for one byte).
std::vector<json> player_streams(const tk::testing::Standin& standin) {
  std::vector<json> out;
  for (auto& r : standin.requests("stream")) {
    bool probe = false;
    for (auto& h : r["headers"]) probe = probe || (h[0] == "Range" && h[1] == "bytes=0-0");
    if (!probe) out.push_back(r);
  }
  return out;
}

json live_cameras(std::initializer_list<json> extra = {}) {
  json cams = json::array({{{"id", 1}}, {{"id", 2}}});
  for (auto& e : extra) cams.push_back(e);
  return {{"login", "admin"}, {"password", "secret"}, {"cameras", cams}, {"sub_size", "320x180"}};
}

TEST_F(VideoLive, PlaysAndRetriesADroppedStreamThreeSecondsLater) {
  tk::testing::Standin standin(live_cameras());
  use_server(standin.server());
  start_video();

  ASSERT_TRUE(play_camera(app(), 1, "sub", true));
  ASSERT_TRUE(pump_until_logged("mpv: воспроизведение пошло")) << log_text();
  EXPECT_TRUE(with_players([](Players& p) { return p.active.playing; }));
  EXPECT_EQ(statuses(), std::vector<std::string>{"connecting"});
  EXPECT_TRUE(logged(R"(mpv: открываю http://127\.0\.0\.1:\d+/cameras/1/streaming/sub\.mp4\?authorization=…)")) << log_text();

  auto dropped_at = std::chrono::system_clock::now();
  ASSERT_TRUE(standin.control("drop", {{"camera", 1}}).is_object());
  ASSERT_TRUE(pump_until_logged(R"(mpv: поток оборвался.* — повтор через 3 с \(попытка 1\))")) << log_text();
  ASSERT_TRUE(pump_until_logged("mpv: поток вернулся с 2-й попытки")) << log_text();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "connecting"}));

  auto streams = player_streams(standin);
  ASSERT_EQ(streams.size(), 2u);
  double dropped = std::chrono::duration<double>(dropped_at.time_since_epoch()).count();
  EXPECT_GE(streams[1]["time"].get<double>() - dropped, 2.9);
  for (std::size_t i = 1; i < status_payloads().size(); ++i)
    EXPECT_GT(status_payloads()[i]["seq"].get<std::uint64_t>(), status_payloads()[i - 1]["seq"].get<std::uint64_t>());
}

double epoch_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

TEST_F(VideoLive, StreamThatStallsWithItsConnectionOpenIsABreak) {
  tk::testing::Standin standin(live_cameras());
  use_server(standin.server());
  // The first stream sends for 3 s, then nothing, its connection left open.
  ASSERT_TRUE(standin.control("fault", {{"route", "stream"}, {"camera", 1}, {"action", "stall"}, {"after", 3}}).is_object());
  start_video();
  ASSERT_TRUE(play_camera(app(), 1, "sub", true));
  ASSERT_TRUE(pump_until_logged("mpv: воспроизведение пошло"));

  ASSERT_TRUE(pump_until_logged(R"(mpv: поток замер — нового кадра нет 1\d с)", 60s)) << log_text();
  double stalled = epoch_seconds(std::chrono::system_clock::now());
  EXPECT_TRUE(logged(R"(mpv: поток оборвался — повтор через 3 с \(попытка 1\))")) << log_text();
  // The stalled stream's own end, before the retry, is no second break.
  ASSERT_TRUE(standin.control("drop", {{"camera", 1}}).is_object());
  ASSERT_TRUE(pump_until_logged("mpv: поток закончился")) << log_text();
  ASSERT_TRUE(pump_until_logged("mpv: поток вернулся с 2-й попытки", 30s)) << log_text();
  EXPECT_EQ(count_logged("(попытка "), 1u);

  auto streams = player_streams(standin);
  ASSERT_EQ(streams.size(), 2u);
  // The frames of the first 3 s count: the watch gave the stream its 10 s after the last one.
  EXPECT_GE(stalled - streams[0]["time"].get<double>(), 12.5);
  EXPECT_GE(streams[1]["time"].get<double>() - stalled, 2.5) << "retried 3 s later, like any break";
  // 8 s or more into the run: the widget is told at once, and the retry repeats it.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "failed-stream", "failed-stream"}));
  EXPECT_EQ(count_logged("mpv: поток замер"), 1u);
}

// A stream that gets its head and then no byte has no first frame: the watch, running from the
// load, makes it a break within 20 s instead of libmpv's own minute.
TEST_F(VideoLive, StreamThatStallsRightAfterItsHeadIsABreak) {
  tk::testing::Standin standin(live_cameras());
  use_server(standin.server());
  ASSERT_TRUE(standin.control("fault", {{"route", "stream"}, {"camera", 1}, {"action", "stall"}, {"after", 0}}).is_object());
  start_video();
  auto loaded = Clock::now();
  ASSERT_TRUE(play_camera(app(), 1, "sub", true));
  ASSERT_TRUE(pump_until_logged(R"(mpv: поток замер — первого кадра нет \d+ с)", 30s)) << log_text();
  EXPECT_LT(Clock::now() - loaded, 25s);
  ASSERT_TRUE(pump_until_logged("mpv: поток вернулся с 2-й попытки", 30s)) << log_text();
}

// A camera that sends a frame every 15 s: its first frame comes about 15 s after the stream
// opened (a fragment goes out with the next frame), and the watch gives it four such intervals,
// not the 10 s of a quick camera.
TEST_F(VideoLive, SlowCameraIsWatchedByItsOwnInterval) {
  tk::testing::Standin standin(live_cameras({{{"id", 3}, {"frame_interval", 15}}}));
  use_server(standin.server());
  start_video();
  ASSERT_TRUE(play_camera(app(), 3, "sub", true));
  ASSERT_TRUE(pump_until([&] { return with_players([](Players& p) { return p.active.frames.framed; }); }, 40s))
      << log_text();
  EXPECT_EQ(count_logged("mpv: поток замер"), 0u) << log_text();
  auto bound = with_players([](Players& p) { return stall_bound(p.active.frames); });
  EXPECT_GE(bound, 40s);
  EXPECT_LE(bound, 80s);
}

TEST_F(VideoLive, JunkInsideAStreamIsABreak) {
  tk::testing::Standin standin(live_cameras());
  use_server(standin.server());
  // Bytes between two boxes, and a box whose size runs far past what follows: libmpv skips on
  // and on, ending nothing.
  for (const char* junk : {"bytes", "size"}) {
    reset_for_tests();
    start_video();
    std::size_t returned = count_logged("mpv: поток вернулся с 2-й попытки");
    std::size_t asked = player_streams(standin).size();
    ASSERT_TRUE(standin.control("fault", {{"route", "stream"}, {"camera", 1}, {"action", "junk"}, {"junk", junk}, {"after", 2}})
                    .is_object());
    ASSERT_TRUE(play_camera(app(), 1, "sub", true));
    ASSERT_TRUE(pump_until([&] { return count_logged("mpv: поток вернулся с 2-й попытки") > returned; }, 60s))
        << junk << "\n" << log_text();
    EXPECT_EQ(player_streams(standin).size(), asked + 2) << junk;
  }
  EXPECT_EQ(count_logged("mpv: поток замер"), 2u) << log_text();
}

TEST_F(VideoLive, RefusedConnectionTellsFailedServerAtTheFirstBreakAfterEightSeconds) {
  std::string url = fmt::format("http://127.0.0.1:{}/cameras/1/streaming/sub.mp4", closed_port());
  stream_url_source() = [url](AppState&, std::uint32_t, const std::string&) -> Result<std::string> { return url; };
  start_video();
  auto loaded = Clock::now();
  ASSERT_TRUE(play_camera(app(), 1, "sub", true));

  Instant told;
  ASSERT_TRUE(pump_until(
      [&] {
        auto s = statuses();
        if (s.empty() || s.back() != "failed-server") return false;
        told = Clock::now();
        return true;
      },
      30s))
      << log_text();
  EXPECT_GE(told - loaded, 8s);
  auto before = statuses();
  for (std::size_t i = 0; i + 1 < before.size(); ++i) EXPECT_EQ(before[i], "connecting");
  EXPECT_TRUE(logged(R"(mpv: поток не поднимается \d+ с — виджету показываю причину \(failed-server\))"));
  EXPECT_EQ(count_logged("— виджету показываю причину"), 1u);

  // The next retry of the run repeats the failure instead of "connecting".
  ASSERT_TRUE(pump_until([&] { return statuses().size() > before.size(); }, 10s));
  EXPECT_EQ(statuses().back(), "failed-server");
  EXPECT_EQ(count_logged("(попытка "), 1u) << "only the first attempt of ten is logged";
}

// The server goes away under a stream that has played for more than 8 s: the first break
// is an end of stream, and what the server answers (nothing) is what the widget is told, at
// once, never "failed-stream" first; the picture comes back once the server does.
TEST_F(VideoLive, ServerStoppedMidStreamTellsFailedServerWithinTheOutage) {
  tk::testing::Standin standin(live_cameras());
  use_server(standin.server());
  start_video();
  auto loaded = Clock::now();
  ASSERT_TRUE(play_camera(app(), 1, "sub", true));
  ASSERT_TRUE(pump_until_logged("mpv: воспроизведение пошло"));
  pump_until([&] { return Clock::now() - loaded > 9s; }, 10s);  // the scenario: a stream 9 s old
  ASSERT_TRUE(standin.control("restart", {{"down", 12}}).is_object());
  auto stopped = Clock::now();
  ASSERT_TRUE(pump_until([&] { return statuses().back() == "failed-server"; }, 11s)) << log_text();
  EXPECT_LT(Clock::now() - stopped, 8s);
  for (auto& st : statuses()) EXPECT_NE(st, "failed-stream");
  ASSERT_TRUE(pump_until_logged("mpv: поток вернулся с", 40s)) << log_text();
}

// The server refuses the stream, with or without naming an auth scheme (libmpv logs the
// refusal only with one), on the first player or, after a warmed switch, on the second one
// (libmpv gives ffmpeg's log lines to the first instance only), or after a refresh.
TEST_F(VideoLive, RefusedLoginRaisesTheLatchAndStopsRetrying) {
  enum Before { Nothing, WarmedSwitch, Refresh };
  struct Case {
    const char* name;
    Before before;
    json headers;
  } cases[] = {
      {"401 asking for Basic", Nothing, json::array({json::array({"WWW-Authenticate", "Basic realm=\"x\""})})},
      {"401 naming no scheme", Nothing, json::array()},
      {"401 naming no scheme after a warmed switch", WarmedSwitch, json::array()},
      {"401 naming no scheme after a refresh", Refresh, json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tk::testing::Standin standin(live_cameras());
    use_server(standin.server());
    (void)app().login_rejected.set(false);
    {
      std::lock_guard lk(m_);
      auth_events_.clear();
    }
    reset_for_tests();
    start_video();
    if (c.before == Refresh) {
      ASSERT_TRUE(play_camera(app(), 1, "sub", true));
      ASSERT_TRUE(pump_until([&] { return with_players([](Players& p) { return p.active.playing; }); }));
      with_players([](Players& p) { *p.active.loaded_at -= 1801s; });
      refresh_tick(app());
      ASSERT_TRUE(pump_until_logged("mpv: перезапуск потока готов")) << log_text();
    }
    if (c.before == WarmedSwitch) {
      ASSERT_TRUE(play_camera(app(), 1, "sub", true));
      ASSERT_TRUE(preload_camera(app(), 2, "sub"));
      ASSERT_TRUE(pump_until([&] { return with_players([](Players& p) { return p.standby && p.standby->playing; }); }))
          << log_text();
      ASSERT_TRUE(play_camera(app(), 2, "sub", false));
      ASSERT_TRUE(pump_until([&] { return with_players([](Players& p) { return p.active.playing; }); }));
    }
    ASSERT_TRUE(standin.control("fault", {{"route", "stream"}, {"action", "status"}, {"status", 401},
                                          {"headers", c.headers}, {"count", nullptr}})
                    .is_object());
    if (c.before == WarmedSwitch) ASSERT_TRUE(standin.control("drop", {{"camera", 2}}).is_object());
    else if (c.before == Refresh) ASSERT_TRUE(standin.control("drop", {{"camera", 1}}).is_object());
    else ASSERT_TRUE(play_camera(app(), 1, "sub", true));
    ASSERT_TRUE(pump_until([&] { return auth_rejected(app()).value(); }, 10s)) << log_text();
    EXPECT_TRUE(logged("сервер не принял логин и пароль, не переподключаюсь")) << log_text();
    EXPECT_TRUE(logged(R"(сервер не принял логин и пароль \(поток\))"));
    // The latch tells the pages after it is raised.
    auto told = [&] {
      std::lock_guard lk(m_);
      return auth_events_;
    };
    EXPECT_TRUE(pump_until([&] { return !told().empty(); }, 5s));
    EXPECT_EQ(told(), std::vector<std::string>{"true"});
    EXPECT_FALSE(with_players([](Players& p) { return p.active.url.has_value(); })) << "the latch stopped the video";

    // No retry comes after the 3 s a break would wait, and a new play request opens nothing.
    std::size_t asked = standin.requests("stream").size();
    pump_until([] { return false; }, 4s);
    ASSERT_TRUE(play_camera(app(), 2, "sub", true));
    EXPECT_TRUE(logged("mpv: камеру 2 не открываю — сервер не принял логин и пароль"));
    EXPECT_EQ(standin.requests("stream").size(), asked);
  }
}

TEST_F(VideoLive, OnlyTheNewestOfThreeQuickPlayRequestsOpens) {
  // Each camera's URL is found out only when the test lets it through.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::uint32_t, bool> asked, released;
  };
  auto gate = std::make_shared<Gate>();
  int port = closed_port();
  stream_url_source() = [gate, port](AppState&, std::uint32_t camera, const std::string&) -> Result<std::string> {
    std::unique_lock lk(gate->m);
    gate->asked[camera] = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->released[camera]; });
    return fmt::format("http://127.0.0.1:{}/cam{}.mp4", port, camera);
  };
  auto wait_asked = [&](std::uint32_t camera) {
    std::unique_lock lk(gate->m);
    return gate->cv.wait_for(lk, 10s, [&] { return gate->asked[camera]; });
  };
  auto release = [&](std::uint32_t camera) {
    std::lock_guard lk(gate->m);
    gate->released[camera] = true;
    gate->cv.notify_all();
  };
  start_video();

  std::vector<std::thread> requests;
  for (std::uint32_t camera : {1u, 2u, 3u}) {
    requests.emplace_back([this, camera] { EXPECT_TRUE(play_camera(app(), camera, "sub", false)); });
    EXPECT_TRUE(wait_asked(camera));
  }
  release(3);
  requests[2].join();
  release(1);
  release(2);
  requests[0].join();
  requests[1].join();

  EXPECT_EQ(with_players([](Players& p) { return p.active.url.value_or(""); }),
            fmt::format("http://127.0.0.1:{}/cam3.mp4", port));
  EXPECT_TRUE(logged("mpv: камеру 1 уже сменили, пока выяснялся адрес — не открываю"));
  EXPECT_TRUE(logged("mpv: камеру 2 уже сменили, пока выяснялся адрес — не открываю"));
  EXPECT_EQ(count_logged("mpv: открываю "), 1u);
}

TEST_F(VideoLive, WarmedCameraSwitchesWithoutConnecting) {
  tk::testing::Standin standin(live_cameras());
  use_server(standin.server());
  start_video();
  ASSERT_TRUE(play_camera(app(), 1, "sub", true));
  ASSERT_TRUE(pump_until_logged("mpv: воспроизведение пошло"));

  ASSERT_TRUE(preload_camera(app(), 2, "sub"));
  ASSERT_TRUE(pump_until_logged(R"(mpv \(прогрев\): воспроизведение пошло)")) << log_text();
  // The same camera's other stream is not what is warm: the warm-up goes on.
  EXPECT_FALSE(swap_preloaded(app(), 2, "main", true));
  EXPECT_TRUE(logged("mpv: прогрев камеры 2 не пригодился — включают камеру 2"));
  ASSERT_TRUE(set_muted(app(), false));
  EXPECT_TRUE(with_players([](Players& p) { return p.preload_key == "sub" && !p.muted; }));

  std::size_t before = statuses().size();
  ASSERT_TRUE(play_camera(app(), 2, "sub", std::nullopt));
  EXPECT_TRUE(logged("mpv: камера 2 — из прогретого потока"));
  EXPECT_TRUE(logged(R"(mpv: кадр прогретого потока готов \(\d+ мс прогрева\) — показываю сразу, без «Подключения»)"));
  EXPECT_EQ(statuses().size(), before);
  with_players([](Players& p) {
    EXPECT_NE(p.active.url.value_or("").find("/cameras/2/"), std::string::npos);
    EXPECT_TRUE(p.active.playing);
    EXPECT_FALSE(p.standby->url) << "the old camera is stopped and kept as the standby";
    EXPECT_FALSE(p.preload_key);
  });
  EXPECT_EQ(player_streams(standin).size(), 2u) << "no new connection for the switch";
}

TEST_F(VideoLive, WarmUpThatEndedIsOpenedAfreshAtTheSwitch) {
  tk::testing::Standin standin(live_cameras());
  use_server(standin.server());
  start_video();
  ASSERT_TRUE(play_camera(app(), 1, "sub", true));
  ASSERT_TRUE(pump_until_logged("mpv: воспроизведение пошло"));

  // Camera 2's warm-up plays, then its stream ends before the switch.
  ASSERT_TRUE(standin.control("fault", {{"route", "stream"}, {"camera", 2}, {"action", "end"}, {"after", 1}}).is_object());
  ASSERT_TRUE(preload_camera(app(), 2, "sub"));
  ASSERT_TRUE(pump_until_logged(R"(mpv \(прогрев\): воспроизведение пошло)")) << log_text();
  ASSERT_TRUE(pump_until_logged("mpv: прогрев камеры 2 закончился — переключение откроет её с нуля")) << log_text();
  with_players([](Players& p) {
    EXPECT_FALSE(p.preload_key);
    EXPECT_FALSE(p.standby->url);
    EXPECT_FALSE(p.standby->playing);
  });

  std::size_t before = statuses().size();
  ASSERT_TRUE(play_camera(app(), 2, "sub", std::nullopt));
  EXPECT_TRUE(logged("mpv: прогретого потока для камеры 2 нет — открываю с нуля")) << log_text();
  EXPECT_EQ(statuses().size(), before + 1);
  EXPECT_EQ(statuses().back(), "connecting");
  ASSERT_TRUE(pump_until([&] { return count_logged("mpv: воспроизведение пошло") >= 2; })) << log_text();
  EXPECT_NE(with_players([](Players& p) { return p.active.url.value_or(""); }).find("/cameras/2/"), std::string::npos);
  EXPECT_EQ(player_streams(standin).size(), 3u) << "camera 2 opened again";
}

TEST_F(VideoLive, WarmUpWithoutAFrameKeepsTheOldCameraUpToTwoSeconds) {
  // Camera 3's stream connects and stays silent.
  tk::testing::Standin standin(live_cameras({{{"id", 3}, {"signal", "lost"}}}));
  use_server(standin.server());
  start_video();
  ASSERT_TRUE(play_camera(app(), 1, "sub", true));
  ASSERT_TRUE(pump_until_logged("mpv: воспроизведение пошло"));
  ASSERT_TRUE(preload_camera(app(), 3, "sub"));

  std::size_t before = statuses().size();
  auto asked = Clock::now();
  ASSERT_TRUE(play_camera(app(), 3, "sub", std::nullopt));
  EXPECT_TRUE(logged(R"(mpv: прогрев не успел \(\d+ мс прогрева, кадра ещё нет\) — досматриваю прошлую камеру, кадра жду не дольше 2 с)"));
  EXPECT_EQ(statuses().size(), before);
  // Cancelling the warm-up now does not take the standby from the waiting switch.
  cancel_preload(app());
  EXPECT_TRUE(with_players([](Players& p) { return p.pending_until && p.preload_key && p.active.playing; }));

  ASSERT_TRUE(pump_until_logged(R"(mpv: прогретый поток камеры 3 не дал кадра за 2 с \(\d+ мс прогрева\) — показываю «Подключение»)", 10s));
  EXPECT_GE(Clock::now() - asked, 2s);
  EXPECT_EQ(statuses().back(), "connecting");
  EXPECT_NE(with_players([](Players& p) { return p.active.url.value_or(""); }).find("/cameras/3/"), std::string::npos);
}

// The next camera is warmed while a switch still waits for its warm-up's first frame (cycling
// faster than a camera starts): the waiting switch is made then, so the camera the widget names
// is the one loaded, «Подключение» over it, and the old camera goes to warm the next one.
TEST_F(VideoLive, WarmUpWhileASwitchWaitsMakesTheSwitchFirst) {
  tk::testing::Standin standin(live_cameras({{{"id", 3}, {"signal", "lost"}}}));
  use_server(standin.server());
  start_video();
  ASSERT_TRUE(play_camera(app(), 1, "sub", true));
  ASSERT_TRUE(pump_until_logged("mpv: воспроизведение пошло"));
  ASSERT_TRUE(preload_camera(app(), 3, "sub"));
  ASSERT_TRUE(play_camera(app(), 3, "sub", std::nullopt));
  ASSERT_TRUE(with_players([](Players& p) { return p.pending_until.has_value(); }));
  std::size_t before = statuses().size();

  ASSERT_TRUE(preload_camera(app(), 2, "sub"));
  EXPECT_TRUE(logged("mpv: прогретый поток камеры 3 не дал кадра до прогрева следующей — показываю «Подключение»"));
  EXPECT_EQ(statuses().size(), before + 1);
  EXPECT_EQ(statuses().back(), "connecting");
  EXPECT_TRUE(with_players([](Players& p) {
    return !p.pending_until && p.active.url->find("/cameras/3/") != std::string::npos && p.preload_key &&
           p.preload_camera == 2 && p.standby->url->find("/cameras/2/") != std::string::npos;
  }));
  // The watch of the waiting switch finds nothing left to do.
  pump_until([] { return false; }, 2500ms);
  EXPECT_FALSE(logged("не дал кадра за 2 с")) << log_text();
  EXPECT_EQ(statuses().size(), before + 1);
}

TEST_F(VideoLive, RequestsBeforeTheStartAreParked) {
  tk::testing::Standin standin(live_cameras());
  use_server(standin.server());
  struct Case {
    const char* name;
    bool stop_before_start;
  } cases[] = {{"played at the start", false}, {"dropped by a stop", true}};
  for (const auto& c : cases) {
    reset_for_tests();
    ASSERT_TRUE(set_muted(app(), false));
    ASSERT_TRUE(play_camera(app(), 1, "sub", true));
    ASSERT_TRUE(preload_camera(app(), 2, "sub"));  // nothing to warm up in yet
    if (c.stop_before_start) stop(app());
    start_video();
    with_players([&](Players& p) {
      EXPECT_EQ(p.active.url.has_value(), !c.stop_before_start) << c.name;
      EXPECT_FALSE(p.muted) << c.name;
      EXPECT_FALSE(p.standby) << c.name;
    });
  }
  EXPECT_EQ(count_logged("mpv: окно видео ещё не готово, просьба отложена"), 2u);
  EXPECT_EQ(count_logged("mpv: открываю "), 1u);
}

TEST_F(VideoLive, LongStreamIsRefreshedThroughTheStandby) {
  tk::testing::Standin standin(live_cameras());
  use_server(standin.server());
  start_video();
  ASSERT_TRUE(play_camera(app(), 1, "sub", true));
  ASSERT_TRUE(pump_until_logged("mpv: воспроизведение пошло"));
  drain();
  std::size_t before = statuses().size();

  with_players([](Players& p) { *p.active.loaded_at -= 1801s; });
  refresh_tick(app());
  EXPECT_TRUE(logged("mpv: поток идёт 30 мин — перезапускаю в запасном плеере"));
  ASSERT_TRUE(pump_until_logged(R"(mpv: перезапуск потока готов \(\d+ мс прогрева\) — показываю свежий)")) << log_text();
  with_players([](Players& p) {
    EXPECT_FALSE(p.refreshing);
    EXPECT_LT(Clock::now() - *p.active.loaded_at, 60s) << "the fresh copy's load time";
    EXPECT_NE(p.active.url.value_or("").find("/cameras/1/"), std::string::npos);
  });
  EXPECT_EQ(statuses().size(), before) << "the picture just goes on";
  EXPECT_EQ(player_streams(standin).size(), 2u);

  // A copy that gives no frame within 20 s is given up at the next tick, and the next
  // refresh comes 5 min later.
  with_players([](Players& p) {
    p.refreshing = true;
    p.preload_started = Clock::now() - 21s;
  });
  refresh_tick(app());
  EXPECT_TRUE(logged("mpv: копия потока для перезапуска не дала кадра за 20 с — оставляю прежний, повтор через 5 мин"));
  with_players([](Players& p) {
    EXPECT_FALSE(p.refreshing);
    auto age = Clock::now() - *p.active.loaded_at;
    EXPECT_GE(age, 1500s);
    EXPECT_LT(age, 1510s);
  });

  // Moved back from the time given at any uptime: also within 25 min of the clock's epoch,
  // as on a machine that booted minutes ago.
  for (Instant given : {Instant{}, Instant{} + 10s, Instant{} + 1499s, Clock::now()}) {
    with_players([&](Players& p) {
      p.active.loaded_at = given;
      p.give_up_refresh(given);
      EXPECT_EQ(given - *p.active.loaded_at, 1500s) << given.time_since_epoch() << " after the epoch";
    });
  }
}

TEST_F(VideoLive, AHundredSchedulesBeforeThePassRunsGiveOnePass) {
  start_video();
  ASSERT_TRUE(pump_until([] { return true; }));
  auto video = current();
  std::uint64_t before = video->passes;
  for (int i = 0; i < 100; ++i) schedule_pass(app());
  EXPECT_TRUE(video->scheduled);
  // The passes queued ahead of a job queued now: libmpv's own wake-ups may have queued the one
  // pass first (then the hundred found it queued), but none can queue a second before it runs.
  std::optional<std::uint64_t> ahead;
  platform::queue_job([&] { ahead = video->passes - before; });
  ASSERT_TRUE(pump_until([&] { return ahead.has_value(); }));
  EXPECT_LE(*ahead, 1u);
  EXPECT_TRUE(pump_until([&] { return video->passes > before && !video->scheduled; }));
}

}  // namespace
}  // namespace tk::video
