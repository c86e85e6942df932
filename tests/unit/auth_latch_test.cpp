/*
 * Drives the credential rejection latch of an AppState by reporting, clearing and asking for
 * camera lists, then compares the stored flag, the stderr text and the effects that ran. The
 * fixture replaces the effects shared through auth_latch_effects() with recorders, so a test can
 * count stops and see which flag values were announced, in order. Log text is captured from stderr
 * around the calls under test. The camera list tests talk to a loopback HTTP server that answers
 * 401, so the latch is reached through a real request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/auth_latch.hpp"
#include "server/commands.hpp"
#include "loopback_http.hpp"

namespace tk {
namespace {

using tk::testing::LoopbackHttp;
using tk::testing::Scripted;
using tk::testing::SeenRequest;

config::ServerConfig saved_server() {
  config::ServerConfig s;
  s.host = "10.0.0.5";
  s.login = "admin";
  s.password = "pw";
  return s;
}

// Fields other than the server keep the defaults of Config, and a new state starts with the latch
// down, which the tests rely on.
AppState state_with(config::ServerConfig server) {
  config::Config c;
  c.server = std::move(server);
  return AppState(std::move(c));
}

// Counts what the latch does besides logging.
class AuthLatch : public ::testing::Test {
 protected:
  // The effects are reached through a reference that outlives the fixture, and the recorders
  // capture this. The former value is therefore copied first and put back in TearDown; otherwise a
  // later report would call into a destroyed fixture.
  void SetUp() override {
    saved_ = auth_latch_effects();
    auth_latch_effects() = {[this](AppState&) { ++stops_; },
                            [this](bool rejected) {
                              // Reports come from several threads in the first test, so the vector
                              // is guarded by the mutex and the counter is atomic.
                              std::lock_guard lk(m_);
                              events_.push_back(rejected);
                            }};
  }
  void TearDown() override { auth_latch_effects() = saved_; }
  // Returns a copy taken under the lock, so callers compare it without holding the mutex.
  std::vector<bool> events() {
    std::lock_guard lk(m_);
    return events_;
  }

  AuthLatchEffects saved_;
  std::atomic<int> stops_{0};
  std::mutex m_;
  std::vector<bool> events_;
};

TEST_F(AuthLatch, ConcurrentRejectionsRaiseItOnce) {
  AppState state = state_with(saved_server());
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // Two reports name the server they used and one does not. All three concern the credentials in
  // force, so whichever comes first raises the latch and the other two must change nothing.
  threads.emplace_back([&] { (void)report_auth_failure_for(state, "RPC", saved_server()); });
  threads.emplace_back([&] { (void)report_auth_failure_for(state, "список камер", saved_server()); });
  threads.emplace_back([&] { (void)report_auth_failure(state, "поток"); });
  // The threads hold references to state, and their output belongs to the capture, so they are
  // joined before either is read.
  for (auto& t : threads) t.join();
  std::string logged = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(*auth_rejected(state), true);
  EXPECT_EQ(stops_.load(), 1);
  EXPECT_EQ(events(), std::vector<bool>{true});
  const std::string tail =
      ") — видео и опросы остановлены до сохранения настроек или «Подключиться»\n";
  // rfind with position 0 can match only at the start, which makes this a prefix check. The source
  // in the parentheses is not compared, since it depends on which thread won.
  EXPECT_EQ(logged.rfind("[error] сервер не принял логин и пароль (", 0), 0u) << logged;
  EXPECT_EQ(logged.size() - logged.find(tail), tail.size()) << logged;
  // The first line break is also the last character, so the three reports together wrote a single
  // line.
  EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "one entry only: " << logged;
  EXPECT_EQ(*auth_failed_command(state), nlohmann::json(true));
}

TEST_F(AuthLatch, OnlyTheCurrentServerAndCredentialsRaiseIt) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(config::ServerConfig&);
    bool raises;
  } cases[] = {
      {"same, host typed with scheme and slash", [](config::ServerConfig& s) { s.host = " http://10.0.0.5/ "; }, true},
      {"other password", [](config::ServerConfig& s) { s.password = "typo"; }, false},
      {"other login", [](config::ServerConfig& s) { s.login = "Admin"; }, false},
      {"other host", [](config::ServerConfig& s) { s.host = "10.0.0.6"; }, false},
      {"other port", [](config::ServerConfig& s) { s.port = 9787; }, false},
      {"other protocol", [](config::ServerConfig& s) { s.protocol = config::Protocol::Https; }, false},
  };
  for (const auto& c : cases) {
    // A new state per case starts with the latch down, while stops_ and events_ belong to the
    // fixture and add up over the whole loop.
    AppState state = state_with(saved_server());
    auto asked = saved_server();
    c.change(asked);
    ::testing::internal::CaptureStderr();
    // A report about other credentials is ignored, not refused, so the call succeeds in all six
    // cases.
    EXPECT_TRUE(report_auth_failure_for(state, "RPC", asked).ok());
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(*auth_rejected(state), c.raises) << c.what;
    EXPECT_EQ(logged.empty(), !c.raises) << c.what << ": " << logged;
  }
  // Six cases ran and one of them raises, so the totals are one stop and one announced true.
  EXPECT_EQ(stops_.load(), 1);
  EXPECT_EQ(events(), std::vector<bool>{true});
}

TEST_F(AuthLatch, ClearingActsOnlyOnAChange) {
  AppState state = state_with(saved_server());
  ::testing::internal::CaptureStderr();
  // The latch is still down here, so clearing succeeds without a log line or an event.
  EXPECT_TRUE(clear_auth_failure(state, "сохранены настройки").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(events().empty());

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(report_auth_failure(state, "поток").ok());
  EXPECT_TRUE(clear_auth_failure(state, "нажали «Подключиться»").ok());
  // The second clear finds the latch already down and must stay silent.
  EXPECT_TRUE(clear_auth_failure(state, "нажали «Подключиться»").ok());
  std::string logged = ::testing::internal::GetCapturedStderr();
  // Skipping past the first line break drops the entry written on raising. What remains must equal
  // one line exactly, so a line from the second clear would fail the comparison.
  EXPECT_EQ(logged.substr(logged.find('\n') + 1),
            "[info] отказ в учётке снят (нажали «Подключиться») — пробую подключиться снова\n");
  EXPECT_EQ(*auth_rejected(state), false);
  EXPECT_EQ(events(), (std::vector<bool>{true, false}));
  EXPECT_EQ(*auth_failed_command(state), nlohmann::json(false));
}

TEST_F(AuthLatch, ARefusedCameraListRaisesItOnlyForTheSavedCredentials) {
  // The server accepts a single login and password pair and answers 401 to anything else, which
  // lets the form and the saved settings get different results from the same address.
  LoopbackHttp server([](const SeenRequest& r) {
    if (r.header("Authorization") == "Basic YWRtaW46cHc=")  // admin:pw
      return Scripted::reply(200, "<cameras><camera><uri>/cameras/1</uri><name>Вход</name></camera></cameras>");
    return Scripted::reply(401, "");
  });
  config::ServerConfig saved;
  saved.host = "127.0.0.1";
  saved.port = server.port();
  saved.login = "admin";
  saved.password = "old";  // the server now wants "pw"
  AppState state = state_with(saved);

  // The form differs from the saved settings in its password alone. The server refuses it and the
  // user gets the error, but the latch stays down because the saved credentials were not the ones
  // tried.
  auto form = saved;
  form.password = "typo";
  auto other = fetch_cameras_command(state, form);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "Неверный логин или пароль");
  EXPECT_FALSE(*auth_rejected(state));

  form.password = "pw";
  auto listed = fetch_cameras_command(state, form);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->dump(), R"([{"id":1,"name":"Вход"}])");

  ::testing::internal::CaptureStderr();
  // Now the refused credentials are the saved ones, so the same error also raises the latch, and
  // the log names the camera list as the source.
  auto refused = fetch_cameras_command(state, saved);
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Неверный логин или пароль");
  EXPECT_TRUE(*auth_rejected(state));
  EXPECT_NE(logged.find("(список камер)"), std::string::npos) << logged;

  // The list is still asked while the latch is up.
  EXPECT_TRUE(fetch_cameras_command(state, form).ok());
}

TEST_F(AuthLatch, APoisonedSettingsLockIsTheRefusedCameraListsError) {
  LoopbackHttp server([](const SeenRequest&) { return Scripted::reply(401, ""); });
  config::ServerConfig saved;
  saved.host = "127.0.0.1";
  saved.port = server.port();
  AppState state = state_with(saved);
  // An exception thrown inside with() leaves the config lock poisoned, so later access to the
  // config reports an error.
  EXPECT_ANY_THROW((void)state.config.with([](config::Config&) { throw std::runtime_error("boom"); }));

  // The server answers 401, which needs a comparison with the saved settings. That cannot be made,
  // so the lock's error replaces the usual wrong password text.
  auto refused = fetch_cameras_command(state, saved);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "состояние конфига отравлено");
}

}  // namespace
}  // namespace tk
