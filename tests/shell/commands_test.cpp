// The command channel: envelopes, replies from any thread, replies that never come.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/bootstrap.hpp"
#include "harness.hpp"
#include "runtime/runtime.hpp"

using nlohmann::json;
using tk::err;

namespace harness {

// A whole boot record, as load_config answers it.
std::string boot_record() {
  tk::config::Config c;
  c.server = {"10.0.0.5", 9786, tk::config::Protocol::Https, "admin", "пароль/#?"};
  c.camera = 7;
  c.cycle = {true, {3, 1}, 15};
  c.settings_window = tk::config::WindowPosition{40, 50};
  c.connected = true;
  return tk::to_text(tk::bootstrap_payload(c, "/home/u/.config/tivra-kelm/tivra-kelm.json"));
}

// The test program's command handler.
void on_command(tk::shell::Command c, tk::shell::Reply reply) {
  if (c.name == "echo") return reply(c.args.dump());
  if (c.name == "boot") return reply(boot_record());
  if (c.name == "fail") return reply(err("сломалось: " + c.args.value("why", std::string())));
  if (c.name == "window") return reply(json(c.window).dump());
  if (c.name == "not_json") return reply(std::string("{nope"));
  if (c.name == "drop") return;  // the reply is dropped without an answer
  if (c.name == "throws") throw std::runtime_error("boom");
  if (c.name == "later") {
    // Answered from a worker thread, after a while.
    int n = c.args.value("n", 0);
    tk::runtime::spawn([reply, n] {
      std::this_thread::sleep_for(std::chrono::milliseconds(n % 7));
      reply(json(n).dump());
    });
    return;
  }
  reply(err("Command " + c.name + " not found"));
}

}  // namespace harness

using harness::js_json;

TEST(Commands, RepliesAreEnvelopesBuiltFromOurOwnText) {
  struct Case {
    const char* call;
    json expected;
  } cases[] = {
      {"invoke('echo', {a: [1, 2], b: 'x'})", {{"ok", {{"a", {1, 2}}, {"b", "x"}}}}},
      {"invoke('echo')", {{"ok", json::object()}}},
      {"invoke('fail', {why: 'диск'})", {{"error", "сломалось: диск"}}},
      {"invoke('window')", {{"ok", "settings"}}},
      {"invoke('no_such')", {{"error", "Command no_such not found"}}},
      {"invoke('not_json')", {{"error", "Команда not_json: ответ не в JSON"}}},
      {"invoke('drop')", {{"error", "Команда drop: нет ответа"}}},
      {"invoke('throws')", {{"error", "Команда throws упала: boom"}}},
      {"post('invoke', {args: {}})", {{"error", "the message has no \"cmd\" text"}}},
      {"post('invoke', {cmd: 'echo', args: 5})",
       {{"error", "the message's \"args\" is not an object"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(js_json("settings", std::string("return await ") + c.call), c.expected) << c.call;
}

TEST(Commands, KeyOrderOfTheReplyReachesThePage) {
  // What the page holds, written out again, is the program's text: every key, nested ones too,
  // in the program's order.
  EXPECT_EQ(js_json("widget", "return JSON.stringify((await invoke('boot')).ok)"), json(harness::boot_record()));
  EXPECT_EQ(js_json("widget", "return Object.keys((await invoke('boot')).ok)"),
            json::array({"config", "configPath", "logPath", "origin", "authQuery", "configured", "platform", "nativeVideo",
                         "unreadableConfigKeptAs"}));
}

TEST(Commands, ManyRepliesFromWorkerThreadsAllArrive) {
  // Replies sent from workers are carried to the main thread; none may be lost or mixed up.
  json r = js_json("state", R"(
    const calls = [];
    for (let i = 0; i < 300; i++) calls.push(invoke('later', {n: i}));
    const got = await Promise.all(calls);
    return got.every((g, i) => g.ok === i) ? 'all' : JSON.stringify(got);)");
  EXPECT_EQ(r, "all");
}
