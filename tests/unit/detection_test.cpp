// The detection poll against the stand-in server: its camera's detections are switched through
// the control routes, the hold is measured on a clock the test moves, and the poll's pause is
// shortened so that iterations come quickly.
#include <gtest/gtest.h>

#include <atomic>

#include "server/auth_latch.hpp"
#include "app/command_hooks.hpp"
#include "app/commands.hpp"
#include "server/detection.hpp"
#include "log/log.hpp"
#include "shell/shell.hpp"
#include "standin_server.hpp"
#include "test_env.hpp"

namespace tk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tk::testing::Standin;

// Events and the status command's JSON are compared with these texts as whole strings, so key
// order, spacing and the Russian wording all matter.
const char* const kQuiet = R"({"polling":true,"triggered":false,"error":null})";
const char* const kTriggered = R"({"polling":true,"triggered":true,"error":null})";
const char* const kIdle = R"({"polling":false,"triggered":false,"error":null})";
const char* const kRejected = R"({"polling":true,"triggered":false,"error":"Неверный логин или пароль"})";

class DetectionPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ENABLED = true;  // entries are read back from the log file in the settings directory
    config::Config c;
    c.server = standin_.server();
    c.connected = true;
    c.camera = 1;
    c.detection.motion = true;
    c.detection.sound = true;
    state_ = std::make_unique<AppState>(c);
    // The effects are shared by the whole process, so the previous set is kept here and put back
    // in TearDown.
    saved_ = detection_effects();
    // Filled by position: opacity, reveal, sound, clock, pause. The lambdas hold this fixture's
    // pointer, so they must not be called once it is gone.
    detection_effects() = {
        [this](AppState&) { ++opacity_; },
        [this](AppState&) { ++reveals_; },
        [this] { ++sounds_; },
        [this] { return runtime::Clock::now() + std::chrono::milliseconds(skew_ms_.load()); },
        100ms,
    };
    shell::set_test_hooks({[this](std::string_view, std::string_view name, std::string_view payload) -> Status {
                             std::lock_guard lk(m_);
                             // Each event becomes one string, name, space, payload, for example
                             // "detection-alert true"; count and seen match that whole string.
                             events_.push_back(std::string(name) + " " + std::string(payload));
                             return {};
                           },
                           {}});
  }
  void TearDown() override {
    // The poll has to be finished before the effects and hooks are replaced, since it calls
    // lambdas that use this fixture's members.
    poll_.abort();
    poll_.join();
    detection_effects() = saved_;
    shell::set_test_hooks({});
    log::ENABLED = false;
  }

  // Kept out of SetUp so that a test can change the settings, or look at the status, before the
  // first iteration.
  void start() {
    poll_ = runtime::Task([this](std::stop_token st) { run_detection_poll(*state_, st); });
  }
  // A plain function pointer, so the lambdas passed in cannot capture. A failed ASSERT in this
  // helper or in camera leaves the helper but not the calling test.
  void change(void (*f)(config::Config&)) { ASSERT_TRUE(state_->config.with(f)); }
  void camera(json fields) {
    fields["id"] = 1;
    ASSERT_TRUE(standin_.control("camera", fields).is_object());
  }
  // Offsets add up: skew(2s) and then skew(3s) put the clock 5000 ms ahead.
  void skew(std::chrono::seconds by) { skew_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(by).count(); }

  // Returns a copy, so callers can walk the list without the lock while the poll goes on adding to
  // it.
  std::vector<std::string> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  size_t count(const std::string& event) {
    auto all = events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), event));
  }
  // Log entries as "[level] message", oldest first.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    std::istringstream in(test::read_text(dir_ / "tivra-kelm.log"));
    // Drops what stands before the level: "T [info] x" becomes "[info] x". In a line without " ["
    // find gives npos, and npos + 1 wraps to 0, so the line is kept whole.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(" [") + 1));
    return out;
  }
  size_t logged(const std::string& entry) {
    auto all = entries();
    return static_cast<size_t>(std::count(all.begin(), all.end(), entry));
  }
  size_t state_requests() {
    size_t n = 0;
    for (auto& r : standin_.requests("rpc")) n += r.value("body", "").find("get_camera_state") != std::string::npos;
    return n;
  }

  // Generous: true as soon as the condition holds.
  template <typename F>
  bool eventually(F condition) {
    // The deadline uses the steady clock, not the shifted one, so skew cannot shorten the wait.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }
  // Also true for an event that came before the call. To wait for a second occurrence, compare
  // count instead.
  bool seen(const std::string& event) {
    return eventually([&] { return count(event) > 0; });
  }
  // Waits for n more iterations: each one writes the poll status over a marker put there.
  bool iterations(int n) {
    // An iteration already under way may be the one that overwrites the marker, with a reading
    // taken earlier. Ask for at least two when a complete iteration under new conditions is
    // needed.
    const DetectionStatus marker{true, true, "marker"};
    for (int i = 0; i < n; ++i) {
      if (!state_->poll_status.set(marker)) return false;
      if (!eventually([&] { return *state_->poll_status.get() != marker; })) return false;
    }
    return true;
  }

  // Declaration order matters: env_ takes its value from dir_, and the log entries are read from
  // that directory.
  test::TempDir dir_;
  test::ScopedEnv env_{"TIVRA_KELM_CONFIG_DIR", dir_.path().c_str()};
  Standin standin_{{{"overlay", false}, {"cameras", {{{"id", 1}, {"motion", true}}}}}};
  std::unique_ptr<AppState> state_;
  DetectionEffects saved_;
  std::atomic<int> opacity_{0}, reveals_{0}, sounds_{0};
  std::atomic<long long> skew_ms_{0};
  std::mutex m_;
  std::vector<std::string> events_;
  runtime::Task poll_;
};

TEST_F(DetectionPoll, AlertRisesOnMotionAndHoldsFiveSecondsAfterTheLastPositiveReading) {
  start();
  ASSERT_TRUE(seen("detection-alert true"));
  // A minute of positive readings: each one starts the hold again.
  for (int i = 0; i < 6; ++i) {
    // Each step is twice the hold, so the alert survives six of them, 60 s in all, because every
    // new positive reading restarts the count.
    skew(10s);
    ASSERT_TRUE(iterations(2));
  }
  EXPECT_TRUE(*state_->alert_active.get());
  EXPECT_EQ(count("detection-alert true"), 1u);
  EXPECT_EQ(count(std::string("detection-status ") + kTriggered), 1u);
  EXPECT_EQ(reveals_, 1);
  EXPECT_EQ(sounds_, 1);
  EXPECT_EQ(opacity_, 1);
  EXPECT_EQ(logged("[info] детекция началась на камере 1, поднимаю виджет"), 1u);
  EXPECT_EQ(logged("[info] детекция: играю сигнал"), 1u);
  EXPECT_EQ(logged("[info] опрос детекции: сигнал есть"), 1u);

  // Negative readings within 5 s of the last positive one keep the alert, however many.
  camera({{"motion", false}});
  // The status follows the latest reading and turns quiet at once, while the alert is still held;
  // the two are checked separately.
  ASSERT_TRUE(seen(std::string("detection-status ") + kQuiet));
  ASSERT_TRUE(iterations(4));
  skew(2s);
  ASSERT_TRUE(iterations(4));
  EXPECT_EQ(count("detection-alert false"), 0u);
  EXPECT_TRUE(*state_->alert_active.get());

  // 2 s and 3 s make 5 s, plus the real time spent since the last positive reading, so the hold
  // has run out.
  skew(3s);
  ASSERT_TRUE(seen("detection-alert false"));
  EXPECT_EQ(logged("[info] детекция закончилась на камере 1 (5 с тишины), возвращаю прозрачность"), 1u);
  EXPECT_FALSE(*state_->alert_active.get());
  EXPECT_EQ(opacity_, 2);
  EXPECT_EQ(reveals_, 1) << "the widget is not hidden again";
  EXPECT_EQ(events().front(), std::string("detection-status ") + kTriggered) << "the first iteration reports";
}

TEST_F(DetectionPoll, CyclingTurnsEveryKindOff) {
  start();
  ASSERT_TRUE(seen("detection-alert true"));
  change([](config::Config& c) { c.cycle.enabled = true; });
  // The clock was not moved, so this end comes from the settings and not from the hold running
  // out.
  ASSERT_TRUE(seen("detection-alert false"));
  ASSERT_TRUE(seen(std::string("detection-status ") + kIdle));
  EXPECT_EQ(logged("[info] опрос детекции не идёт: ротация, нет отмеченных сигналов, камеры или соединения"), 1u);
  EXPECT_EQ(opacity_, 2);
  // Taken after the idle status has been told, when no reading from before the change is still on
  // its way.
  size_t sent = state_requests();
  ASSERT_TRUE(iterations(3));
  EXPECT_EQ(state_requests(), sent) << "nothing is asked while not pollable";

  // The camera-state window still wants readings; the kinds, the sound included, stay off.
  // Within 5 s of the last positive reading the hold alone raises the alert again.
  change([](config::Config& c) { c.show_camera_state = true; });
  ASSERT_TRUE(seen(std::string("detection-status ") + kQuiet));
  ASSERT_TRUE(eventually([&] { return count("detection-alert true") == 2; }));
  EXPECT_EQ(sounds_, 1);
  // The camera still reports motion, but with the kinds off that reading does not renew the hold,
  // so 5 s are enough to end the alert.
  skew(5s);
  ASSERT_TRUE(eventually([&] { return count("detection-alert false") == 2; }));
  ASSERT_TRUE(iterations(3));
  EXPECT_EQ(count("detection-alert true"), 2u);
  EXPECT_EQ(logged("[info] детекция закончилась на камере 1 (5 с тишины), возвращаю прозрачность"), 1u)
      << "only the alert ended by a reading has an end entry";
  std::vector<std::string> shown;
  for (auto& e : events()) {
    // 13 is the length of "camera-state " with its space. The rest is a JSON string, parsed to
    // turn escapes such as \n back into characters.
    if (e.rfind("camera-state ", 0) == 0) shown.push_back(json::parse(e.substr(13)).get<std::string>());
  }
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown.back().rfind("камера 1\n", 0), 0u) << shown.back();
}

TEST_F(DetectionPoll, TheLatchStopsItAndARejectedReadingRaisesIt) {
  start();
  ASSERT_TRUE(seen("detection-alert true"));
  // Set by hand while the server still accepts the login, so what follows is the effect of the
  // latch alone.
  ASSERT_TRUE(state_->login_rejected.set(true));
  ASSERT_TRUE(seen("detection-alert false"));
  ASSERT_TRUE(seen(std::string("detection-status ") + kRejected));
  EXPECT_EQ(logged("[info] опрос детекции не удался: Неверный логин или пароль"), 1u);
  size_t sent = state_requests();
  ASSERT_TRUE(iterations(3));
  EXPECT_EQ(state_requests(), sent);

  // Settings whose login the server refuses: the reading fails and raises the latch again.
  change([](config::Config& c) {
    c.server.password = "wrong";
    c.show_camera_state = true;
  });
  // Cleared after the password has changed; the other way round, an iteration could still log in
  // with the old password and raise the alert again.
  ASSERT_TRUE(state_->login_rejected.set(false));
  ASSERT_TRUE(eventually([&] { return logged("[error] опрос детекции: Неверный логин или пароль") == 1; }));
  ASSERT_TRUE(eventually([&] { return *auth_rejected(*state_); }));
  ASSERT_TRUE(iterations(3));
  EXPECT_EQ(logged("[error] опрос детекции: Неверный логин или пароль"), 1u) << "the latch holds further requests";
  EXPECT_EQ(count("auth-failed true"), 1u);
  EXPECT_EQ(count(std::string("detection-status ") + kRejected), 1u) << "the same status is told once";
  // dump() builds the payload with its quotes and escaped line breaks, as the event carries it.
  EXPECT_EQ(count("camera-state " + json("камера 1\n\nошибка опроса:\nНеверный логин или пароль").dump()), 1u);
}

TEST_F(DetectionPoll, FailuresKeepTheAlertAndEachNewErrorIsToldOnce) {
  start();
  ASSERT_TRUE(seen("detection-alert true"));
  // With a null count the fault is expected to last until clear-faults; the checks below need at
  // least four failures.
  standin_.control("fault", {{"route", "rpc"}, {"method", "get_camera_state"}, {"status", 500}, {"count", nullptr}});
  camera({{"motion", false}});
  skew(20s);  // far past the hold: only a successful reading may end the alert
  // The x delimiter is needed because the text itself contains )" after the 500, which would end a
  // plain raw string.
  const std::string failed = R"x(detection-status {"polling":true,"triggered":false,"error":"Сервер вернул ошибку (500)"})x";
  ASSERT_TRUE(seen(failed));
  ASSERT_TRUE(iterations(4));
  EXPECT_TRUE(*state_->alert_active.get());
  EXPECT_EQ(count("detection-alert false"), 0u);
  EXPECT_EQ(count(failed), 1u);
  EXPECT_EQ(logged("[info] опрос детекции не удался: Сервер вернул ошибку (500)"), 1u);
  // Every failed reading writes an error entry, while the info entry above accompanies only the
  // change of status.
  EXPECT_GE(logged("[error] опрос детекции: Сервер вернул ошибку (500)"), 4u);

  standin_.control("clear-faults");
  standin_.control("fault", {{"route", "rpc"}, {"method", "get_camera_state"}, {"status", 503}, {"count", nullptr}});
  ASSERT_TRUE(seen(R"x(detection-status {"polling":true,"triggered":false,"error":"Сервер вернул ошибку (503)"})x"));
  EXPECT_EQ(count("detection-alert false"), 0u);

  standin_.control("clear-faults");
  // No further skew is needed: the last positive reading is already more than 20 s old, so the
  // first successful quiet one ends the alert.
  ASSERT_TRUE(seen("detection-alert false"));
  EXPECT_EQ(count(std::string("detection-status ") + kQuiet), 1u);
  EXPECT_EQ(opacity_, 2);
}

TEST_F(DetectionPoll, TheConnectionSwitchEndsTheAlertAtOnce) {
  start();
  ASSERT_TRUE(seen("detection-alert true"));
  ASSERT_TRUE(set_connected(*state_, false));
  // From the switch itself, before any iteration could see the new settings.
  EXPECT_GE(count("detection-alert false"), 1u);
  ASSERT_TRUE(seen(std::string("detection-status ") + kIdle));
  ASSERT_TRUE(iterations(2));
  // A reading already on its way when the switch came may raise the alert once more; the next
  // iteration ends it again.
  EXPECT_FALSE(*state_->alert_active.get());
  // Holds whether the late reading came or not: one rise and one end, or two of each. Opacity is
  // applied at both, giving 2 or 4.
  EXPECT_EQ(count("detection-alert false"), count("detection-alert true"));
  EXPECT_EQ(opacity_, 2 * static_cast<int>(count("detection-alert true")));
  int applied = opacity_;

  // Nothing to end: no event, no opacity change.
  size_t ended = count("detection-alert false");
  hooks::clear_detection_alert(*state_);
  EXPECT_EQ(count("detection-alert false"), ended);
  EXPECT_EQ(opacity_, applied);
}

TEST_F(DetectionPoll, StatusBeforeTheFirstIterationAndRepeatedStatusesToldOnce) {
  auto status = [&] { return to_json(*detection_status(*state_)).dump(); };
  EXPECT_EQ(status(), kIdle);
  // Without a camera there is nothing to poll, so the status stays idle and no request may be
  // sent.
  change([](config::Config& c) { c.camera.reset(); });
  auto started = std::chrono::steady_clock::now();
  start();
  // Told although it equals the status stored at start: the first iteration always reports,
  // and only after the pause.
  ASSERT_TRUE(seen(std::string("detection-status ") + kIdle));
  // The time was taken before start(), so the measured span covers the whole 100 ms pause.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  ASSERT_TRUE(iterations(3));
  // The whole list is compared, so any other event fails the test too. The marker replaces the
  // stored status in each round, yet the repeated status must not be told again.
  EXPECT_EQ(events(), std::vector<std::string>{std::string("detection-status ") + kIdle});
  EXPECT_EQ(logged("[info] опрос детекции не идёт: ротация, нет отмеченных сигналов, камеры или соединения"), 1u);
  EXPECT_EQ(state_requests(), 0u);

  // Motion goes off before the camera is set, otherwise the first reading would raise the alert
  // and change the opacity.
  camera({{"motion", false}});
  change([](config::Config& c) { c.camera = 1; });
  ASSERT_TRUE(seen(std::string("detection-status ") + kQuiet));
  ASSERT_TRUE(iterations(3));
  EXPECT_EQ(count(std::string("detection-status ") + kQuiet), 1u);
  EXPECT_EQ(logged("[info] опрос детекции: сигналов нет"), 1u);
  EXPECT_EQ(status(), kQuiet);
  EXPECT_EQ(opacity_, 0);
}

}  // namespace
}  // namespace tk
