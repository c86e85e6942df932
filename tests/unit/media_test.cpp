// Camera media facts, stream URLs and video signals against the stand-in server.
#include <gtest/gtest.h>

#include <future>

#include "api/address.hpp"
#include "server/auth_latch.hpp"
#include "app/commands.hpp"
#include "server/media.hpp"
#include "shell/shell.hpp"
#include "standin_server.hpp"

namespace tk {
namespace {

using nlohmann::json;
using tk::testing::Standin;

const CameraMedia kNone{};
const CameraMedia kAvc{api::Codec::Avc, false};
const CameraMedia kHevc{api::Codec::Hevc, false};
const CameraMedia kHevcSound{api::Codec::Hevc, true};

// The expectations fix the reading rules: "main" takes the "video" entry, while "sub" and even
// "Main" take "video2". Codec names match in any casing but only as whole strings, so " h264" with
// its leading space leaves the codec unknown, as does the number 264.
TEST(MediaFromState, CodecAndSoundOfEachStream) {
  // Sound is read apart from the codec, so it can be known while the codec is not.
  const CameraMedia sound{std::nullopt, true};
  struct Case {
    const char* state;  // the reply's "/result/state"
    const char* stream;
    CameraMedia expected;
  } cases[] = {
      {R"({"video_streams": {"video": {"codec": "h265"}, "video2": {"codec": "h264"}}})", "main", kHevc},
      {R"({"video_streams": {"video": {"codec": "h265"}, "video2": {"codec": "h264"}}})", "sub", kAvc},
      {R"({"video_streams": {"video": {"codec": "h265"}, "video2": {"codec": "h264"}}})", "Main", kAvc},
      {R"({"video_streams": {"video2": {"codec": "AVC1"}}})", "sub", kAvc},
      {R"({"video_streams": {"video2": {"codec": "avc"}}})", "sub", kAvc},
      {R"({"video_streams": {"video2": {"codec": "HEV1"}}})", "sub", kHevc},
      {R"({"video_streams": {"video2": {"codec": "hvc1"}}})", "sub", kHevc},
      {R"({"video_streams": {"video2": {"codec": "HEVC"}}})", "sub", kHevc},
      {R"({"video_streams": {"video2": {"codec": "mp4v"}}})", "sub", kNone},
      {R"({"video_streams": {"video2": {"codec": " h264"}}})", "sub", kNone},
      {R"({"video_streams": {"video2": {"codec": 264}}})", "sub", kNone},
      {R"({"video_streams": {"video": {"codec": "h264"}}})", "sub", kNone},
      {R"({})", "sub", kNone},
      // Sound: the entry's presence, unless its "signal" is exactly "no".
      {R"({"audio_streams": {"audio": {"signal": "yes"}}})", "sub", sound},
      {R"({"audio_streams": {"audio": {"signal": "no"}}})", "sub", kNone},
      {R"({"audio_streams": {"audio": {"signal": "NO"}}})", "sub", sound},
      {R"({"audio_streams": {"audio": {"signal": false}}})", "sub", sound},
      {R"({"audio_streams": {"audio": {}}})", "sub", sound},
      {R"({"audio_streams": {"audio": null}})", "sub", sound},
      {R"({"audio_streams": {"audio": "no"}})", "sub", sound},
      {R"({"audio_streams": {"audio2": {}}})", "sub", kNone},
  };
  for (const auto& c : cases) {
    json reply = {{"result", {{"state", json::parse(c.state)}}}};
    EXPECT_EQ(media_from_state(reply, c.stream), c.expected) << c.state << " " << c.stream;
  }
  EXPECT_EQ(media_from_state(json::array(), "sub"), kNone);
  EXPECT_EQ(to_json(kHevcSound).dump(), R"({"codec":"hevc","hasAudio":true})");
  EXPECT_EQ(to_json(kNone).dump(), R"({"codec":null,"hasAudio":false})");
}

// Camera 2 is the only one declared with sound. Camera 3 replies with a codec that the table above
// leaves unknown, which serves the checks on what is not cached, and camera 7 reports a lost
// signal.
json scenario() {
  return {{"overlay", false},
          {"sub_size", "320x180"},
          {"main_size", "320x180"},
          {"cameras",
           {{{"id", 1}, {"codec", "avc"}},
            {{"id", 2}, {"codec", "hevc"}, {"audio", true}},
            {{"id", 3}, {"state", {{"video_streams", {{"video2", {{"codec", "mp4v"}}}}}}}},
            {{"id", 7}, {"signal", "lost"}}}}};
}

// Each test starts with a fresh AppState, so the media cache and the login latch do not carry over
// between tests.
class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config c;
    c.server = standin_.server();
    c.connected = true;
    state_ = std::make_unique<AppState>(c);
    shell::set_test_hooks({[this](std::string_view, std::string_view name, std::string_view payload) -> Status {
                             std::lock_guard lk(m_);
                             events_.push_back(std::string(name) + " " + std::string(payload));
                             return {};
                           },
                           {}});
  }
  // The hook captures this, so it must be gone before the fixture is destroyed.
  void TearDown() override { shell::set_test_hooks({}); }

  // Takes a plain function pointer, so the lambdas passed in cannot capture. A failed ASSERT
  // leaves only this helper; the test body goes on.
  void change(void (*f)(config::Config&)) { ASSERT_TRUE(state_->config.with(f)); }
  config::ServerConfig server() { return state_->config.get()->server; }
  // Requests of a route; for "rpc", only those of one method when it is named.
  size_t sent(const std::string& route, const std::string& method = "") {
    size_t n = 0;
    for (auto& r : standin_.requests(route)) {
      // This is a substring search over the raw body, so a method whose name contains the given
      // one would count too.
      if (method.empty() || r.value("body", "").find(method) != std::string::npos) ++n;
    }
    return n;
  }
  size_t sent_anything() { return sent("version") + sent("sessions") + sent("rpc") + sent("stream"); }
  // A command through the dispatcher, as the page would send it.
  std::string command(const std::string& name, json args) {
    // The callback's reference to this promise holds because get() blocks until the callback has
    // run; a command that never answers would hang the test.
    std::promise<Result<std::string>> answered;
    answer_command(*state_, {"widget", name, std::move(args)},
                   [&](Result<std::string> r) { answered.set_value(std::move(r)); });
    auto r = answered.get_future().get();
    return r ? *r : "error: " + r.error();
  }
  std::vector<std::string> events() {
    std::lock_guard lk(m_);
    return events_;
  }

  // Declared first, so it is built before SetUp asks it for server() and outlives state_.
  Standin standin_{scenario()};
  std::unique_ptr<AppState> state_;
  std::mutex m_;
  std::vector<std::string> events_;
};

// The newline pins the end of the entry, so a line that goes on with more text does not match; the
// start is not pinned.
bool has(const std::string& logged, const std::string& entry) { return logged.find(entry + "\n") != std::string::npos; }

TEST_F(Media, FactsComeFromTheStateAndAreCachedWhenTheCodecIsKnown) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(command("camera_media", {{"camera", 2}, {"stream", "sub"}}), R"({"codec":"hevc","hasAudio":true})");
  EXPECT_EQ(*camera_media(*state_, 1, "main"), kAvc);
  EXPECT_EQ(*camera_media(*state_, 3, "sub"), kNone);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(logged, "[info] камера 2: кодек hevc, звук есть")) << logged;
  EXPECT_TRUE(has(logged, "[info] камера 1: кодек avc, звук нет")) << logged;
  EXPECT_TRUE(has(logged, "[info] камера 3: кодек неизвестен, звук нет")) << logged;
  EXPECT_EQ(sent("rpc", "get_camera_state"), 3u);

  // Known codecs answer from the cache, also after a change of credentials; the unknown one
  // asks again.
  change([](config::Config& c) { c.server.password = "changed"; });
  // The count stays at 3 below: these answers come from entries made under the old password.
  EXPECT_EQ(*camera_media(*state_, 2, "sub"), kHevcSound);
  EXPECT_EQ(*camera_media(*state_, 1, "main"), kAvc);
  EXPECT_EQ(sent("rpc", "get_camera_state"), 3u);
  change([](config::Config& c) { c.server.password = "admin"; });
  EXPECT_EQ(*camera_media(*state_, 3, "sub"), kNone);
  EXPECT_EQ(sent("rpc", "get_camera_state"), 4u);
  // A state request that succeeds with an unknown codec does not fall back to the stream probe.
  EXPECT_EQ(sent("stream"), 0u);
  auto cached = cached_media(*state_, media_key(server(), 2, "sub"));
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(**cached, kHevcSound);
  // The key holds origin, camera and stream but no login or password, which is why the entries
  // outlive a password change.
  EXPECT_EQ(media_key(server(), 2, "sub"), api::origin(server()) + "|2|sub");
}

// Each closed setting must yield plain empty answers, not errors, and no traffic at all. A host of
// blanks and a login of one no-break space count as empty.
TEST_F(Media, TheGateSendsNothing) {
  void (*closed[])(config::Config&) = {
      [](config::Config& c) { c.connected = false; },
      [](config::Config& c) { c.server.host = " \t "; },
      [](config::Config& c) { c.server.login = "\u00a0"; },
  };
  config::Config open = *state_->config.get();
  for (auto f : closed) {
    change(f);
    EXPECT_EQ(*camera_media(*state_, 1, "sub"), kNone);
    EXPECT_EQ(*camera_signal(*state_, 1, "sub"), rpc::VideoSignal::Unknown);
    // Reopened after each case, so that the next one is closed by its own setting alone.
    ASSERT_TRUE(state_->config.set(open));
  }
  ASSERT_TRUE(state_->login_rejected.set(true));
  EXPECT_EQ(*camera_media(*state_, 1, "sub"), kNone);
  EXPECT_EQ(command("camera_signal", {{"camera", 1}, {"stream", "sub"}}), R"("unknown")");
  EXPECT_EQ(sent_anything(), 0u);
  // The gate's empty facts must not be stored, or they would hide the real ones once it opens.
  EXPECT_TRUE(state_->media_cache.get()->empty());
}

TEST_F(Media, AFailedStateRequestFallsBackToTheProbe) {
  // A fault hits one request and is then spent, which is why it is set again below before the
  // second failure.
  standin_.control("fault", {{"route", "rpc"}, {"method", "get_camera_state"}, {"status", 500}});
  ::testing::internal::CaptureStderr();
  // The probe knows no sound: the camera's sound is lost for the rest of the run.
  EXPECT_EQ(*camera_media(*state_, 2, "sub"), kHevc);
  // Answered from the cache: the probed codec was stored with no sound, so one state request and
  // one stream request are all that went out.
  EXPECT_EQ(*camera_media(*state_, 2, "sub"), kHevc);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(logged, "[error] состояние камеры 2 не пришло: Сервер вернул ошибку (500)")) << logged;
  EXPECT_TRUE(has(logged, "[info] камера 2: кодек hevc, звук нет")) << logged;
  EXPECT_EQ(sent("rpc", "get_camera_state"), 1u);
  EXPECT_EQ(sent("stream"), 1u);

  standin_.control("fault", {{"route", "rpc"}, {"method", "get_camera_state"}, {"status", 500}});
  standin_.control("fault", {{"route", "stream"}, {"status", 404}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(*camera_media(*state_, 1, "main"), kNone);
  logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(logged, "[error] кодек камеры 1 не определён и по заголовку потока: Сервер ответил 404")) << logged;
  EXPECT_TRUE(has(logged, "[info] камера 1: кодек неизвестен, звук нет")) << logged;
  // Nothing was cached, so the next request asks again.
  EXPECT_EQ(*camera_media(*state_, 1, "main"), kAvc);
  // One for camera 2, then two for camera 1: the failed one and the repeat.
  EXPECT_EQ(sent("rpc", "get_camera_state"), 3u);
}

// A rejected login is not an ordinary failure: it raises the latch and sends an event, logs
// neither of the usual failure lines, and must not go on to the probe, which would send the same
// bad credentials again.
TEST_F(Media, ARejectedLoginRaisesTheLatchAndProbesNothing) {
  change([](config::Config& c) { c.server.password = "wrong"; });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(*camera_media(*state_, 1, "sub"), kNone);
  EXPECT_TRUE(*auth_rejected(*state_));
  // Lowered by hand, since a raised latch would answer camera_signal at the gate and no second
  // rejection would happen. Setting it directly adds no event, so two rejections give exactly two.
  ASSERT_TRUE(state_->login_rejected.set(false));
  EXPECT_EQ(*camera_signal(*state_, 1, "sub"), rpc::VideoSignal::Unknown);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(*auth_rejected(*state_));
  EXPECT_EQ(logged.find("не пришло"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("не выяснить"), std::string::npos) << logged;
  EXPECT_EQ(sent("stream"), 0u);
  EXPECT_TRUE(state_->media_cache.get()->empty());
  EXPECT_EQ(events(), (std::vector<std::string>{"auth-failed true", "auth-failed true"}));
}

TEST_F(Media, SignalFillsTheCacheFromItsReply) {
  EXPECT_EQ(command("camera_signal", {{"camera", 1}, {"stream", "sub"}}), R"("live")");
  // The same reply carried the codec, so this call adds no request and the count stays at 1.
  EXPECT_EQ(*camera_media(*state_, 1, "sub"), kAvc);
  EXPECT_EQ(sent("rpc", "get_camera_state"), 1u);
  EXPECT_EQ(*camera_signal(*state_, 7, "main"), rpc::VideoSignal::Lost);

  standin_.control("fault", {{"route", "rpc"}, {"method", "get_camera_state"}, {"status", 500}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(*camera_signal(*state_, 2, "sub"), rpc::VideoSignal::Unknown);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(logged, "[error] сигнал камеры 2 не выяснить: Сервер вернул ошибку (500)")) << logged;
  // Unlike camera_media, a failed signal request does not turn to the stream.
  EXPECT_EQ(sent("stream"), 0u);
}

TEST_F(Media, StreamUrlTakesRtspOnlyWithAValidPort) {
  const std::string http1 = api::stream_url(server(), 1, "sub");
  EXPECT_EQ(*camera_stream_url(*state_, 1, "sub"), http1);
  EXPECT_EQ(*camera_stream_url(*state_, 2, "sub"), api::stream_url(server(), 2, "sub") + "&audio=1");
  EXPECT_EQ(sent("rpc", "get_server_info"), 0u);

  change([](config::Config& c) { c.rtsp = true; });
  size_t asked = 0;
  // Out of range (0, 70000 and -1), fractional, a string and null: each is refused, falls back to
  // HTTP and is not remembered, so the count rises by one a turn and reaches 6.
  for (json port : {json(0), json(70000), json(-1), json(554.5), json("554"), json(nullptr)}) {
    standin_.control("config", {{"rtsp_port", port}});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(*camera_stream_url(*state_, 1, "sub"), http1) << port;
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(logged, "[error] сервер не назвал порт RTSP в ответе get_server_info")) << logged;
    EXPECT_TRUE(has(logged, "[info] камера 1: порт RTSP неизвестен — играю по HTTP")) << logged;
    EXPECT_EQ(sent("rpc", "get_server_info"), ++asked) << "an unaccepted port is asked for again";
  }

  standin_.control("fault", {{"route", "rpc"}, {"method", "get_server_info"}, {"status", 500}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(*camera_stream_url(*state_, 1, "sub"), http1);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(logged, "[error] порт RTSP не выяснился: Сервер вернул ошибку (500)")) << logged;
  EXPECT_TRUE(has(logged, "[info] камера 1: порт RTSP неизвестен — играю по HTTP")) << logged;
  ++asked;

  standin_.control("config", {{"rtsp_port", 554}});
  EXPECT_EQ(*camera_stream_url(*state_, 1, "sub"), api::rtsp_url(server(), 554, 1, "sub", false));
  EXPECT_EQ(*camera_stream_url(*state_, 2, "main"), api::rtsp_url(server(), 554, 2, "main", true));
  // Two URLs but one request: with the failed one above as the seventh, asked goes from 7 to 8.
  EXPECT_EQ(sent("rpc", "get_server_info"), ++asked) << "the port is learnt once";
}

// The port is remembered for the credentials it was learnt with, unlike the media facts, whose key
// leaves them out.
TEST_F(Media, StreamUrlPortIsLearntAgainForOtherCredentialsAndNotAskedWhileRejected) {
  standin_.control("config", {{"rtsp_port", 8554}});
  change([](config::Config& c) { c.rtsp = true; });
  EXPECT_EQ(*camera_stream_url(*state_, 1, "sub"), api::rtsp_url(server(), 8554, 1, "sub", false));
  EXPECT_EQ(sent("rpc", "get_server_info"), 1u);

  // Other credentials: the port is asked for again (the stream's facts stay cached).
  standin_.control("config", {{"password", "new"}});
  // Server and client move to the new password together, so the login stays valid and only the
  // change itself causes the second port request.
  change([](config::Config& c) { c.server.password = "new"; });
  EXPECT_EQ(*camera_stream_url(*state_, 1, "sub"), api::rtsp_url(server(), 8554, 1, "sub", false));
  EXPECT_EQ(sent("rpc", "get_server_info"), 2u);

  // The port request itself rejected: HTTP, the latch raised.
  change([](config::Config& c) { c.server.password = "old"; });
  ::testing::internal::CaptureStderr();
  // The server still expects "new". Camera 1's facts are cached, so the port request is the one
  // that meets the rejection.
  EXPECT_EQ(*camera_stream_url(*state_, 1, "sub"), api::stream_url(server(), 1, "sub"));
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(*auth_rejected(*state_));
  EXPECT_TRUE(has(logged, "[info] камера 1: порт RTSP неизвестен — играю по HTTP")) << logged;
  EXPECT_EQ(logged.find("порт RTSP не выяснился"), std::string::npos) << logged;

  // While the latch is raised nothing is sent at all.
  size_t before = sent_anything();
  ::testing::internal::CaptureStderr();
  // Camera 2 has sound, yet this URL lacks "&audio=1": its facts were not learnt earlier in this
  // test, and the latch keeps them from being asked for.
  EXPECT_EQ(*camera_stream_url(*state_, 2, "sub"), api::stream_url(server(), 2, "sub"));
  logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(logged, "[info] камера 2: порт RTSP неизвестен — играю по HTTP")) << logged;
  EXPECT_EQ(sent_anything(), before);
}

}  // namespace
}  // namespace tk
