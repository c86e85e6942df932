#include <gtest/gtest.h>

#include "api/address.hpp"
#include "log/log.hpp"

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

TEST(RtspUrl, PercentEncodesTheCredentialsAndAlwaysSaysRtsp) {
  auto s = server(" https://cam.local// ", 9786, config::Protocol::Https);
  EXPECT_EQ(rtsp_url(s, 554, 3, "main", false), "rtsp://admin:secret@cam.local:554/cameras/3/streaming/main");
  EXPECT_EQ(rtsp_url(s, 8554, 3, "odd", true), "rtsp://admin:secret@cam.local:8554/cameras/3/streaming/odd?audio=1");

  struct Case {
    std::string login, password, userinfo;
  } cases[] = {
      {"alice", "s3cr+t/=?#@: x", "alice:s3cr%2Bt%2F%3D%3F%23%40%3A%20x"},
      {"a@b:c", "p/w@:d", "a%40b%3Ac:p%2Fw%40%3Ad"},
      {"Az09-._~", "-._~", "Az09-._~:-._~"},                   // unreserved: as typed
      {"u", "!$&'()*,;=[]", "u:%21%24%26%27%28%29%2A%2C%3B%3D%5B%5D"},
      {"u", "100%41", "u:100%2541"},                            // a typed "%41" is not taken as encoded
      {"оп", "\t\x7f", "%D0%BE%D0%BF:%09%7F"},                   // UTF-8 bytes, upper-case hex
      {"", "", ":"},
  };
  for (const auto& c : cases) {
    auto url = rtsp_url(server("10.0.0.5", 9786, config::Protocol::Http, c.login, c.password), 554, 1, "sub", false);
    EXPECT_EQ(url, "rtsp://" + c.userinfo + "@10.0.0.5:554/cameras/1/streaming/sub") << c.password;
    // The log's masking finds the whole user information, so no part of the password is left.
    EXPECT_EQ(log::mask_secrets("mpv: открываю " + url),
              "mpv: открываю rtsp://…@10.0.0.5:554/cameras/1/streaming/sub")
        << c.password;
  }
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
