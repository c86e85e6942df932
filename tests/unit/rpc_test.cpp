/*
 * Drives the RPC client against a loopback HTTP server whose replies each test scripts, then
 * compares the results, the logged text and the requests that arrived. A call reads the server
 * version, chooses between a session and credentials in the address, and posts to /rpc; the choice
 * lives in an RpcAuth that the test passes to successive calls, so what one call learns shows in
 * the requests of the next. Order matters: replies are set before the call they shape, and stderr
 * is captured around calls whose log entries are compared. The last two tests exercise RpcAuth
 * alone: when it forgets its state, and how callers share it under a lock.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "api/address.hpp"
#include "loopback_http.hpp"
#include "rpc/rpc.hpp"

namespace tk::rpc {
namespace {

using tk::testing::LoopbackHttp;
using tk::testing::Scripted;
using tk::testing::SeenRequest;
using nlohmann::json;

// A server with a version query, sessions and an RPC endpoint, each scriptable.
struct FakeServer {
  // Held by answer() for the whole of each request. A test that changes a reply or the credentials
  // after calls have begun takes it too.
  std::mutex m;
  Scripted version = Scripted::reply(200, R"({"value":95})");
  std::optional<Scripted> session_reply;  // instead of issuing a session
  bool sessions_valid = true;             // issued sessions are accepted by /rpc
  std::set<std::string> valid;
  // Counts issued sessions even when they are not valid, so ids run s1, s2 and a test can tell a
  // renewed session from the first.
  int issued = 0;
  std::optional<Scripted> rpc_reply;      // instead of the usual answer
  // What /rpc accepts in place of a session, built from the same login and password that server()
  // uses by default. Overwriting it makes a client with the right password get a 401.
  std::string credentials = api::auth_query(server_config_for("admin", "pw"));
  // Declared last on purpose: members are destroyed in reverse order, so the server goes before
  // the mutex and the fields its handler reads through `this`.
  LoopbackHttp http{[this](const SeenRequest& r) { return answer(r); }};

  static config::ServerConfig server_config_for(std::string login, std::string password) {
    config::ServerConfig s;
    s.host = "127.0.0.1";
    s.login = std::move(login);
    s.password = std::move(password);
    return s;
  }
  // The port is known only once http exists, which is why the static helper leaves it out and this
  // method fills it in.
  config::ServerConfig server(std::string login = "admin", std::string password = "pw") {
    auto s = server_config_for(std::move(login), std::move(password));
    s.port = http.port();
    return s;
  }
  // Forgets the issued ids on the server side only; the client still holds its session and learns
  // of the loss from a 401.
  void expire_sessions() {
    std::lock_guard lk(m);
    valid.clear();
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (auto& r : http.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Matches on the target alone, not the method or the login, so the tests check those through
  // targets(). A scripted reply wins over the usual one, and for /rpc it also skips the
  // authorization check.
  Scripted answer(const SeenRequest& r) {
    std::lock_guard lk(m);
    if (r.target == "/version") return version;
    if (r.target.rfind("/users/", 0) == 0) {
      if (session_reply) return *session_reply;
      std::string id = "s" + std::to_string(++issued);
      if (sessions_valid) valid.insert(id);
      return Scripted::reply(200, json{{"id", id}}.dump());
    }
    if (r.target.rfind("/rpc?", 0) == 0) {
      if (rpc_reply) return *rpc_reply;
      // Drops the five characters of "/rpc?" and keeps what precedes the first '&'.
      // "/rpc?session=s1&content-type=application/json" gives "session=s1", and substr(8) then
      // looks up "s1"; anything without the session prefix must equal the credentials exactly.
      std::string query = r.target.substr(5);
      std::string auth = query.substr(0, query.find('&'));
      bool ok = auth.rfind("session=", 0) == 0 ? valid.count(auth.substr(8)) > 0 : auth == credentials;
      if (!ok) return Scripted::reply(401, "unauthorized");
      // Sends the request body back under result.echo, so a test can check what was posted through
      // the parsed answer.
      return Scripted::reply(200, json{{"result", {{"echo", json::parse(r.body)}}}}.dump());
    }
    return Scripted::reply(404, "");
  }
};

std::string rpc_target(const std::string& auth) { return "POST /rpc?" + auth + "&content-type=application/json"; }

// 93 is the lowest version that gets sessions; the next test covers 92. The version comes as XML
// here although the client asks for JSON, so both forms have to be understood.
TEST(Rpc, UsesOneSessionFromVersion93On) {
  FakeServer fake;
  fake.version = Scripted::reply(200, "<version><value>93</value></version>");
  RpcAuth auth;
  ::testing::internal::CaptureStderr();
  auto first = fetch_camera_state(auth, fake.server(), 7);
  auto second = fetch_camera_state(auth, fake.server(), 8);
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ((*first)["result"]["echo"], json::parse(R"({"method":"get_camera_state","params":{"camera":"7"},"version":13})"));
  // Two calls make four requests: the version and the session are fetched once and the second call
  // reuses both.
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{"GET /version", "POST /users/admin/sessions", rpc_target("session=s1"),
                                                      rpc_target("session=s1")}));
  auto seen = fake.http.requests();
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  // The credentials travel in a header for the session request only; the version query and the RPC
  // call carry no Authorization header.
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_EQ(seen[1].header("Authorization"), "Basic YWRtaW46cHc=");
  EXPECT_EQ(seen[1].header("Accept"), "application/json");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].header("Accept"), "*/*");
  EXPECT_FALSE(seen[2].header("Authorization"));
  EXPECT_EQ(seen[2].body, R"({"method":"get_camera_state","params":{"camera":"7"},"version":13})");
  EXPECT_EQ(logged, "[info] версия API сервера: 93 · авторизация RPC: сессия\n");
  EXPECT_EQ(auth.session, "s1");
  EXPECT_EQ(auth.api_version, 93u);
  EXPECT_FALSE(auth.basic);
}

// The version sent is the smaller of the server's and the method's own, 13 for the camera state
// and 12 for the server info. Server 92 gets 13 and 12, server 10 gets 10 for both, and server 12
// gets 12 for both.
TEST(Rpc, OlderServersGetTheCredentialsAndTheSmallerVersion) {
  struct Case {
    std::uint32_t server_version;
    std::uint32_t sent_for_state, sent_for_info;
  } cases[] = {{92, 13, 12}, {10, 10, 10}, {12, 12, 12}};
  for (const auto& c : cases) {
    FakeServer fake;
    fake.version = Scripted::reply(200, json{{"value", c.server_version}}.dump());
    RpcAuth auth;
    ::testing::internal::CaptureStderr();
    auto state = fetch_camera_state(auth, fake.server(), 1);
    auto info = get_server_info(auth, fake.server());
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.ok() && info.ok());
    EXPECT_EQ((*state)["result"]["echo"]["version"], c.sent_for_state);
    EXPECT_EQ((*info)["result"]["echo"], (json{{"method", "get_server_info"}, {"params", json::object()},
                                               {"version", c.sent_for_info}}));
    EXPECT_EQ(fake.targets(), (std::vector<std::string>{"GET /version", rpc_target(fake.credentials),
                                                        rpc_target(fake.credentials)}));
    EXPECT_EQ(logged, fmt::format("[info] версия API сервера: {} · авторизация RPC: Basic в адресе\n", c.server_version));
  }
}

TEST(Rpc, AFailedVersionQueryWaitsBeforeTheNextAndAnUnchangedReadingIsLoggedOnce) {
  FakeServer fake;
  fake.version = Scripted::reply(404, "not found");
  RpcAuth auth;
  auto c = rpc_target(fake.credentials);
  auto call = [&](const config::ServerConfig& server) {
    // Remembers how many requests came earlier, so each call returns just the ones it caused.
    std::size_t before = fake.targets().size();
    auto got = fetch_camera_state(auth, server, 1);
    EXPECT_TRUE(got.ok());
    auto all = fake.targets();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };
  // Moves the recorded failure back by the whole retry interval instead of sleeping. It
  // dereferences the optional, so a version query must have failed first.
  auto retry_is_due = [&] { *auth.version_failed_at -= kVersionRetry; };
  using Targets = std::vector<std::string>;

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(fake.server()), (Targets{"GET /version", c}));
  EXPECT_EQ(call(fake.server()), (Targets{c}));
  EXPECT_EQ(call(fake.server()), (Targets{c}));
  retry_is_due();
  EXPECT_EQ(call(fake.server()), (Targets{"GET /version", c}));  // failed again: nothing new to log
  {
    std::lock_guard lk(fake.m);
    fake.version = Scripted::reply(200, R"({"value":95})");
  }
  // The server would answer now, but the wait since the last failure is not over, so no version
  // query goes out.
  EXPECT_EQ(call(fake.server()), (Targets{c}));
  retry_is_due();
  auto learnt = call(fake.server());
  EXPECT_EQ(learnt, (Targets{"GET /version", c}));  // 95, and the credentials stay in the address
  EXPECT_EQ(call(fake.server()), (Targets{c}));
  // Another address for the same server starts afresh.
  auto other = fake.server();
  // The name leads to the same machine, but the origin differs as text, so the state is dropped.
  // The version is asked for again, and 95 now leads to a session.
  other.host = "localhost";
  EXPECT_EQ(call(other), (Targets{"GET /version", "POST /users/admin/sessions", rpc_target("session=s1")}));
  std::string logged = ::testing::internal::GetCapturedStderr();
  // Eight calls and four version queries leave three entries: the repeated failure adds none,
  // while a new version or a new way of authorizing does.
  EXPECT_EQ(logged,
            "[info] версия API сервера: неизвестна · авторизация RPC: Basic в адресе\n"
            "[info] версия API сервера: 95 · авторизация RPC: Basic в адресе\n"
            "[info] версия API сервера: 95 · авторизация RPC: сессия\n");
}

TEST(Rpc, AServerWithoutSessionsGetsTheCredentialsAndA401IsFinal) {
  FakeServer fake;
  fake.session_reply = Scripted::reply(404, "");
  // Makes /rpc refuse the real credentials. With no session to renew, the 401 is reported as a
  // rejection after a single RPC request.
  fake.credentials = "nothing matches";
  RpcAuth auth;
  ::testing::internal::CaptureStderr();
  auto got = fetch_camera_state(auth, fake.server(), 3);
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is_rejected());
  EXPECT_EQ(logged,
            "[info] версия API сервера: 95 · авторизация RPC: сессия\n"
            "[info] сервер не выдал сессию, перехожу на Basic в адресе\n");
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{"GET /version", "POST /users/admin/sessions",
                                                      rpc_target(api::auth_query(fake.server()))}));
  EXPECT_TRUE(auth.basic);
}

TEST(Rpc, SessionRepliesThatMeanNoSessions) {
  // Refusals by status, and 200 replies whose id is absent or not a string, all count as "no
  // sessions": the client switches to credentials and the call still succeeds.
  const Scripted no_sessions[] = {Scripted::reply(401, ""), Scripted::reply(403, ""), Scripted::reply(405, ""),
                                  Scripted::reply(200, R"({"token":"x"})"), Scripted::reply(200, R"({"id":7})")};
  for (const auto& reply : no_sessions) {
    FakeServer fake;
    fake.session_reply = reply;
    RpcAuth auth;
    ::testing::internal::CaptureStderr();
    auto got = fetch_camera_state(auth, fake.server(), 3);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.ok()) << reply.bytes;
    EXPECT_TRUE(auth.basic);
    EXPECT_FALSE(auth.session);
    EXPECT_EQ(fake.targets().back(), rpc_target(fake.credentials));
  }
}

// Unlike 401, 403, 404 and 405, a 402 does not mean the server lacks sessions. The call fails
// before reaching /rpc and neither basic nor session is set, so the next call asks for a session
// again without repeating the version query.
TEST(Rpc, ASessionRequestAnswered402FailsAndIsTriedAgain) {
  FakeServer fake;
  fake.session_reply = Scripted::reply(402, "");
  RpcAuth auth;
  ::testing::internal::CaptureStderr();
  auto got = fetch_camera_state(auth, fake.server(), 3);
  auto again = fetch_camera_state(auth, fake.server(), 3);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "Сервер вернул ошибку (402)");
  EXPECT_FALSE(again.ok());
  EXPECT_FALSE(auth.basic);
  EXPECT_FALSE(auth.session);
  EXPECT_EQ(fake.targets(),
            (std::vector<std::string>{"GET /version", "POST /users/admin/sessions", "POST /users/admin/sessions"}));
}

// The second call sends s1, gets a 401, obtains s2 and repeats the request, and the caller sees
// only the success.
TEST(Rpc, A401OnASessionRenewsItOnce) {
  FakeServer fake;
  RpcAuth auth;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(fetch_camera_state(auth, fake.server(), 1).ok());
  fake.expire_sessions();
  auto renewed = fetch_camera_state(auth, fake.server(), 1);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(renewed.ok()) << renewed.error().display();
  EXPECT_EQ(auth.session, "s2");
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{"GET /version", "POST /users/admin/sessions", rpc_target("session=s1"),
                                                      rpc_target("session=s1"), "POST /users/admin/sessions",
                                                      rpc_target("session=s2")}));
}

TEST(Rpc, A401RightAfterANewSessionIsReported) {
  FakeServer fake;
  fake.sessions_valid = false;
  RpcAuth auth;
  ::testing::internal::CaptureStderr();
  auto got = fetch_camera_state(auth, fake.server(), 1);
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.ok());
  // A 401 on a fresh session is kept apart from refused credentials: is_rejected() is true only
  // for the latter. The client stops after one renewal, so a server that refuses each session
  // cannot cause a loop.
  EXPECT_FALSE(got.error().is_rejected());
  EXPECT_EQ(got.error().display(), "Сервер не принял авторизацию");
  EXPECT_NE(logged.find("[error] сервер ответил 401 сразу после выдачи новой сессии\n"), std::string::npos);
  EXPECT_EQ(auth.session, "s2");
  EXPECT_EQ(fake.targets().size(), 5u);  // version, session, call, session, call
}

TEST(Rpc, ARenewalThatFailsKeepsTheOldSession) {
  FakeServer fake;
  RpcAuth auth;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(fetch_camera_state(auth, fake.server(), 1).ok());
  fake.expire_sessions();
  {
    std::lock_guard lk(fake.m);
    fake.session_reply = Scripted::reply(500, "");
  }
  auto failed = fetch_camera_state(auth, fake.server(), 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Сервер вернул ошибку (500)");
  // The 500 says nothing about whether sessions exist, so s1 stays and the next call starts with
  // it, gets a 401 and tries the renewal again.
  EXPECT_EQ(auth.session, "s1");

  // A renewal that yields no session falls back to the credentials for the retry.
  {
    std::lock_guard lk(fake.m);
    fake.session_reply = Scripted::reply(404, "");
    // The fallback to credentials must fail as well, which shows that the retry used them and that
    // its 401 is final.
    fake.credentials = "refused";
  }
  auto rejected = fetch_camera_state(auth, fake.server(), 1);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(rejected.ok());
  EXPECT_TRUE(rejected.error().is_rejected());
  EXPECT_FALSE(auth.session);
  EXPECT_TRUE(auth.basic);
  EXPECT_EQ(fake.targets().back(), rpc_target(api::auth_query(fake.server())));
}

TEST(Rpc, BadRepliesGiveTheirTexts) {
  struct Case {
    // The nesting case fails at byte 146: the prefix takes 19 bytes and opens two levels, 126
    // brackets reach level 128, and the 127th, at 19 + 127, is one too deep. The 401 case promises
    // 50 bytes and sends 5, so it counts as a lost connection and not as a refusal.
    Scripted reply;
    std::string text;
    std::string logged;  // start of the error entry
  } cases[] = {
      {Scripted::reply(500, "  oops \n"), "Сервер вернул ошибку (500)", "[error] сервер отверг запрос о камере 7: 500 oops\n"},
      {Scripted::reply(200, "<xml/>"), "Ответ сервера не удалось разобрать", "[error] ответ о камере 7 не разобрался: "},
      {Scripted::reply(200, "{} {}"), "Ответ сервера не удалось разобрать", "[error] ответ о камере 7 не разобрался: "},
      {Scripted::reply(200, R"({"result":{"state":)" + std::string(100000, '[') + std::string(100000, ']') + "}}"),
       "Ответ сервера не удалось разобрать",
       "[error] ответ о камере 7 не разобрался: nesting deeper than 128 levels at byte 146\n"},
      {Scripted{"HTTP/1.1 401 X\r\nContent-Length: 50\r\n\r\nshort"}, "Сбой связи с сервером",
       "[error] ответ о камере 7 не дочитался: "},
      // Longer than any real reply: refused as it passes the bound, or at once when its head says so.
      {Scripted::reply(200, std::string(17u << 20, ' ')), "Ответ сервера не удалось разобрать",
       "[error] ответ о камере 7 не разобрался: ответ длиннее 16 МиБ, дальше не читаю\n"},
      {Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n{}"}, "Ответ сервера не удалось разобрать",
       "[error] ответ о камере 7 не разобрался: ответ длиннее 16 МиБ, дальше не читаю\n"},
  };
  for (auto& c : cases) {
    FakeServer fake;
    // Below 93, so no session request comes between the version query and the scripted reply, and
    // the log holds one version entry before the error.
    fake.version = Scripted::reply(200, R"({"value":50})");
    fake.rpc_reply = c.reply;
    RpcAuth auth;
    ::testing::internal::CaptureStderr();
    auto got = fetch_camera_state(auth, fake.server(), 7);
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), c.text);
    std::string entry = logged.substr(logged.find('\n') + 1);  // after the version entry
    // Compares only as many characters as the case gives. Texts ending in a newline are therefore
    // checked to the end of the entry, the others only up to the parser's or transport's own
    // detail.
    EXPECT_EQ(entry.substr(0, c.logged.size()), c.logged) << logged;
  }
  // A reply that reports a failure inside its JSON is still a reply.
  FakeServer fake;
  fake.rpc_reply = Scripted::reply(200, R"({"error":{"code":-1}})");
  RpcAuth auth;
  ::testing::internal::CaptureStderr();
  auto got = fetch_camera_state(auth, fake.server(), 7);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, json::parse(R"({"error":{"code":-1}})"));
}

// Characters that would end or split the segment are escaped, and non-ASCII letters byte by byte
// in UTF-8. ".." is escaped too, since as a bare segment it would mean the parent path, while '@',
// ':' and '+' stay as they are.
TEST(Rpc, TheLoginIsOnePathSegment) {
  struct Case {
    std::string login, path;
  } cases[] = {
      {"admin", "/users/admin/sessions"},
      {"a b/c?d#e%", "/users/a%20b%2Fc%3Fd%23e%25/sessions"},
      {"оп", "/users/%D0%BE%D0%BF/sessions"},
      {"..", "/users/%2E%2E/sessions"},
      {"a@b:c+", "/users/a@b:c+/sessions"},
  };
  for (const auto& c : cases) {
    FakeServer fake;
    fake.session_reply = Scripted::reply(404, "");
    auto got = create_session(fake.server(c.login));
    // A 404 is a successful outcome here: the absence of sessions is an answer, not an error.
    // Called directly, create_session sends one request and no version query.
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(fake.http.requests().size(), 1u);
    EXPECT_EQ(fake.http.requests()[0].target, c.path);
  }
  config::ServerConfig no_host;
  ::testing::internal::CaptureStderr();
  auto bad = create_session(no_host);
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "Некорректный адрес сервера");
  EXPECT_EQ(logged.rfind("[error] адрес сервера не разобрался: ", 0), 0u) << logged;
}

TEST(RpcAuth, RetargetKeepsTheSameServerAndDropsEverythingOnAChange) {
  auto server = FakeServer::server_config_for("admin", "pw");
  RpcAuth auth;
  // Records the target before the fields are filled in; otherwise the next retarget would see a
  // change and clear them.
  auth.retarget(server);
  auth.session = "s1";
  auth.api_version = 95;
  auth.rtsp_port = 554;
  auth.basic = true;

  auto same = server;
  // Spaces, the scheme and the trailing slash vanish in the origin, so this spelling is the same
  // server and the state survives.
  same.host = " http://127.0.0.1/ ";
  auth.retarget(same);
  EXPECT_EQ(auth.session, "s1");
  EXPECT_EQ(auth.rtsp_port, 554);

  // The unary plus turns each lambda into a plain function pointer, giving the list one element
  // type. Login and password alter the credentials half of the target, while port, protocol and
  // host alter the origin half.
  for (auto change : {+[](config::ServerConfig& s) { s.password = "other"; },
                      +[](config::ServerConfig& s) { s.login = "other"; },
                      +[](config::ServerConfig& s) { s.port = 1; },
                      +[](config::ServerConfig& s) { s.protocol = config::Protocol::Https; },
                      +[](config::ServerConfig& s) { s.host = "127.0.0.2"; }}) {
    auto other = server;
    change(other);
    RpcAuth a = auth;
    a.retarget(other);
    EXPECT_EQ(a.target, api::origin(other) + "|" + api::auth_query(other));
    EXPECT_FALSE(a.session || a.api_version || a.rtsp_port || a.basic);
  }
}

TEST(RpcAuth, WithAuthHoldsTheLockForTheWholeCallAndGivesUpOnStop) {
  struct {
    runtime::FairMutex lock;
    RpcAuth value;
  } guarded;
  // `inside` reports that the holder has the lock, and `release` keeps it in the callback until
  // the test lets go.
  std::promise<void> inside, release;
  std::thread holder([&] {
    auto r = with_auth(guarded, {}, [&](RpcAuth& a) {
      a.session = "held";
      inside.set_value();
      release.get_future().wait();
      return 1;
    });
    EXPECT_EQ(r, 1);
  });
  // Without this wait the second thread could take the lock first and return 2.
  inside.get_future().wait();
  std::stop_source stop;
  std::thread waiter([&] {
    auto r = with_auth(guarded, stop.get_token(), [](RpcAuth&) { return 2; });
    EXPECT_FALSE(r);
  });
  stop.request_stop();
  // Joined before the release, so the waiter can only have returned by giving up. It makes no
  // difference whether the stop comes before or during its wait, because the lock is held
  // throughout.
  waiter.join();
  release.set_value();
  holder.join();
  // The lock is free again after the abandoned wait, and the holder's change was made to the
  // shared value, not to a copy.
  EXPECT_EQ(with_auth(guarded, {}, [](RpcAuth& a) { return *a.session; }), "held");
}

}  // namespace
}  // namespace tk::rpc
