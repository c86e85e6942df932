/*
 * Sends named commands with JSON arguments through answer_command, as a page would, and checks the
 * reply together with its side effects. A call goes from the command table through read_args to a
 * handler, which may change the live config in AppState, write the settings file, emit events or
 * ask for exit. The fixture gives each test its own directory and catches events and exit codes
 * with shell hooks. Many tests compare the live config with the one loaded from disk, since the
 * two may differ on purpose. Failed writes and failed announcements are provoked separately to
 * show what has already taken effect by then.
 */
#include "app/commands.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "log/log.hpp"
#include "shell/shell.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

namespace tk {
namespace {

// The exact texts the page receives when a write fails or when an announcement fails; the tests
// tell the two apart by them.
const char* const kUnwritable = "Не удалось записать настройки — проверьте права на каталог";
const char* const kNotNotified = "Окна не подхватили новые настройки — перезапустите приложение";

struct Event {
  std::string label, name, payload;
};

// Runs each test in a settings directory of its own, with the shell's events and exit caught.
class Commands : public ::testing::Test {
 protected:
  // The directory must exist and the variable must point to it before a command runs, so that
  // loads and saves stay inside it. TearDown removes the hooks, which capture this, and undoes the
  // global settings.
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel processes out of each
    // other's directory. A leftover from an earlier run with the same id is deleted first.
    dir_ = fs::temp_directory_path() /
           ("tk-commands-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("TIVRA_KELM_CONFIG_DIR", dir_.c_str(), 1);
    shell::set_test_hooks({
        [this](std::string_view label, std::string_view name, std::string_view payload) -> Status {
          // Runtime commands are answered on a worker thread, so the hook may run beside the test
          // thread and takes the lock.
          std::lock_guard lk(m_);
          // When a failure is set, the event is refused and not recorded, so events() stays empty
          // in those tests.
          if (emit_error_) return err(*emit_error_);
          events_.push_back({std::string(label), std::string(name), std::string(payload)});
          return {};
        },
        [this](int code) {
          std::lock_guard lk(m_);
          exit_codes_.push_back(code);
        },
    });
  }
  void TearDown() override {
    shell::set_test_hooks({});
    ::unsetenv("TIVRA_KELM_CONFIG_DIR");
    // save_config can switch logging on for the whole process, so it is switched off again here.
    log::ENABLED = false;
    fs::remove_all(dir_);
  }

  // Makes the settings file impossible to write, also for root.
  void make_unwritable() { fs::create_directories(dir_ / "tivra-kelm.json" / "keep"); }

  // Sends a command from the "widget" window and waits for its answer, whichever thread gives it.
  // The promise is shared with the callback, because after a timeout this function returns while
  // the callback may still run later and set the value.
  Result<std::string> call(std::string name, json args = json::object()) {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto reply = done->get_future();
    answer_command(state_, shell::Command{"widget", std::move(name), std::move(args)},
                   [done](Result<std::string> r) { done->set_value(std::move(r)); });
    if (reply.wait_for(60s) != std::future_status::ready) return err("no reply");
    return reply.get();
  }

  std::vector<Event> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  // Picks the config announcements out of the record, so tests can count them apart from other
  // events such as "auth-failed".
  std::vector<Event> config_events() {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == "config-updated") out.push_back(e);
    }
    return out;
  }
  void fail_emits(std::string text) {
    std::lock_guard lk(m_);
    emit_error_ = std::move(text);
  }
  // A copy of the config in memory. config::load() reads the file instead, and a test needs both
  // to tell a live change from a saved one.
  config::Config live() { return state_.config.get().value(); }

  fs::path dir_;
  AppState state_{config::Config::default_record()};
  std::mutex m_;
  std::vector<Event> events_;
  std::vector<int> exit_codes_;
  std::optional<std::string> emit_error_;
};

TEST_F(Commands, RoutesExactlyTheThirtyNames) {
  // The commands that must run on the runtime. The loop checks both directions: those listed have
  // Runs::Runtime, and the rest of the table does not.
  const std::set<std::string_view> async = {"fetch_cameras", "camera_media",  "camera_signal",
                                            "start_relay",   "start_decoder", "set_connected",
                                            "play_camera",   "preload_camera", "server_certificate",
                                            "trust_certificate"};
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) {
    names.insert(spec.name);
    EXPECT_EQ(spec.runs == Runs::Runtime, async.count(spec.name) == 1) << spec.name;
    EXPECT_NE(spec.handler, nullptr) << spec.name;
  }
  // The set drops duplicates and the table does not, so equal sizes of 30 prove that no name
  // occurs twice.
  EXPECT_EQ(names.size(), 30u);
  EXPECT_EQ(command_table().size(), 30u);

  // Near misses: other case, a trailing blank, a prefix, a longer name and an empty one. Lookup is
  // by exact name, and the error quotes the name as it was sent.
  for (std::string name : {"Load_config", "load_config ", "load", "load_configs", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
    auto r = call(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Command " + name + " not found");
  }
}

TEST_F(Commands, SynchronousCommandsAnswerInPlaceAsynchronousOnesFromAWorker) {
  for (const char* name : {"set_camera", "set_connected"}) {
    auto answered = std::make_shared<std::promise<std::thread::id>>();
    auto on = answered->get_future();
    // With no arguments both commands are refused, so this test touches neither config nor disk
    // and looks only at the thread that answers.
    answer_command(state_, {"widget", name, json::object()}, [answered](Result<std::string> r) {
      EXPECT_FALSE(r.ok());  // refused: no "camera" or "connected"
      answered->set_value(std::this_thread::get_id());
    });
    bool async = std::string_view(name) == "set_connected";
    if (!async) {
      // A wait of zero seconds passes only if the callback ran before answer_command returned.
      EXPECT_EQ(on.wait_for(0s), std::future_status::ready);
    }
    ASSERT_EQ(on.wait_for(60s), std::future_status::ready);
    // The answering thread differs from the test thread exactly for the asynchronous command. This
    // holds even for a refusal, so argument errors do not take a shortcut on the caller's thread.
    EXPECT_EQ(on.get() != std::this_thread::get_id(), async) << name;
  }
}

TEST_F(Commands, RefusesBadArgumentsBeforeTheHandlerRuns) {
  struct Case {
    const char* command;
    json args;
    std::string error;  // the reply starts with this
  };
  // The numeric cases sit just past the limits: -1 and 4294967296 (2^32) for a camera, 256 for an
  // opacity. Null in place of the whole argument object counts as a missing key, while null for a
  // required boolean is a wrong type.
  const std::vector<Case> cases = {
      {"set_camera", json::object(), "invalid arguments for set_camera: missing \"camera\""},
      {"set_camera", {{"camera", -1}},
       "invalid arguments for set_camera: \"camera\" must be an unsigned 32-bit integer, got -1"},
      {"set_camera", json::parse(R"({"camera": 4294967296})"),
       "invalid arguments for set_camera: \"camera\" must be an unsigned 32-bit integer, got "
       "4294967296"},
      {"advance_camera", {{"camera", 1.5}},
       "invalid arguments for advance_camera: \"camera\" must be an unsigned 32-bit integer, got "
       "1.5"},
      {"advance_camera", {{"camera", "7"}},
       "invalid arguments for advance_camera: \"camera\" must be an unsigned 32-bit integer, got a "
       "string"},
      {"advance_camera", nullptr, "invalid arguments for advance_camera: missing \"camera\""},
      {"set_connected", {{"connected", 1}},
       "invalid arguments for set_connected: \"connected\" must be a boolean, got 1"},
      {"set_connected", {{"connected", nullptr}},
       "invalid arguments for set_connected: \"connected\" must be a boolean, got null"},
      {"preview_opacity", {{"opacity", 256}},
       "invalid arguments for preview_opacity: \"opacity\" must be an integer from 0 to 255, got "
       "256"},
      {"play_camera", {{"camera", 1}, {"stream", "sub"}, {"immediate", "yes"}},
       "invalid arguments for play_camera: \"immediate\" must be a boolean or null, got a string"},
      {"play_camera", {{"camera", 1}}, "invalid arguments for play_camera: missing \"stream\""},
      {"log_front", {{"level", "info"}}, "invalid arguments for log_front: missing \"message\""},
      {"log_front", {{"level", 1}, {"message", "m"}},
       "invalid arguments for log_front: \"level\" must be a string, got 1"},
      {"start_relay", {{"camera", 1}, {"stream", "sub"}},
       "invalid arguments for start_relay: missing \"server\""},
      {"fetch_cameras", {{"server", "10.0.0.5"}},
       "invalid arguments for fetch_cameras: \"server\" is not valid server settings: "},
      {"save_config", {{"next", {{"opacity", 300}}}},
       "invalid arguments for save_config: \"next\" is not valid settings: "},
      {"set_hovered", {{"hovered", "true"}},
       "invalid arguments for set_hovered: \"hovered\" must be a boolean, got a string"},
  };
  const config::Config before = live();
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.ok()) << c.command << " " << c.args.dump();
    // Only the beginning is compared, because the texts for server and settings go on with details
    // of what was invalid.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.args.dump();
  }
  // No refused call may leave a trace: the live config is unchanged, no event was sent and not
  // even a settings file was created.
  EXPECT_EQ(live(), before);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Commands, ReadsTheEdgesOfEachArgumentType) {
  // 4294967295 is 2^32 - 1, the largest camera number accepted; one more is refused in the test
  // above.
  auto args = read_args(*find_command("play_camera"),
                        json::parse(R"({"camera": 4294967295, "stream": "main"})"));
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(args->camera, 4294967295u);
  EXPECT_EQ(args->stream, "main");
  EXPECT_FALSE(args->immediate.has_value());

  // An explicit null for the optional flag reads the same as leaving it out, and camera 0 is a
  // valid number.
  args = read_args(*find_command("play_camera"),
                   {{"camera", 0}, {"stream", "sub"}, {"immediate", nullptr}});
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_FALSE(args->immediate.has_value());

  // An unknown key is ignored, not refused.
  args = read_args(*find_command("play_camera"),
                   {{"camera", 3}, {"stream", "sub"}, {"immediate", true}, {"extra", 1}});
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(args->immediate, std::optional<bool>(true));

  args = read_args(*find_command("preview_opacity"), {{"opacity", 255}});
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(args->opacity, 255);

  // Commands without arguments take whatever the page sends.
  EXPECT_TRUE(read_args(*find_command("quit_app"), nullptr).ok());
}

TEST_F(Commands, SaveConfigKeepsLiveWindowPlacementAndRoundTrips) {
  // The widget and the settings window have moved since the page loaded its settings.
  ASSERT_TRUE(state_.config
                  .with([](config::Config& c) {
                    // These positions exist in memory only and stand for moves the page has not
                    // heard of. The page later sends window {1, 2, 3, 4}, which must lose to {10,
                    // 20, 640, 360}.
                    c.window = {10, 20, 640, 360};
                    c.settings_window = config::WindowPosition{5, 6};
                  })
                  .ok());
  // The latch is up beforehand, so that its clearing by the save can be seen.
  ASSERT_TRUE(state_.login_rejected.set(true).ok());
  config::Config next;
  next.server.host = "10.0.0.5";
  next.server.login = "admin";
  next.camera = 7;
  next.opacity = 50;
  next.connected = true;
  next.window = {1, 2, 3, 4};
  next.logging = true;

  auto reply = call("save_config", {{"next", json::parse(config::to_compact_text(next))}});
  ASSERT_TRUE(reply.ok()) << reply.error();

  // What is expected is the page's record with both placements taken from the live config; file
  // and memory must agree on it.
  config::Config expected = next;
  expected.window = {10, 20, 640, 360};
  expected.settings_window = config::WindowPosition{5, 6};
  EXPECT_EQ(config::load(), expected);
  EXPECT_EQ(live(), expected);
  EXPECT_TRUE(log::ENABLED);
  EXPECT_FALSE(state_.login_rejected.get().value());

  auto boot = ordered_json::parse(*reply);
  EXPECT_EQ(boot["config"]["window"]["width"], 640);
  EXPECT_TRUE(boot["configured"].get<bool>());
  auto updates = config_events();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].label, "");
  // The announcement carries the very text of the reply, so the caller and the listening windows
  // get the same state.
  EXPECT_EQ(updates[0].payload, *reply);
  auto all = events();
  // The order matters here: the new config is announced first, then the lowered latch, and nothing
  // else.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].name, "auth-failed");
  EXPECT_EQ(all[1].payload, "false");

  auto loaded = call("load_config");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, *reply);
}

// The write comes before the other effects, so when it fails the live config, the logging switch,
// the latch and the windows all stay as they were.
TEST_F(Commands, SaveConfigThatCannotBeWrittenChangesNothing) {
  make_unwritable();
  ASSERT_TRUE(state_.login_rejected.set(true).ok());
  const config::Config before = live();
  config::Config next;
  next.camera = 3;
  next.logging = true;

  auto reply = call("save_config", {{"next", json::parse(config::to_compact_text(next))}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), kUnwritable);
  EXPECT_EQ(live(), before);
  EXPECT_FALSE(log::ENABLED);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(state_.login_rejected.get().value());
}

// The reverse case: the announcement fails after the write. The reply is an error, yet the config
// stays on disk and in memory and the latch is cleared, so callers must not read this error as
// "not saved".
TEST_F(Commands, SaveConfigWhoseAnnouncementFailsStaysSavedAndLive) {
  ASSERT_TRUE(state_.login_rejected.set(true).ok());
  fail_emits("no page listens");
  config::Config next;
  next.camera = 4;

  ::testing::internal::CaptureStderr();
  auto reply = call("save_config", {{"next", json::parse(config::to_compact_text(next))}});
  std::string log_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), kNotNotified);
  EXPECT_NE(log_text.find("окна не оповестились о новом конфиге: no page listens"),
            std::string::npos)
      << log_text;
  EXPECT_EQ(live().camera, std::optional<std::uint32_t>(4));
  EXPECT_EQ(config::load().camera, std::optional<std::uint32_t>(4));
  EXPECT_FALSE(state_.login_rejected.get().value());
}

TEST_F(Commands, SetCameraSavesAdvanceCameraWaitsForTheNextSave) {
  auto r = call("set_camera", {{"camera", 7}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "null");
  EXPECT_EQ(config::load().camera, std::optional<std::uint32_t>(7));

  // advance_camera changes memory and announces it, but leaves the file alone: live is 9 while the
  // file still holds 7.
  r = call("advance_camera", {{"camera", 9}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(live().camera, std::optional<std::uint32_t>(9));
  EXPECT_EQ(config::load().camera, std::optional<std::uint32_t>(7));

  auto updates = config_events();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(ordered_json::parse(updates[0].payload)["config"]["camera"], 7);
  EXPECT_EQ(ordered_json::parse(updates[1].payload)["config"]["camera"], 9);

  // Quitting saves the cycled camera and ends the program with code 0.
  r = call("quit_app");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(config::load().camera, std::optional<std::uint32_t>(9));
  // The hook records the code in place of ending the process, which lets the test go on and look
  // at the file.
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
}

// Unlike save_config, set_camera changes the live config before it writes, so a failed write
// leaves camera 5 in memory. The windows are not told about it.
TEST_F(Commands, SetCameraThatCannotBeWrittenKeepsTheLiveChange) {
  make_unwritable();
  auto r = call("set_camera", {{"camera", 5}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kUnwritable);
  EXPECT_EQ(live().camera, std::optional<std::uint32_t>(5));
  EXPECT_TRUE(events().empty());

  // persist_config and quit_app only log the failure.
  ::testing::internal::CaptureStderr();
  // The save on quitting fails as well, but that must not keep the program from ending: the reply
  // is a success and the exit code is still 0.
  r = call("quit_app");
  std::string log_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_NE(log_text.find(std::string("не удалось сохранить конфиг: ") + kUnwritable),
            std::string::npos)
      << log_text;
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
}

// The live change comes before the announcement and is not rolled back when the announcement
// fails.
TEST_F(Commands, AdvanceCameraWhoseAnnouncementFails) {
  fail_emits("gone");
  auto r = call("advance_camera", {{"camera", 12}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNotNotified);
  EXPECT_EQ(live().camera, std::optional<std::uint32_t>(12));
}

// Both directions are saved and announced. Switching off leaves the rejection latch up; switching
// on lowers it, since that is the user's request to try again.
TEST_F(Commands, SetConnectedSavesAnnouncesAndClearsTheLatchOnlyWhenSwitchedOn) {
  ASSERT_TRUE(state_.login_rejected.set(true).ok());

  ::testing::internal::CaptureStderr();
  auto r = call("set_connected", {{"connected", false}});
  std::string log_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "null");
  EXPECT_NE(log_text.find("нажали «Отключиться»"), std::string::npos) << log_text;
  EXPECT_FALSE(config::load().connected);
  EXPECT_TRUE(state_.login_rejected.get().value());
  ASSERT_EQ(config_events().size(), 1u);
  EXPECT_FALSE(ordered_json::parse(config_events()[0].payload)["config"]["connected"].get<bool>());

  r = call("set_connected", {{"connected", true}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(config::load().connected);
  EXPECT_FALSE(state_.login_rejected.get().value());
  EXPECT_EQ(config_events().size(), 2u);
}

// The latch is lowered only after a successful write. Here the live flag is already true, but the
// latch stays up and nothing is announced.
TEST_F(Commands, SetConnectedThatCannotBeWrittenKeepsTheLatch) {
  make_unwritable();
  ASSERT_TRUE(state_.login_rejected.set(true).ok());
  auto r = call("set_connected", {{"connected", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kUnwritable);
  EXPECT_TRUE(live().connected);
  EXPECT_TRUE(state_.login_rejected.get().value());
  EXPECT_TRUE(events().empty());
}

TEST_F(Commands, LogFrontPassesTheLevelUnchanged) {
  ::testing::internal::CaptureStderr();
  auto r = call("log_front", {{"level", "debug"}, {"message", "+12.3s widget ready"}});
  std::string log_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "null");
  auto at = log_text.find("+12.3s widget ready");
  ASSERT_NE(at, std::string::npos) << log_text;
  // Finds the start of the entry that holds the message. If no line break precedes it, rfind gives
  // npos and the entry begins at 0, so the level is looked for from there on and not in earlier
  // output.
  auto line_start = log_text.rfind('\n', at);
  std::string line = log_text.substr(line_start == std::string::npos ? 0 : line_start + 1);
  EXPECT_NE(line.find("debug"), std::string::npos) << line;
}

}  // namespace
}  // namespace tk
