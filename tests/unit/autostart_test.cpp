#include "shell/autostart.hpp"

#include <gio/gdesktopappinfo.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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
