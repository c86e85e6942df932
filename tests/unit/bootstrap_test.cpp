/*
 * Checks the start data handed to the page: bootstrap_payload gathers it from a config, a path and
 * process-wide state, and to_text turns it into compact JSON. The tests cover key order, the
 * source of each checked value, the switch for native video and the handling of paths that are not
 * valid UTF-8. Some inputs are globals or environment variables, so the tests reset them after
 * use.
 */
#include "app/bootstrap.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/state.hpp"

using nlohmann::ordered_json;

namespace tk {
namespace {

TEST(Bootstrap, KeysInOrderAndTheirValues) {
  config::Config c;
  c.server.host = "10.0.0.5";
  c.server.login = "admin";
  // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
  // change of order.
  auto boot = ordered_json::parse(to_text(bootstrap_payload(c, "/x/tivra-kelm.json")));
  std::vector<std::string> keys;
  for (auto it = boot.begin(); it != boot.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "configPath", "logPath", "origin",
                                            "authQuery", "configured", "platform",
                                            "nativeVideo", "unreadableConfigKeptAs"}));
  EXPECT_EQ(boot["config"], config::to_json(c));
  EXPECT_EQ(boot["configPath"], "/x/tivra-kelm.json");
  // The log path is resolved anew, not derived from the path the caller passed.
  EXPECT_EQ(boot["logPath"],
            path_text(config::config_path().replace_filename("tivra-kelm.log")));
  // Host and login are both set here. Emptying the login further down is enough to turn this
  // false.
  EXPECT_TRUE(boot["configured"].get<bool>());
  EXPECT_EQ(boot["platform"], "linux");
  EXPECT_TRUE(boot["unreadableConfigKeptAs"].is_null());
  // This value is kept outside the config and the payload call, so it is set back to nullopt
  // afterwards to keep it from reaching other tests.
  set_unreadable_config_kept_as("/x/tivra-kelm.json.unreadable-20260101-120000");
  EXPECT_EQ(ordered_json::parse(to_text(bootstrap_payload(c, "")))["unreadableConfigKeptAs"],
            "/x/tivra-kelm.json.unreadable-20260101-120000");
  set_unreadable_config_kept_as(std::nullopt);

  c.server.login = "";
  EXPECT_FALSE(bootstrap_payload(c, "").configured);
  // Compact: no blank between tokens.
  EXPECT_EQ(to_text(bootstrap_payload(c, "p")).find(": "), std::string::npos);
}

TEST(Bootstrap, NativeVideoFollowsTheVariableUntilTheNativeStartFails) {
  struct Case {
    const char* value;  // nullptr: unset
    bool native;
  };
  // Native video is off for the exact text "0" alone. "00", " 0", "false" and an empty value all
  // leave it on, as does an unset variable.
  const std::vector<Case> cases = {{nullptr, true}, {"0", false},    {"00", true},
                                   {" 0", true},    {"false", true}, {"", true},
                                   {"1", true}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("TIVRA_KELM_NATIVE_VIDEO", c.value, 1);
    } else {
      ::unsetenv("TIVRA_KELM_NATIVE_VIDEO");
    }
    EXPECT_EQ(bootstrap_payload({}, "").native_video, c.native)
        << (c.value ? c.value : "(unset)");
    // The failure flag overrides the variable, whatever its value. It is lowered again before the
    // next case, whose first check would otherwise see false.
    NATIVE_VIDEO_FAILED = true;
    EXPECT_FALSE(bootstrap_payload({}, "").native_video) << (c.value ? c.value : "(unset)");
    NATIVE_VIDEO_FAILED = false;
  }
  ::unsetenv("TIVRA_KELM_NATIVE_VIDEO");
}

TEST(Bootstrap, PathTextReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(path_text("/home/ивана/tivra-kelm.json"), "/home/ивана/tivra-kelm.json");
  // The literal is split because b is a hex digit and would be read as part of the \xff escape.
  // The lone byte FF becomes EF BF BD, the UTF-8 form of U+FFFD, and its neighbours stay as they
  // were.
  EXPECT_EQ(path_text(std::string("/tmp/a\xff" "b")), "/tmp/a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace tk
