// The HLS relay against the project's stand-in server and its ffmpeg streams.
#include <gtest/gtest.h>

#include <set>

#include "relay/relay.hpp"
#include "standin_server.hpp"
#include "stream_source.hpp"

namespace tk {
namespace {

using nlohmann::json;
using tk::testing::Standin;

std::string fetch(const std::string& url) {
  auto client = api::build_client();
  if (!client) return {};
  api::HttpRequest req;
  req.url = url;
  auto ex = client->send(req);
  return ex.status == 200 ? ex.body : std::string();
}

std::uint64_t newest_seq(relay::Relay& r) {
  auto s = r.state().get();
  return s && !s->segments.empty() ? s->segments.back().seq : 0;
}

TEST(RelayStandin, H265CameraRelayedAndResumedAfterADrop) {
  Standin standin({{"overlay", false},
                   {"sub_size", "320x180"},
                   {"cameras", {{{"id", 2}, {"codec", "hevc"}, {"hevc_tag", "hev1"}}}}});
  AppState app(config::Config{});
  auto url = relay::start_relay(app, standin.server(), 2, "sub");
  ASSERT_TRUE(url.ok()) << url.error();
  auto& relay = *app.relay_slot.value;

  auto streams = standin.requests("stream");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["path"], "/cameras/2/streaming/sub.mp4");
  EXPECT_EQ(streams[0]["headers"], json::parse(R"([["Host","127.0.0.1:)" + std::to_string(standin.server().port) +
                                               R"("],["Authorization","Basic YWRtaW46YWRtaW4="],["Accept","*/*"]])"));

  std::string init = fetch(relay.url("/init.mp4"));
  EXPECT_NE(init.find("hvc1"), std::string::npos);
  EXPECT_EQ(init.find("hev1"), std::string::npos);
  std::set<std::string> probed;
  std::string cmd = fmt::format("ffprobe -v error -show_entries stream=codec_name,codec_tag_string -of csv=p=0 {} 2>&1", *url);
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) {
      std::string line(buf);
      if (line.back() == '\n') line.pop_back();
      if (!line.empty()) probed.insert(line);
    }
    EXPECT_EQ(pclose(p), 0);
  }
  EXPECT_EQ(probed, (std::set<std::string>{"hevc,hvc1"}));

  // The server ends the stream: the relay reconnects after its pause and numbering goes on.
  auto before = newest_seq(relay);
  ::testing::internal::CaptureStderr();
  standin.control("drop", {{"camera", 2}});
  EXPECT_TRUE(mp4test::eventually([&] { return standin.requests("stream").size() == 2; }));
  EXPECT_TRUE(mp4test::eventually([&] { return newest_seq(relay) > before + 1; }));
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("ретранслятор: чтение прервано (поток закончился), переподключаюсь"), std::string::npos)
      << logged;

  // A refused login on a fresh key fails the start with the status.
  auto refused = relay::start_relay(app, standin.server("wrong"), 2, "main");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "сервер ответил 401");
}

}  // namespace
}  // namespace tk
