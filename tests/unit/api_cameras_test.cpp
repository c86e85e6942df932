#include <gtest/gtest.h>

#include "api/cameras.hpp"
#include "loopback_http.hpp"
#include "short_limits.hpp"

namespace tk::api {

void PrintTo(const Camera& c, std::ostream* os) { *os << "{" << c.id << ", \"" << c.name << "\"}"; }

namespace {

using namespace std::chrono_literals;
using tk::testing::LoopbackHttp;
using tk::testing::Scripted;
using tk::testing::SeenRequest;

constexpr const char* kNotList = "Ответ сервера не похож на список камер — проверьте адрес и порт";

TEST(ParseCameras, ReadsIdsAndNamesByTheListRules) {
  struct Case {
    const char* what;
    std::string xml;
    std::vector<Camera> expected;
  } cases[] = {
      {"uri forms",
       "<cameras>"
       "<camera><uri>/cameras/12</uri><name>Вход</name></camera>"
       "<camera><uri>/cameras/13/</uri><name>  Двор  </name></camera>"
       "<camera><uri>14</uri></camera>"
       "<camera><uri>+15</uri><name>   </name></camera>"
       "<camera><uri> /a//16// </uri><name><b>x</b></name></camera>"
       "</cameras>",
       {{12, "Вход"}, {13, "Двор"}, {14, "Камера 14"}, {15, "Камера 15"}, {16, "Камера 16"}}},
      {"skipped cameras",
       "<list>"
       "<camera><name>no uri</name></camera>"
       "<camera><uri></uri></camera>"
       "<camera><uri>///</uri></camera>"
       "<camera><uri>/cameras/-12</uri></camera>"
       "<camera><uri>/cameras/12a</uri></camera>"
       "<camera><uri>/cameras/4294967296</uri></camera>"
       "<camera><uri>/cameras/1/x</uri></camera>"
       "<camera><uri><!-- c -->/cameras/2</uri></camera>"
       "<camera><uri>   </uri><uri>/cameras/3</uri></camera>"
       "<camera><uri>/cameras/4294967295</uri></camera>"
       "</list>",
       {{4294967295u, "Камера 4294967295"}}},
      {"nesting, namespaces, duplicates and order",
       "<?xml version=\"1.0\"?><r xmlns:v=\"urn:x\"><group>"
       "<v:camera><v:uri>/c/1</v:uri><v:name>one</v:name>"
       "<camera><uri>/c/2</uri></camera></v:camera>"
       "<camera><uri>/c/1</uri><name>one again</name></camera>"
       "</group></r>",
       {{1, "one"}, {2, "Камера 2"}, {1, "one again"}}},
      {"text read as one run of character data",
       "<r><camera><uri>/cameras/<![CDATA[21]]></uri><name>A &amp; B</name></camera></r>",
       {{21, "A & B"}}},
      {"well-formed without cameras", "<html><body><p>hello</p></body></html>", {}},
      {"markup around the root, character references, an unbound prefix",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- list --><?pi x?>\n"
       "<q:r><q:camera><uri>&#x2F;c&#47;7</uri><name>&lt;Холл&gt; &#1041;</name></q:camera></q:r>\n<!-- end -->",
       {{7, "<Холл> Б"}}},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto got = parse_cameras(c.xml);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.what;
  }
}

TEST(ParseCameras, DecodesTheEncodingTheDeclarationNames) {
  // "Вход" in windows-1251 and in KOI8-R.
  const std::string cp1251 = "\xC2\xF5\xEE\xE4";
  const std::string koi8 = "\xF7\xC8\xCF\xC4";
  auto list = [](const std::string& decl, const std::string& name) {
    return decl + "<cameras><camera><uri>/cameras/3</uri><name>" + name + "</name></camera></cameras>";
  };
  struct Case {
    const char* what;
    std::string body;
    std::string name;
  } cases[] = {
      {"windows-1251", list("<?xml version=\"1.0\" encoding=\"windows-1251\"?>", cp1251), "Вход"},
      {"single quotes, blanks, another case", list("<?xml version='1.0' encoding = 'KOI8-R' ?>\n", koi8), "Вход"},
      {"Latin-1", list("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?>", "Caf\xE9"), "Café"},
      {"declared UTF-8: invalid bytes replaced", list("<?xml version=\"1.0\" encoding=\"utf-8\"?>", "A\xFF"), "A\uFFFD"},
      {"no declaration: UTF-8, invalid bytes replaced", list("", cp1251), "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"no encoding in the declaration: UTF-8", list("<?xml version=\"1.0\"?>", "Вход"), "Вход"},
      {"a byte order mark says UTF-8 over the declaration",
       list("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"windows-1251\"?>", "Вход"), "Вход"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto got = parse_cameras(c.body);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
    EXPECT_EQ(*got, (std::vector<Camera>{{3, c.name}})) << c.what;
  }
  // An encoding nobody knows, and a byte the declared one does not have, are not a list.
  for (std::string body : {list("<?xml version=\"1.0\" encoding=\"x-no-such\"?>", "a"),
                           list("<?xml version=\"1.0\" encoding=\"windows-1251\"?>", "\x98")}) {
    ::testing::internal::CaptureStderr();
    auto got = parse_cameras(body);
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_EQ(got.error(), kNotList);
    EXPECT_EQ(logged.rfind("[error] список камер не разобрался: ", 0), 0u) << logged;
  }
}

TEST(ParseCameras, RefusesWhatIsNotAnXmlDocument) {
  using namespace std::string_view_literals;
  const std::string_view bad[] = {
      "",
      "   ",
      "<!DOCTYPE html><html><body></body></html>",
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"x\">]><r><camera><uri>1</uri></camera></r>",
      "<html><body><br></body></html>",
      "<cameras><camera>",
      "not xml at all",
      "<a/><b/>",
      "{\"cameras\": []}",
      // Faults inside the root element.
      "<cameras><camera id=\"1\" id=\"2\"><uri>1</uri></camera></cameras>",
      "<cameras><camera><uri>1</uri><name>A&nbsp;B</name></camera></cameras>",
      "<cameras><camera><uri>1</uri><name>A & B</name></camera></cameras>",
      "<cameras><camera><uri>1</uri><name>A ]]> B</name></camera></cameras>",
      "<cameras><?xml version=\"1.0\"?><camera><uri>1</uri></camera></cameras>",
      "<cameras><camera><uri>1</uri></camera></cameras><?xml version=\"1.0\"?>",
      "<cameras><camera><uri>1</uri><name>A</nam></camera></cameras>",
      "<cameras><camera><uri>1\x01</uri></camera></cameras>",
      "<cameras><camera><uri>1</uri></camera>\0</cameras>"sv,
      "<?xml version=\"1.0\"?><cameras><camera><uri>/cameras/3</uri><name>A</name></camera></cameras>\0<not xml & <<"sv,
  };
  for (std::string_view text : bad) {
    ::testing::internal::CaptureStderr();
    auto got = parse_cameras(text);
    std::string logged = ::testing::internal::GetCapturedStderr();
    if (got.ok()) {
      ADD_FAILURE() << "read as a list: " << text;
      continue;
    }
    EXPECT_EQ(got.error(), kNotList);
    EXPECT_EQ(logged.rfind("[error] список камер не разобрался: ", 0), 0u) << logged;
    EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "one entry only: " << logged;
  }
}

config::ServerConfig at(const LoopbackHttp& server, std::string login = "admin", std::string password = "pw") {
  config::ServerConfig s;
  s.host = "127.0.0.1";
  s.port = server.port();
  s.login = std::move(login);
  s.password = std::move(password);
  return s;
}

TEST(FetchCameras, AsksWithBasicAuthorisationAndReadsTheList) {
  LoopbackHttp server([](const SeenRequest&) {
    return Scripted::reply(200, "<cameras><camera><uri>/cameras/5</uri><name>Склад \xff</name></camera></cameras>");
  });
  auto got = fetch_cameras(at(server));
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(*got, (std::vector<Camera>{{5, "Склад \uFFFD"}}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/cameras");
  EXPECT_EQ(seen[0].header("Authorization"), "Basic YWRtaW46cHc=");
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
}

TEST(FetchCameras, TurnsStatusesAndBadBodiesIntoTheirTexts) {
  struct Case {
    Scripted reply;
    bool rejected;
    std::string text;
  } cases[] = {
      {Scripted::reply(401, "no"), true, "Неверный логин или пароль"},
      {Scripted::reply(403, "no"), false, "Этой учётной записи не разрешён список камер"},
      {Scripted::reply(500, "oops"), false, "Сервер ответил 500"},
      {Scripted::reply(404, ""), false, "Сервер ответил 404"},
      // A non-2xx body is never read, even one that never ends.
      {Scripted{"HTTP/1.1 502 X\r\nContent-Length: 9999\r\n\r\n", {}, true}, false, "Сервер ответил 502"},
      {Scripted::reply(200, "<!DOCTYPE html><html></html>"), false, kNotList},
      {Scripted::reply(200, ""), false, kNotList},
      {Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<cameras>"}, false, "Сбой связи с сервером"},
      {Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<cameras>", {}, true}, false, "Сервер не отвечает"},
      {Scripted{Scripted::reply(200, "<cameras/>").bytes, 3s}, false, "Сервер не отвечает"},
  };
  tk::testing::ShortLimits limits(1500ms);
  for (auto& c : cases) {
    LoopbackHttp server([&](const SeenRequest&) { return c.reply; });
    ::testing::internal::CaptureStderr();
    auto got = fetch_cameras(at(server));
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().is_rejected(), c.rejected) << c.text;
    EXPECT_EQ(got.error().display(), c.text);
  }
}

TEST(FetchCameras, LogsTheAddressOfAnUnansweredRequest) {
  unsigned short port;
  {
    LoopbackHttp gone([](const SeenRequest&) { return Scripted::silent(); });
    port = gone.port();
  }
  config::ServerConfig s;
  s.host = "127.0.0.1";
  s.port = port;
  ::testing::internal::CaptureStderr();
  auto got = fetch_cameras(s);
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "Не удалось соединиться с сервером — проверьте адрес и порт");
  EXPECT_EQ(logged.rfind(fmt::format("[error] список камер с http://127.0.0.1:{}/cameras не пришёл: ", port), 0), 0u)
      << logged;
}

}  // namespace
}  // namespace tk::api
