#include "shell/autostart.hpp"

#include <gio/gdesktopappinfo.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/tray.hpp"
#include "test_env.hpp"

namespace fs = std::filesystem;
namespace autostart = tk::shell::autostart;
using tk::test::read_text;
using tk::test::ScopedEnv;

namespace {

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  tk::test::write_text(p, text);
}

class Autostart : public ::testing::Test {
 protected:
  fs::path entry() const { return dir / "autostart" / "tivra-kelm.desktop"; }

  tk::test::TempDir tmp;
  fs::path dir = tmp.path();
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp.path().c_str()};
};

}  // namespace

TEST(AutostartPath, FollowsXdgConfigHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/autostart/tivra-kelm.desktop"},
      {"relative/cfg", "/home/u", "/home/u/.config/autostart/tivra-kelm.desktop"},
      {"", "/home/u", "/home/u/.config/autostart/tivra-kelm.desktop"},
      {nullptr, "/home/u", "/home/u/.config/autostart/tivra-kelm.desktop"},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    auto p = autostart::entry_path();
    if (c.want) {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(p->native(), c.want);
    } else {
      EXPECT_FALSE(p);
    }
  }
}

TEST_F(Autostart, OnOffFollowsOurEntry) {
  auto on = autostart::is_enabled();
  ASSERT_TRUE(on) << on.error();
  EXPECT_FALSE(*on);

  ASSERT_TRUE(autostart::enable());
  EXPECT_TRUE(*autostart::is_enabled());
  EXPECT_EQ(read_text(entry()), autostart::entry_text(fs::read_symlink("/proc/self/exe")));
  EXPECT_EQ(fs::status(entry().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  ASSERT_TRUE(autostart::disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(*autostart::is_enabled());
  EXPECT_TRUE(autostart::disable()) << "switching off twice is no failure";

  // An entry the user turned off in a session manager stays off until we write ours again.
  write_file(entry(), "[Desktop Entry]\nType=Application\nExec=/bin/true\nHidden=true\n");
  EXPECT_FALSE(*autostart::is_enabled());
  ASSERT_TRUE(autostart::enable());
  EXPECT_TRUE(*autostart::is_enabled());
}

TEST_F(Autostart, FailuresCarryText) {
  // The autostart directory cannot be made: a file is in its place.
  write_file(dir / "autostart", "");
  tk::Status on = autostart::enable();
  ASSERT_FALSE(on);
  EXPECT_NE(on.error().find("autostart"), std::string::npos) << on.error();
  fs::remove(dir / "autostart");

  // The entry cannot be read as a key file.
  fs::create_directories(entry());
  auto q = autostart::is_enabled();
  ASSERT_FALSE(q);
  EXPECT_FALSE(q.error().empty());
  EXPECT_FALSE(autostart::disable());
}

// The entry, as a desktop launches it, starts the program at that path with no arguments,
// also when the path holds characters that the Exec rules reserve.
TEST_F(Autostart, EntryStartsTheProgramWithNoArguments) {
  fs::path bin = dir / "bin dir$`x\\ \"q\"";
  fs::create_directories(bin);
  fs::path program = bin / "prog";
  fs::path marker = dir / "ran";
  write_file(program, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '" + marker.native() + "'\n");
  fs::permissions(program, fs::perms::owner_all);

  fs::path desktop = dir / "test.desktop";
  write_file(desktop, autostart::entry_text(program));
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktop.c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Тивра Келм");
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << error->message;
  g_object_unref(info);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_text(marker).find('|') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_text(marker), program.native() + "|0");
}

// The commands: a switch to the state in force does and logs nothing; a query that fails is
// logged and the switch is still tried; a failed switch answers with the user's text.
TEST_F(Autostart, CommandsLogAndAnswer) {
  struct Step {
    std::function<void()> prepare;
    bool wanted;
    bool ok;
    std::vector<std::string> log;  // the entries, in order
  };
  std::vector<Step> steps = {
      {[] {}, true, true, {"[info] автозапуск: включён"}},
      {[] {}, true, true, {}},
      {[] {}, false, true, {"[info] автозапуск: выключен"}},
      {[] {}, false, true, {}},
      {[&] { write_file(entry(), "not a key file\n"); }, false, true,
       {"[error] не удалось узнать про автозапуск: ", "[info] автозапуск: выключен"}},
      {[&] { fs::create_directories(entry()); }, true, false,
       {"[error] не удалось узнать про автозапуск: ", "[error] автозапуск не переключился: "}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].prepare();
    testing::internal::CaptureStderr();
    tk::Status got = tk::set_autostart(steps[i].wanted);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.ok(), steps[i].ok) << "step " << i;
    if (!got) {
      EXPECT_EQ(got.error(), "Не удалось изменить автозапуск вместе с системой");
    }
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), steps[i].log.size()) << "step " << i << ":\n" << err;
    for (std::size_t j = 0; j < lines.size(); ++j)
      EXPECT_EQ(lines[j].rfind(steps[i].log[j], 0), 0u) << lines[j];
  }

  // Still a directory in the entry's place: the query fails, logged once, answered false.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tk::autostart_enabled());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[error] не удалось узнать про автозапуск: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  fs::remove(entry());
  EXPECT_FALSE(tk::autostart_enabled());
  ASSERT_TRUE(tk::set_autostart(true));
  EXPECT_TRUE(tk::autostart_enabled());
}
