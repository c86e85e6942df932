// The codec probe against live ffmpeg streams of the stand-in server and against scripted
// replies that place the tags exactly.
#include <gtest/gtest.h>

#include "api/probe.hpp"
#include "loopback_http.hpp"
#include "standin_server.hpp"

namespace tk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tk::testing::LoopbackHttp;
using tk::testing::Scripted;
using tk::testing::Standin;

std::string show(const Result<api::Codec>& r) { return r ? std::string(api::codec_name(*r)) : r.error(); }

TEST(ProbeCodec, LiveStreamsOfEachTag) {
  Standin standin({{"overlay", false},
                   {"sub_size", "320x180"},
                   {"cameras",
                    {{{"id", 1}, {"codec", "avc"}},
                     {{"id", 2}, {"codec", "hevc"}, {"hevc_tag", "hvc1"}},
                     {{"id", 3}, {"codec", "hevc"}, {"hevc_tag", "hev1"}}}}});
  EXPECT_EQ(show(api::probe_codec(standin.server(), 1, "sub")), "avc");
  EXPECT_EQ(show(api::probe_codec(standin.server(), 2, "sub")), "hevc");
  EXPECT_EQ(show(api::probe_codec(standin.server(), 3, "sub")), "hevc");

  auto asked = standin.requests("stream");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0]["path"], "/cameras/1/streaming/sub.mp4");
  EXPECT_EQ(asked[0]["auth_header"], true);
  EXPECT_NE(asked[0]["headers"].dump().find(R"(["Range","bytes=0-98303"])"), std::string::npos) << asked[0]["headers"];

  // 206 is a success like 200; 416 is not.
  standin.control("fault", {{"route", "stream"}, {"action", "pass"}, {"status", 206}});
  EXPECT_EQ(show(api::probe_codec(standin.server(), 1, "sub")), "avc");
  standin.control("fault", {{"route", "stream"}, {"status", 416}});
  EXPECT_EQ(show(api::probe_codec(standin.server(), 1, "sub")), "Сервер ответил 416");
}

std::string head(size_t length) {
  return fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", length);
}

TEST(ProbeCodec, TagsAcrossChunksPrecedenceAndEndings) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;  // 150 ms apart
    std::string expected;
    size_t declared = 0;              // Content-Length when it differs from the bytes sent
    bool hang = false;                // the connection then stays open and silent
  } cases[] = {
      {"a tag split across chunks", {"xhv", "c1" + std::string(500, 'y')}, "hevc"},
      {"both tags in one chunk", {"....avc1....hev1...."}, "hevc"},
      {"the probe ends with the first chunk that holds a tag", {"..avc1..", "..hvc1.."}, "avc"},
      // Only the byte count can end this one: the rest of the "stream" never comes.
      {"a server that ignores Range and sends no tag", {std::string(60000, 'x'), std::string(60000, 'x')},
       "Не удалось определить кодек потока", 10000000, true},
      {"a body that ends without a tag", {"no tags here"}, "Не удалось определить кодек потока"},
      {"a body cut short", {"avc"}, "Сбой связи с сервером", 1000},
  };
  for (const auto& c : cases) {
    size_t total = 0;
    for (const auto& piece : c.chunks) total += piece.size();
    LoopbackHttp server([&](const testing::SeenRequest&) {
      Scripted s{head(c.declared ? c.declared : total) + c.chunks[0]};
      s.hang_after = c.hang;
      for (size_t i = 1; i < c.chunks.size(); ++i) s.then.push_back({150ms, c.chunks[i]});
      return s;
    });
    config::ServerConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = server.port();
    cfg.login = "admin";
    ::testing::internal::CaptureStderr();
    auto r = api::probe_codec(cfg, 4, "main");
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(show(r), c.expected) << c.what;
    if (c.declared && !c.hang) {
      EXPECT_NE(logged.find("обрыв при чтении заголовка потока: "), std::string::npos) << logged;
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/cameras/4/streaming/main.mp4");
  }
}

// A head that comes but whose body does not: the 3 s read limit ends the probe, not the body
// 8 s later nor the client's 10 s. A scripted server sends the head at once; a live stream's
// head waits for ffmpeg's start, which on a busy machine may take most of the 10 s.
TEST(ProbeCodec, ABodyThatDoesNotComeEndsAtTheReadLimit) {
  LoopbackHttp server([](const testing::SeenRequest&) {
    Scripted s{head(1000)};
    s.then.push_back({8s, "..avc1.." + std::string(992, 'x')});
    return s;
  });
  config::ServerConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = server.port();
  cfg.login = "admin";
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(show(api::probe_codec(cfg, 1, "sub")), "Кодек не пришёл вовремя");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
}

TEST(ProbeCodec, NoServer) {
  config::ServerConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = 1;
  ::testing::internal::CaptureStderr();
  auto r = api::probe_codec(cfg, 4, "sub");
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(show(r), "Не удалось соединиться с сервером — проверьте адрес и порт");
  EXPECT_NE(logged.find("[error] заголовок потока камеры 4 не пришёл: "), std::string::npos) << logged;
}

}  // namespace
}  // namespace tk
