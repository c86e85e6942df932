#include <gtest/gtest.h>

#include <atomic>

#include "api/http.hpp"
#include "loopback_http.hpp"
#include "short_limits.hpp"

namespace tk::api {
namespace {

using namespace std::chrono_literals;
using tk::testing::LoopbackHttp;
using tk::testing::Scripted;
using tk::testing::SeenRequest;
using tk::testing::ShortLimits;

HttpExchange send(HttpRequest req) {
  auto client = build_client();
  EXPECT_TRUE(client.ok());
  return client->send(req);
}

TEST(Report, SortsTransportErrorsIntoFourTexts) {
  struct Case {
    CURLcode code;
    const char* text;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, "Сервер не отвечает"},
      {CURLE_COULDNT_RESOLVE_HOST, "Не удалось соединиться с сервером — проверьте адрес и порт"},
      {CURLE_COULDNT_CONNECT, "Не удалось соединиться с сервером — проверьте адрес и порт"},
      {CURLE_SSL_CONNECT_ERROR, "Не удалось соединиться с сервером — проверьте адрес и порт"},
      {CURLE_PEER_FAILED_VERIFICATION, "Не удалось соединиться с сервером — проверьте адрес и порт"},
      {CURLE_URL_MALFORMAT, "Некорректный адрес сервера"},
      {CURLE_FAILED_INIT, "Некорректный адрес сервера"},
      {CURLE_RECV_ERROR, "Сбой связи с сервером"},
      {CURLE_PARTIAL_FILE, "Сбой связи с сервером"},
      {CURLE_WEIRD_SERVER_REPLY, "Сбой связи с сервером"},
      {CURLE_TOO_MANY_REDIRECTS, "Сбой связи с сервером"},
      {CURLE_UNSUPPORTED_PROTOCOL, "Сбой связи с сервером"},  // also a reply in no known protocol
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    ServerError e = report("запрос X не прошёл", {c.code, "описание"});
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(e.is_rejected());
    EXPECT_EQ(e.display(), c.text) << c.code;
    EXPECT_EQ(logged, "[error] запрос X не прошёл: описание\n");
  }
  EXPECT_EQ(ServerError::rejected().display(), "Неверный логин или пароль");
}

TEST(HttpClient, SendsTitleCaseHeadersWithAcceptAndNoUserAgent) {
  LoopbackHttp server([](const SeenRequest&) { return Scripted::reply(200, "ok"); });
  HttpRequest get;
  get.url = server.base() + "/cameras";
  get.basic = std::make_pair("admin", "se:cret");
  auto ex = send(get);
  ASSERT_FALSE(ex.error) << ex.error->description;
  EXPECT_EQ(ex.status, 200);
  EXPECT_EQ(ex.body, "ok");

  HttpRequest post;
  post.method = "POST";
  post.url = server.base() + "/rpc?x=1";
  post.headers = {"Content-Type: application/json"};
  post.body = R"({"a":1})";
  ASSERT_FALSE(send(post).error);

  HttpRequest empty_post;
  empty_post.method = "POST";
  empty_post.url = server.base() + "/users/a/sessions";
  empty_post.headers = {"Accept: application/json"};
  ASSERT_FALSE(send(empty_post).error);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")), "GET /cameras HTTP/1.1");
  EXPECT_EQ(seen[0].header_names(), (std::vector<std::string>{"Host", "Authorization", "Accept"}));
  EXPECT_EQ(seen[0].header("Authorization"), "Basic YWRtaW46c2U6Y3JldA==");
  EXPECT_EQ(seen[0].header("Accept"), "*/*");

  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/rpc?x=1");
  EXPECT_EQ(seen[1].header_names(), (std::vector<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"a":1})");

  EXPECT_EQ(seen[2].header_names(), (std::vector<std::string>{"Host", "Accept", "Content-Length"}));
  EXPECT_EQ(seen[2].header("Accept"), "application/json");
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
}

TEST(HttpClient, FollowsAtMostTenRedirects) {
  std::atomic<int> hops{0};
  LoopbackHttp server([&](const SeenRequest& r) {
    if (r.target.rfind("/hop/", 0) == 0) {
      int n = std::stoi(r.target.substr(5));
      ++hops;
      if (n > 0) return Scripted::reply(302, "", {fmt::format("Location: /hop/{}", n - 1)});
      return Scripted::reply(200, "arrived");
    }
    return Scripted::reply(404, "");
  });
  HttpRequest ten;
  ten.url = server.base() + "/hop/10";
  auto ok = send(ten);
  ASSERT_FALSE(ok.error) << ok.error->description;
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "arrived");
  EXPECT_EQ(hops.load(), 11);

  HttpRequest eleven;
  eleven.url = server.base() + "/hop/11";
  auto too_many = send(eleven);
  ASSERT_TRUE(too_many.error);
  EXPECT_FALSE(too_many.answered());
  EXPECT_EQ(too_many.error->code, CURLE_TOO_MANY_REDIRECTS);
}

TEST(HttpClient, FollowsNoRedirectToAnotherProtocol) {
  tk::testing::SilentListener elsewhere;
  for (const char* scheme : {"ftp", "ftps"}) {
    LoopbackHttp server([&](const SeenRequest&) {
      return Scripted::reply(302, "", {fmt::format("Location: {}://127.0.0.1:{}/pub/", scheme, elsewhere.port())});
    });
    HttpRequest req;
    req.url = server.base() + "/cameras";
    ::testing::internal::CaptureStderr();
    auto ex = send(req);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ex.error) << scheme;
    EXPECT_EQ(ex.error->code, CURLE_UNSUPPORTED_PROTOCOL) << scheme;
    EXPECT_EQ(server.requests().size(), 1u) << scheme;
    EXPECT_FALSE(elsewhere.reached()) << scheme;
  }
}

TEST(HttpClient, LeavesTheBodyUnreadWhenTheCallerSaysSo) {
  // The head arrives, the body never does: without reading it the request ends at once.
  LoopbackHttp server([](const SeenRequest&) {
    return Scripted{"HTTP/1.1 500 X\r\nContent-Length: 100\r\n\r\npartial", {}, true};
  });
  ShortLimits limits(3s);
  HttpRequest req;
  req.url = server.base() + "/cameras";
  req.read_body_if = [](long status) { return status < 300; };
  auto started = std::chrono::steady_clock::now();
  auto ex = send(req);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(ex.error);
  EXPECT_EQ(ex.status, 500);
  EXPECT_FALSE(ex.body_read);

  // Read, the same reply times out after its head: a read failure with the status known.
  req.read_body_if = nullptr;
  auto read = send(req);
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(read.status, 500);
}

TEST(HttpClient, FailuresReachTheRightClass) {
  ShortLimits limits(1s);
  LoopbackHttp silent([](const SeenRequest&) { return Scripted::silent(); });
  LoopbackHttp cut([](const SeenRequest&) { return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"}; });
  LoopbackHttp garbage([](const SeenRequest&) { return Scripted{"\x01\x02 not http at all\r\n\r\n"}; });

  // A port that was just free: nothing listens there.
  unsigned short closed_port;
  {
    LoopbackHttp gone([](const SeenRequest&) { return Scripted::silent(); });
    closed_port = gone.port();
  }

  struct Case {
    std::string url;
    bool answered;
    const char* text;
  } cases[] = {
      {silent.base() + "/x", false, "Сервер не отвечает"},
      {fmt::format("http://127.0.0.1:{}/x", closed_port), false,
       "Не удалось соединиться с сервером — проверьте адрес и порт"},
      {"http://:9786/cameras", false, "Некорректный адрес сервера"},
      {"http://10.0.0.5:8080:9786/cameras", false, "Некорректный адрес сервера"},
      {"http://host with blank:9786/cameras", false, "Некорректный адрес сервера"},
      {cut.base() + "/x", true, "Сбой связи с сервером"},
      {garbage.base() + "/x", false, "Сбой связи с сервером"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    auto ex = send(req);
    ASSERT_TRUE(ex.error) << c.url;
    EXPECT_EQ(ex.answered(), c.answered) << c.url;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(report("ctx", *ex.error).display(), c.text) << c.url << ": " << ex.error->description;
    (void)::testing::internal::GetCapturedStderr();
  }
}

TEST(HttpClient, StopTokenEndsAHangingRequest) {
  LoopbackHttp silent([](const SeenRequest&) { return Scripted::silent(); });
  std::stop_source stop;
  HttpRequest req;
  req.url = silent.base() + "/stream";
  req.total_timeout = false;
  req.stop = stop.get_token();
  std::thread stopper([&] {
    silent.wait_for_requests(1);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto ex = send(req);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  ASSERT_TRUE(ex.error);
  EXPECT_EQ(ex.error->code, CURLE_ABORTED_BY_CALLBACK);
}

TEST(HttpClient, StreamsTheBodyUntilTheReaderStops) {
  LoopbackHttp server([](const SeenRequest&) {
    return Scripted{"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n\r\n" + std::string(4096, 'x'), {}, true};
  });
  HttpRequest req;
  req.url = server.base() + "/cameras/1/streaming/sub.mp4";
  req.total_timeout = false;
  size_t got = 0;
  req.on_data = [&](std::string_view chunk) {
    got += chunk.size();
    return got < 4096;
  };
  auto ex = send(req);
  EXPECT_FALSE(ex.error);
  EXPECT_EQ(ex.status, 200);
  EXPECT_EQ(got, 4096u);
  EXPECT_TRUE(ex.body.empty());
}

TEST(HttpClient, StallLimitEndsOnlyASilentConnection) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n\r\n";
  // Chunks 400 ms apart, each well inside the limit, for longer than the limit in all.
  Scripted trickle{head};
  for (int i = 0; i < 5; ++i) trickle.then.push_back({400ms, "chunk"});
  trickle.hang_after = true;
  struct Case {
    const char* what;
    Scripted script;
    bool answered;
    std::size_t body;
    bool slow_reader = false;  // the handler itself takes longer than the limit
  } cases[] = {
      {"no head", Scripted::silent(), false, 0},
      {"a head, then silence", Scripted{head + "start", {}, true}, true, 5},
      {"chunks keep coming, then silence", trickle, true, 25},
      // Its wait on its own side is no silence of the server: the next chunk, 200 ms after
      // the reader is back, still comes.
      {"a reader slower than the limit", Scripted{head + "start", {}, true, {{1700ms, "more"}}}, true, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackHttp server([&](const SeenRequest&) { return c.script; });
    HttpRequest req;
    req.url = server.base() + "/stream";
    req.total_timeout = false;
    req.stall_limit = 1s;
    std::size_t got = 0;
    req.on_data = [&](std::string_view chunk) {
      if (c.slow_reader && got == 0) std::this_thread::sleep_for(1500ms);
      got += chunk.size();
      return true;
    };
    auto started = std::chrono::steady_clock::now();
    auto ex = send(req);
    EXPECT_TRUE(ex.stalled);
    EXPECT_FALSE(ex.error);
    EXPECT_FALSE(ex.body_read);
    EXPECT_EQ(ex.answered(), c.answered);
    EXPECT_EQ(got, c.body);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartByOneCharacter) {
  using namespace std::string_literals;
  const std::string R = "\uFFFD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"камера 😀", "камера 😀"},
      {"a\0b"s, "a\0b"s},
      {"a\xff" "b", "a" + R + "b"},
      // A valid start cut short by a byte that cannot follow: one replacement, then that byte.
      {"\xE2\x82\x41", R + "A"},
      {"\xF0\x9F\x98" "x", R + "x"},
      {"end \xE2\x82", "end " + R},
      // Bytes that start no valid sequence: one each.
      {"\xC0\xAF", R + R},
      {"\xED\xA0\x80", R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\x80\xBF", R + R},
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tk::api
