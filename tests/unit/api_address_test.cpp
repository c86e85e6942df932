#include <gtest/gtest.h>

#include "api/address.hpp"

namespace tk::api {
namespace {

config::ServerConfig server(std::string host, std::uint16_t port = 9786, config::Protocol p = config::Protocol::Http,
                            std::string login = "admin", std::string password = "secret") {
  config::ServerConfig s;
  s.host = std::move(host);
  s.port = port;
  s.protocol = p;
  s.login = std::move(login);
  s.password = std::move(password);
  return s;
}

TEST(Origin, NormalisesTheTypedHost) {
  struct Case {
    std::string host;
    std::uint16_t port;
    config::Protocol protocol;
    std::string expected;
  } cases[] = {
      {" http://192.168.0.10/// ", 9786, config::Protocol::Https, "https://192.168.0.10:9786"},
      {"http://https://10.0.0.5", 9786, config::Protocol::Http, "http://10.0.0.5:9786"},
      {"https://http://10.0.0.5", 9786, config::Protocol::Http, "http://http://10.0.0.5:9786"},
      {"http://http://https://https://cam.local/", 80, config::Protocol::Http, "http://cam.local:80"},
      {"HTTP://10.0.0.5", 9786, config::Protocol::Http, "http://HTTP://10.0.0.5:9786"},
      {"10.0.0.5:8080", 9786, config::Protocol::Http, "http://10.0.0.5:8080:9786"},
      {"http://", 9786, config::Protocol::Http, "http://http::9786"},
      {"", 9786, config::Protocol::Http, "http://:9786"},
      {"\u00a0cam.local/path/\t", 1, config::Protocol::Https, "https://cam.local/path:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(origin(server(c.host, c.port, c.protocol)), c.expected) << c.host;
}

TEST(AuthQuery, EscapesOnlyThePlusOfTheBase64) {
  struct Case {
    std::string login, password, expected;
  } cases[] = {
      {"admin", "secret", "authorization=Basic%20YWRtaW46c2VjcmV0"},
      {"admin", "~~~?", "authorization=Basic%20YWRtaW46fn5%2BPw=="},
      {"u", ">\u00ff\u00ff", "authorization=Basic%20dTo%2Bw7/Dvw=="},
      {"", "", "authorization=Basic%20Og=="},
      {"оператор", "пароль", "authorization=Basic%200L7Qv9C10YDQsNGC0L7RgDrQv9Cw0YDQvtC70Yw="},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth_query(server("h", 9786, config::Protocol::Http, c.login, c.password)), c.expected) << c.password;
}

TEST(StreamUrl, JoinsOriginCameraStreamAndCredentials) {
  auto s = server("http://10.0.0.5/", 9786, config::Protocol::Https);
  EXPECT_EQ(stream_url(s, 7, "sub"),
            "https://10.0.0.5:9786/cameras/7/streaming/sub.mp4?authorization=Basic%20YWRtaW46c2VjcmV0");
  EXPECT_EQ(stream_url(s, 4294967295u, "Main x"),
            "https://10.0.0.5:9786/cameras/4294967295/streaming/Main x.mp4?authorization=Basic%20YWRtaW46c2VjcmV0");
}

TEST(RtspUrl, KeepsCredentialsAsTypedAndAlwaysSaysRtsp) {
  auto s = server(" https://cam.local// ", 9786, config::Protocol::Https, "a@b:c", "p/w@:d");
  EXPECT_EQ(rtsp_url(s, 554, 3, "main", false), "rtsp://a@b:c:p/w@:d@cam.local:554/cameras/3/streaming/main");
  EXPECT_EQ(rtsp_url(s, 8554, 3, "odd", true), "rtsp://a@b:c:p/w@:d@cam.local:8554/cameras/3/streaming/odd?audio=1");
}

TEST(ReadU32, AcceptsAnOptionalPlusAndDigitsOnly) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"12", 12u},           {"+12", 12u},          {"007", 7u},       {"4294967295", 4294967295u},
      {"4294967296", {}},    {"-12", {}},           {"12a", {}},       {"", {}},
      {"+", {}},             {" 1", {}},            {"++1", {}},       {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_u32(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tk::api
