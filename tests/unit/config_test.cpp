/*
 * Checks how settings are read, written, stored on disk and located. The text tests compare the
 * parsers and the two writers with records built in code and with one literal text that must match
 * the populated record. The file tests point TIVRA_KELM_CONFIG_DIR into a temporary directory
 * before they call load, load_at_start or save, because those calls take their path from the
 * environment. The tests of the directory choice run a copied helper program instead, whose answer
 * depends on its own location, environment and working directory. Captured standard error and
 * directory listings show what the return values do not: the log lines and leftover files.
 */
#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "test_env.hpp"

using namespace tk;
using namespace tk::config;
using tk::test::read_text;
using tk::test::ScopedEnv;
using tk::test::TempDir;
using tk::test::write_text;
namespace fs = std::filesystem;

namespace {

// What a record read from `{}` holds: everything at its missing value.
Config missing() {
  Config c;
  // Reading `{}` turns this on, while Config::default_record() is written with connected false.
  // That difference lets the file tests tell a file that was read from one that was refused or
  // absent.
  c.connected = true;
  return c;
}

// kPopulatedText is the exact written form of this record, and the long array case in FileTexts
// spells it out once more. A change here needs the same change in both places.
Config populated() {
  Config c;
  c.server = {"камеры.local", 443, Protocol::Https, "оператор", "p\"w"};
  c.camera = 7;
  c.stream = "main";
  c.opacity = 40;
  c.frame_interval_ms = 500;
  c.window = {-10, 20, 640, 360};
  c.settings_window = WindowPosition{5, -6};
  c.cycle = {true, {3, 1}, 15};
  c.detection = {true, false, true, false};
  c.connected = true;
  c.rtsp = true;
  return c;
}

// Compared byte for byte: an indent of two spaces, the keys in this order, each camera on a line
// of its own and no newline after the last brace. In the raw string the backslash before the quote
// is real text, the JSON escape of the single quote in the record.
const char* kPopulatedText = R"({
  "server": {
    "host": "камеры.local",
    "port": 443,
    "protocol": "https",
    "login": "оператор",
    "password": "p\"w"
  },
  "camera": 7,
  "stream": "main",
  "opacity": 40,
  "frameIntervalMs": 500,
  "window": {
    "x": -10,
    "y": 20,
    "width": 640,
    "height": 360
  },
  "settingsWindow": {
    "x": 5,
    "y": -6
  },
  "cycle": {
    "enabled": true,
    "cameras": [
      3,
      1
    ],
    "periodSecs": 15
  },
  "detection": {
    "motion": true,
    "people": false,
    "transport": true,
    "sound": false
  },
  "connected": true,
  "showCameraState": false,
  "rtsp": true,
  "logging": false
})";

// The mask drops the file type and keeps the permission, set-id and sticky bits, so the result can
// be compared with 0600 directly. stat follows symbolic links, so for a link this is the mode of
// its target.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no defined order. Comparing the whole list catches a
// stray temporary file whatever its name is.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A copy of a small program that prints its settings path, in a directory of its own: the
// choices that depend on the executable's directory are made there, as the test binary's
// directory is shared by every test of this binary, run in parallel by ctest.
class Copied {
 public:
  // copy_file throws when the destination exists, so one directory takes one copy. The build has
  // to define TK_CONFIG_PATH_HELPER as the path of the helper program.
  explicit Copied(const fs::path& dir) : exe_(dir / "config-path") {
    fs::create_directories(dir);
    fs::copy_file(TK_CONFIG_PATH_HELPER, exe_);
  }
  const fs::path& exe() const { return exe_; }
  // The path it chooses when run in `cwd` with this process's environment.
  fs::path chosen(const fs::path& cwd = fs::current_path()) const {
    // The cd happens in the child shell, so the working directory of the test process stays as it
    // is, and the child inherits the variables set by ScopedEnv. The single quotes carry spaces,
    // as long as the paths hold no single quote themselves.
    std::string cmd = "cd '" + cwd.string() + "' && '" + exe_.string() + "'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      // A failed cd or a nonzero exit becomes a text that no expected path equals, so the
      // comparison in the test fails and shows it.
      if (pclose(p) != 0) return "(failed)";
    }
    // Drops one newline only, so further lines of output would still show up in the comparison.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  fs::path exe_;
};

}  // namespace

// An edit is applied to missing(), so a case names only the fields its text changes. A case
// without an edit expects parse_config to refuse the whole text: one bad field is not replaced by
// its default while the others are kept.
TEST(ConfigRead, FileTexts) {
  using Edit = std::function<void(Config&)>;
  // For texts that are accepted and change nothing, either because they say nothing known or
  // because they spell out the missing value, as "camera":null and "protocol":{"http":null} do.
  const Edit same = [](Config&) {};
  struct Case {
    std::string text;
    std::optional<Edit> edit;  // none: the text is refused
  };
  // Limits are tested from both sides, such as 255 and 256 for opacity or 65535 and 65536 for the
  // port. An opacity of 300 would become 44 in a single byte, so it catches a reader that narrows
  // before it checks the range. In the array form a record may stop early if the rest is optional,
  // but may not run over: the last case has fourteen elements for the thirteen fields of the whole
  // record and is refused.
  const std::vector<Case> cases = {
      // The value and what may stand around it.
      {"{}", same},
      {"{}\n\n\r\n\t ", same},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"{} {}", std::nullopt},
      {"{}x", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"null", std::nullopt},
      {"5", std::nullopt},
      {"{\"stream\":\"\xFF\"}", std::nullopt},
      // Unknown keys are skipped, also twice; known keys twice are refused at any depth.
      {R"({"extra":{"a":[1,{"b":null}],"opacity":1,"opacity":2},"opacity":50})", [](Config& c) { c.opacity = 50; }},
      {R"({"extra":1,"extra":2})", same},
      {R"({"opacity":1,"opacity":2})", std::nullopt},
      {R"({"server":{"host":"a","host":"a"}})", std::nullopt},
      {R"({"server":{"protocol":{"https":null,"https":null}}})", std::nullopt},
      // Integers: exact type and range.
      {R"({"opacity":255})", [](Config& c) { c.opacity = 255; }},
      {R"({"opacity":256})", std::nullopt},
      {R"({"opacity":300})", std::nullopt},
      {R"({"opacity":100.5})", std::nullopt},
      {R"({"opacity":1.0})", std::nullopt},
      {R"({"opacity":1e2})", std::nullopt},
      {R"({"opacity":"5"})", std::nullopt},
      {R"({"camera":4294967295})", [](Config& c) { c.camera = 4294967295u; }},
      {R"({"camera":4294967296})", std::nullopt},
      {R"({"camera":-1})", std::nullopt},
      {R"({"camera":null})", same},
      {R"({"server":{"port":65535}})", [](Config& c) { c.server.port = 65535; }},
      {R"({"server":{"port":65536}})", std::nullopt},
      {R"({"window":{"x":-2147483648,"y":2147483647,"width":4294967295,"height":0}})",
       [](Config& c) { c.window = {INT32_MIN, INT32_MAX, UINT32_MAX, 0}; }},
      {R"({"window":{"x":-2147483649,"y":0,"width":1,"height":1}})", std::nullopt},
      {R"({"window":{"x":0,"y":0,"width":-1,"height":1}})", std::nullopt},
      {R"({"frameIntervalMs":99999999999999999999})", std::nullopt},
      // Required keys and null.
      {R"({"window":{"x":1,"y":2,"width":3}})", std::nullopt},
      {R"({"settingsWindow":{"x":1}})", std::nullopt},
      {R"({"settingsWindow":{"y":-2,"x":1}})", [](Config& c) { c.settings_window = WindowPosition{1, -2}; }},
      {R"({"settingsWindow":null})", same},
      {R"({"stream":null})", std::nullopt},
      {R"({"connected":null})", std::nullopt},
      {R"({"server":null})", std::nullopt},
      {R"({"connected":false,"stream":"other","server":{"host":"\u0445ост"}})", [](Config& c) {
         c.connected = false;
         c.stream = "other";
         c.server.host = "хост";
       }},
      // "protocol": two names, lower case, or a one-key object with null.
      {R"({"server":{"protocol":"https"}})", [](Config& c) { c.server.protocol = Protocol::Https; }},
      {R"({"server":{"protocol":{"https":null}}})", [](Config& c) { c.server.protocol = Protocol::Https; }},
      {R"({"server":{"protocol":{"http":null}}})", same},
      {R"({"server":{"protocol":"HTTP"}})", std::nullopt},
      {R"({"server":{"protocol":{"https":1}}})", std::nullopt},
      {R"({"server":{"protocol":{"http":null,"https":null}}})", std::nullopt},
      {R"({"server":{"protocol":["https"]}})", std::nullopt},
      // The array form of records.
      {R"({"window":[1,2,3,4]})", [](Config& c) { c.window = {1, 2, 3, 4}; }},
      {R"({"window":[1,2,3]})", std::nullopt},
      {R"({"window":[1,2,3,4,5]})", std::nullopt},
      {R"({"settingsWindow":[5,-6]})", [](Config& c) { c.settings_window = WindowPosition{5, -6}; }},
      {R"({"settingsWindow":[5]})", std::nullopt},
      {R"({"server":["h",80,{"https":null},"u","p"]})", [](Config& c) { c.server = {"h", 80, Protocol::Https, "u", "p"}; }},
      {R"({"cycle":[true,[3,1,3],30]})", [](Config& c) { c.cycle = {true, {3, 1, 3}, 30}; }},
      {R"({"cycle":[true,[],30,1]})", std::nullopt},
      {R"({"cycle":{"cameras":[-1]}})", std::nullopt},
      {R"({"cycle":{"cameras":{}}})", std::nullopt},
      {R"({"detection":[true,false,true]})", [](Config& c) { c.detection = {true, false, true, false}; }},
      {"[]", same},
      {R"([{"host":"h"},7])", [](Config& c) {
         // Elements are assigned by position: the first is the server, the second the camera. The
         // fields after them keep their missing values, just as absent keys do.
         c.server.host = "h";
         c.camera = 7;
       }},
      {R"([["камеры.local",443,"https","оператор","p\"w"],7,"main",40,500,[-10,20,640,360],[5,-6],)"
       R"([true,[3,1],15],)"
       R"([true,false,true,false],true,false,true,false])",
       [](Config& c) { c = populated(); }},
      {R"([{},null,"sub",100,1000,[80,80,480,270],null,{},{},true,false,false,false,1])", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto r = parse_config(k.text);
    if (!k.edit) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    // Ends the test here, because a refused text has no record for the comparison below to read.
    ASSERT_TRUE(r.ok()) << r.error();
    Config want = missing();
    (*k.edit)(want);
    EXPECT_EQ(*r, want);
  }
}

// The same rules as for file text, entered with json values that are already built: defaults,
// exact integer types, ranges and skipped unknown keys have to hold without the text parser in
// front.
TEST(ConfigRead, ObjectsFromTheCommandChannel) {
  using nlohmann::json;
  // Values built in code carry positive integers as signed numbers; they read the same.
  auto c = config_from_json(json{{"opacity", 5}, {"camera", 3}, {"window", {1, -2, 3, 4}}});
  ASSERT_TRUE(c.ok()) << c.error();
  Config want = missing();
  want.opacity = 5;
  want.camera = 3;
  want.window = {1, -2, 3, 4};
  EXPECT_EQ(*c, want);
  // A floating-point value is refused even when it is whole, as "opacity":1.0 is in a file.
  EXPECT_FALSE(config_from_json(json{{"opacity", 1.0}}).ok());
  EXPECT_FALSE(config_from_json(json{{"opacity", -1}}).ok());
  EXPECT_FALSE(config_from_json(json("x")).ok());

  // nlohmann::json turns a list of pairs that start with strings into an object, so the inner
  // braces build {"https":null}, the one-key form of the protocol. The key "x" is unknown and
  // skipped.
  auto s = server_from_json(json{{"host", "h"}, {"port", 443}, {"protocol", {{"https", nullptr}}}, {"x", 1}});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, (ServerConfig{"h", 443, Protocol::Https, "", ""}));
  // One element fills only the host; the port 9786, plain http and the empty login and password
  // come from the missing values.
  EXPECT_EQ(*server_from_json(json::array({"h"})), (ServerConfig{"h", 9786, Protocol::Http, "", ""}));
  EXPECT_FALSE(server_from_json(json{{"port", 70000}}).ok());
  EXPECT_FALSE(server_from_json(json(nullptr)).ok());
}

TEST(ConfigWrite, PrettyAndCompactForms) {
  EXPECT_EQ(to_pretty_text(populated()), kPopulatedText);
  // Unset optional fields are written as null and not left out, so the default record still shows
  // each of its keys.
  EXPECT_EQ(to_compact_text(Config::default_record()),
            R"({"server":{"host":"","port":9786,"protocol":"http","login":"","password":""},)"
            R"("camera":null,"stream":"sub","opacity":100,"frameIntervalMs":1000,)"
            R"("window":{"x":80,"y":80,"width":480,"height":270},"settingsWindow":null,)"
            R"("cycle":{"enabled":false,"cameras":[],"periodSecs":10},)"
            R"("detection":{"motion":false,"people":false,"transport":false,"sound":false},)"
            R"("connected":false,"showCameraState":false,"rtsp":false,"logging":false})");
  // populated() has no null and no empty list, so their pretty form is checked on the default
  // record. An empty list has to stay on one line as [] instead of opening over two.
  std::string pretty = to_pretty_text(Config::default_record());
  EXPECT_NE(pretty.find("\n  \"camera\": null,\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n    \"cameras\": [],\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n  \"settingsWindow\": null,\n"), std::string::npos);
}

// The stages share one path and build on each other: no file, a refused file, a minimal one, then
// a saved one. Moving a stage changes what the next one starts from.
TEST(ConfigFile, LoadSaveRoundTripWithOwnerOnlyMode) {
  TempDir tmp;
  fs::path dir = tmp / "a/b";
  ScopedEnv over("TIVRA_KELM_CONFIG_DIR", dir.c_str());
  fs::path file = dir / "tivra-kelm.json";

  EXPECT_EQ(load(), Config::default_record());
  EXPECT_FALSE(fs::exists(file));  // loading never creates the file

  // 300 is out of range for opacity, so the whole text is refused. The mode 0644 set next is also
  // the starting point for the mode check after the save.
  write_text(file, "{\"opacity\": 300}");
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(load(), Config::default_record());
  EXPECT_EQ(read_text(file), "{\"opacity\": 300}");  // a refused file stays untouched

  write_text(file, "{}");
  // missing() and not the default record: the file was accepted, and its absent keys were filled
  // in.
  EXPECT_EQ(load(), missing());

  ASSERT_TRUE(save(populated()).ok());
  EXPECT_EQ(read_text(file), kPopulatedText);
  // The file had mode 0644 before. As it holds the password, save has to narrow the mode to the
  // owner instead of carrying the old one over.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(load(), populated());
  // Nothing but the settings file is left in the directory.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"tivra-kelm.json"});
}

// The three rounds share one directory that is not cleared, so the kept files pile up and their
// names could clash. Within a round the damaged file is moved aside, a save puts a new file in its
// place, and the next round overwrites that one with other damage.
TEST(ConfigFile, AFileThatCannotBeReadIsKeptAsideAtStart) {
  TempDir tmp;
  ScopedEnv over("TIVRA_KELM_CONFIG_DIR", tmp.path().c_str());
  fs::path file = tmp / "tivra-kelm.json";
  std::string good = kPopulatedText;
  // The first text fails on its encoding: \xE4 opens a three-byte UTF-8 sequence, but a plain "s"
  // follows. The other two are valid UTF-8 and break the JSON rules, so the log gives them a
  // different reason.
  const std::string damaged[] = {
      "{\"server\": {\"host\": \"10.0.0.5\", \"login\": \"admin\", \"password\": \"p\xE4ss\"}}",  // Latin-1
      good.substr(0, good.size() - 1) + ",}",  // a trailing comma
      good.substr(0, good.size() / 2),         // cut short
  };
  std::vector<fs::path> kept;
  for (const auto& text : damaged) {
    write_text(file, text);
    // The capture covers load_at_start alone, which allows the log to be compared as a whole. It
    // has to be fetched before the next one starts, as gtest runs one capture of a stream at a
    // time.
    testing::internal::CaptureStderr();
    StartSettings start = load_at_start();
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(start.config, Config::default_record());
    ASSERT_TRUE(start.unreadable_kept_as) << text;
    fs::path aside = *start.unreadable_kept_as;
    EXPECT_EQ(aside.parent_path(), tmp.path());
    // rfind with position 0 can match only at the very start, which makes it a prefix test. What
    // follows the dash differs from file to file and is left open.
    EXPECT_EQ(aside.filename().string().rfind("tivra-kelm.json.unreadable-", 0), 0u) << aside;
    // Moved, not copied: the settings name has to be free again, so that the next save does not
    // replace the only copy of the user's text.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_text(aside), text);  // byte for byte
    // The address tells which case this is: text is a reference into damaged, so it equals
    // &damaged[0] in the first round only. Looping over copies would break the choice of the
    // reason.
    EXPECT_EQ(logged, "[error] файл настроек " + file.string() + " не прочитался (" +
                          (&text == &damaged[0] ? "текст не в UTF-8" : "не по правилам файла настроек") +
                          "); он отложен как " + aside.string() + "\n");
    // The save that follows writes a new file and leaves the kept one alone.
    ASSERT_TRUE(save(Config::default_record()).ok());
    EXPECT_EQ(read_text(aside), text);
    kept.push_back(aside);
  }
  // Three starts within the same second or not: three names, none written over another.
  std::sort(kept.begin(), kept.end());
  // unique compares neighbours, so it needs the sorted order; returning the old end means that no
  // two names were equal.
  EXPECT_EQ(std::unique(kept.begin(), kept.end()), kept.end());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(fs::exists(kept[i]));

  // A readable file and a missing one are left as they are, and nothing is logged.
  write_text(file, good);
  // One capture spans both loads, so the empty text below holds for the readable file and for the
  // missing one.
  testing::internal::CaptureStderr();
  StartSettings readable = load_at_start();
  fs::remove(file);
  StartSettings missing_file = load_at_start();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(readable.config, populated());
  EXPECT_FALSE(readable.unreadable_kept_as || missing_file.unreadable_kept_as);
  EXPECT_EQ(missing_file.config, Config::default_record());
  // One kept file from each round. The readable file was removed above, and loading did not create
  // another.
  EXPECT_EQ(names_in(tmp.path()).size(), 3u);  // only the kept files
}

// Makes save fail at the directory, at the file and at turning the record into text. Each failure
// returns its own message, while the detailed cause goes to standard error.
TEST(ConfigFile, SaveFailuresGiveTheirTextsAndLogTheCause) {
  TempDir tmp;
  ScopedEnv over("TIVRA_KELM_CONFIG_DIR", nullptr);

  // The directory cannot be created: a file stands where a parent should be.
  write_text(tmp / "plain", "x");
  // Creating a directory below a regular file fails whatever the permissions are, so this also
  // works for root, whom a read-only directory would not stop.
  fs::path blocked = tmp / "plain/sub";
  over.set(blocked.c_str());
  testing::internal::CaptureStderr();
  auto r = save(populated());
  std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Не удалось создать каталог настроек");
  // Only the start is compared; the system's reason after the colon is left open.
  EXPECT_EQ(logged.rfind("[error] каталог настроек " + blocked.string() + " не создан: ", 0), 0u) << logged;

  // The file cannot be written: a directory holds its name.
  fs::path dir = tmp / "d";
  over.set(dir.c_str());
  // EISDIR is the answer both to opening a directory for writing and to renaming a file over one,
  // and the log below has to carry that cause. The inner directory keeps the obstacle from being
  // empty, so a plain rmdir could not clear it either.
  fs::create_directories(dir / "tivra-kelm.json/inside");
  testing::internal::CaptureStderr();
  r = save(populated());
  logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Не удалось записать настройки — проверьте права на каталог");
  EXPECT_EQ(logged, "[error] настройки не записались в " + (dir / "tivra-kelm.json").string() + ": " +
                        std::error_code(EISDIR, std::system_category()).message() + "\n");
  // The one entry is the directory that holds the settings name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left

  // The writer refuses text that is not UTF-8; the old file stays as it was.
  fs::remove_all(dir / "tivra-kelm.json");
  write_text(dir / "tivra-kelm.json", "{}");
  Config bad = populated();
  // The byte 0xFF occurs nowhere in UTF-8. Writing has to fail before the existing file is
  // touched, so the `{}` put there above must still be there afterwards.
  bad.server.password = "\xFF";
  testing::internal::CaptureStderr();
  r = save(bad);
  logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Не удалось подготовить настройки к записи");
  EXPECT_EQ(logged.rfind("[error] настройки не сериализовались: ", 0), 0u) << logged;
  EXPECT_EQ(read_text(dir / "tivra-kelm.json"), "{}");
}

// save has to replace the file at the end of the link. Renaming a new file over the link itself
// would turn it into a regular file and leave the real target with the old settings.
TEST(ConfigFile, SaveWritesThroughASymbolicLink) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link below the temporary directory, its text
    // When false, the last link leads to a name that does not exist yet in a directory that does,
    // and save has to create the file there.
    bool target_exists;
  };
  // "@" stands for the temporary directory in a link's text.
  const Case cases[] = {
      {"absolute", {{"conf/tivra-kelm.json", "@/real/kelm.json"}}, true},
      {"relative", {{"conf/tivra-kelm.json", "../real/kelm.json"}}, true},
      {"chain", {{"conf/tivra-kelm.json", "@/hop.json"}, {"hop.json", "real/kelm.json"}}, true},
      {"dangling", {{"conf/tivra-kelm.json", "../real/kelm.json"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directories(tmp / "conf");
    fs::create_directories(tmp / "real");
    ScopedEnv over("TIVRA_KELM_CONFIG_DIR", (tmp / "conf").c_str());
    // "@/hop.json" becomes the temporary directory followed by "/hop.json", and other texts stay
    // as they are. Relative texts resolve from the link's own directory, so "../real/kelm.json" in
    // conf leads to real/kelm.json.
    auto text_of = [&](std::string t) { return t[0] == '@' ? tmp.path().string() + t.substr(1) : t; };
    // A symbolic link may point at nothing, so the links can be made before the target and in
    // either order within a chain.
    for (const auto& [link, to] : c.links) fs::create_symlink(text_of(to), tmp / link);
    fs::path target = tmp / "real/kelm.json";
    if (c.target_exists) {
      // An existing target starts with the wider mode set next, so the 0600 found later must come
      // from save.
      write_text(target, "{}");
      ::chmod(target.c_str(), 0644);
    }

    ASSERT_TRUE(save(populated()).ok());
    for (const auto& [link, to] : c.links) {
      std::error_code ec;
      // read_symlink returns the link's own text without following it. Had save replaced the link
      // with a regular file, it would set ec and return an empty path.
      EXPECT_EQ(fs::read_symlink(tmp / link, ec), text_of(to)) << link << ": " << ec.message();
    }
    EXPECT_EQ(read_text(target), kPopulatedText);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(load(), populated());
    // The temporary file went beside the target and is gone.
    EXPECT_EQ(names_in(tmp / "real"), std::vector<std::string>{"kelm.json"});
    // A temporary file written beside the link instead of beside the target would show up here.
    EXPECT_EQ(names_in(tmp / "conf"), std::vector<std::string>{"tivra-kelm.json"});
  }
}

// The dangling case above lacks only the file; here there is no directory to create it in, or the
// links never end. save has to report that instead of falling back to replacing the link.
TEST(ConfigFile, SaveThroughABrokenLinkFailsAndKeepsTheLink) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;
    int error;
  };
  const Case cases[] = {
      {"target directory missing", {{"tivra-kelm.json", "../gone/kelm.json"}}, ENOENT},
      {"loop", {{"tivra-kelm.json", "loop.json"}, {"loop.json", "tivra-kelm.json"}}, ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path dir = tmp / "conf";
    fs::create_directories(dir);
    ScopedEnv over("TIVRA_KELM_CONFIG_DIR", dir.c_str());
    for (const auto& [link, to] : c.links) fs::create_symlink(to, dir / link);

    testing::internal::CaptureStderr();
    auto r = save(populated());
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Не удалось записать настройки — проверьте права на каталог");
    // The log names the path in the settings directory, not the target the link leads to.
    EXPECT_EQ(logged, "[error] настройки не записались в " + (dir / "tivra-kelm.json").string() + ": " +
                          std::error_code(c.error, std::system_category()).message() + "\n");
    for (const auto& [link, to] : c.links) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(dir / link, ec), to) << link << ": " << ec.message();
    }
    // The missing directory "gone" must not have been created to make the save succeed.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"conf"});
  }
}

// Compares paths only, and none of them needs to exist. Inside a bundle the candidate is the
// directory that holds it, so settings lie beside the .app and not in it: /opt/apps/Tivra
// Kelm.app/Contents/MacOS gives /opt/apps. Elsewhere it is the executable's own directory.
TEST(ConfigPath, PortableCandidate) {
  struct Case {
    const char* exe;
    // None for a relative path that leaves no directory to name.
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"/opt/apps/Tivra Kelm.app/Contents/MacOS/tivra-kelm", fs::path("/opt/apps")},
      {"/opt/Tivra.app/tivra-kelm", fs::path("/opt")},
      {"/Tivra.app/Contents/MacOS/tivra-kelm", fs::path("/")},
      {"/a/Outer.app/b/Inner.app/c/tivra-kelm", fs::path("/a/Outer.app/b")},  // the nearest bundle
      {"/usr/local/bin/tivra-kelm", fs::path("/usr/local/bin")},
      {"/opt/Tivra.APP/Contents/tivra-kelm", fs::path("/opt/Tivra.APP/Contents")},  // case counts
      {"/opt/\xFF.app/Contents/tivra-kelm", fs::path("/opt/\xFF.app/Contents")},    // not UTF-8
      {"Tivra.app/Contents/tivra-kelm", std::nullopt},  // the bundle has no parent
      {"tivra-kelm", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.exe);
    EXPECT_EQ(portable_candidate(k.exe), k.want);
  }
}

// The steps add to one directory, so each result also depends on what the earlier ones left there.
// A marker counts only together with a successful test write; a settings file is enough on its
// own.
TEST(ConfigPath, PortableProbe) {
  TempDir tmp;
  EXPECT_FALSE(is_portable(tmp.path()));

  write_text(tmp / "tivra-kelm.portable", "");
  EXPECT_TRUE(is_portable(tmp.path()));
  // The probe has to remove its test file, or each start would leave one beside the program.
  EXPECT_FALSE(fs::exists(tmp / ".tivra-kelm-write-test"));

  // The test write fails (its name is taken by a directory): not portable.
  fs::create_directory(tmp / ".tivra-kelm-write-test");
  EXPECT_FALSE(is_portable(tmp.path()));

  // A settings file needs no write test.
  write_text(tmp / "tivra-kelm.json", "{}");
  // The directory that blocks the test write is still in place, so a true result shows that the
  // settings file decides without it.
  EXPECT_TRUE(is_portable(tmp.path()));
}

// Shows the order override, portable directory, XDG_CONFIG_HOME, HOME, bare name, mostly by
// changing one source at a time. Each call of chosen() is a new process, so nothing remembered
// from an earlier choice can affect the next.
TEST(ConfigPath, ChoosesDirectoryInOrder) {
  TempDir tmp;
  const fs::path bin = tmp / "app";
  // bin holds neither marker nor settings file at first, so the early answers come from the
  // variables alone.
  Copied program(bin);
  const fs::path marker = bin / "tivra-kelm.portable";
  const fs::path settings = bin / "tivra-kelm.json";

  ScopedEnv over("TIVRA_KELM_CONFIG_DIR", "");
  ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "xdg").c_str());
  ScopedEnv home("HOME", (tmp / "home").c_str());

  // Per-user: XDG_CONFIG_HOME when absolute (an empty override counts as none).
  EXPECT_EQ(program.chosen(), tmp / "xdg/tivra-kelm/tivra-kelm.json");
  EXPECT_TRUE(fs::is_directory(tmp / "xdg/tivra-kelm"));
  // A relative value is passed over, not resolved against the working directory, so the choice
  // falls to HOME.
  xdg.set("relative");
  EXPECT_EQ(program.chosen(), tmp / "home/.config/tivra-kelm/tivra-kelm.json");
  xdg.set(nullptr);
  EXPECT_EQ(program.chosen(), tmp / "home/.config/tivra-kelm/tivra-kelm.json");

  // Neither: the bare name in the working directory, and no directory is made.
  home.set(nullptr);
  // A fresh directory, so that anything the program creates where it runs would be seen by the
  // emptiness check.
  fs::create_directory(tmp / "work");
  EXPECT_EQ(program.chosen(tmp / "work"), fs::path("tivra-kelm.json"));
  EXPECT_TRUE(fs::is_empty(tmp / "work"));

  // The marker beside the executable makes its directory the settings directory, ahead of
  // the per-user one.
  home.set((tmp / "home").c_str());
  write_text(marker, "");
  EXPECT_EQ(program.chosen(), bin / "tivra-kelm.json");
  EXPECT_FALSE(fs::exists(bin / ".tivra-kelm-write-test"));
  EXPECT_FALSE(fs::exists(settings));

  // The override wins over a portable candidate that holds the settings file, and is created.
  fs::remove(marker);
  // With the marker gone, the settings file alone keeps bin portable. That is checked before the
  // override is set, so the changed answer afterwards shows which of the two wins.
  write_text(settings, "{}");
  EXPECT_EQ(program.chosen(), bin / "tivra-kelm.json");
  over.set((tmp / "over/deeper").c_str());
  EXPECT_EQ(program.chosen(), tmp / "over/deeper/tivra-kelm.json");
  EXPECT_TRUE(fs::is_directory(tmp / "over/deeper"));
}

// An empty HOME differs from an unset one: unset leads to the bare file name, while empty still
// gets .config/tivra-kelm appended, and that directory is created.
TEST(ConfigPath, EmptyHomeIsRelativeToTheWorkingDirectory) {
  TempDir tmp;
  Copied program(tmp / "app");
  ScopedEnv over("TIVRA_KELM_CONFIG_DIR", nullptr);
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", "");
  fs::create_directory(tmp / "work");
  // The answer stays relative, so it names this file only for a process running in the same
  // working directory.
  EXPECT_EQ(program.chosen(tmp / "work"), fs::path(".config/tivra-kelm/tivra-kelm.json"));
  EXPECT_TRUE(fs::is_directory(tmp / "work/.config/tivra-kelm"));
}

TEST(ConfigServer, TrimAndConfigured) {
  // Only the ends are trimmed, so the space inside "a b" stays. Most of these characters take two
  // or three bytes in UTF-8, so trimming has to go by code point and not by byte.
  const std::pair<std::string, std::string> trims[] = {
      {" \t\n\v\f\r", ""},
      {"\u00A0host\u3000", "host"},
      {"\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205Fa b\u2009", "a b"},
      {"\u200Bx\u180E", "\u200Bx\u180E"},  // zero-width space and the Mongolian separator are not white space
      {"хост", "хост"},
  };
  for (const auto& [in, want] : trims) EXPECT_EQ(trim_unicode(in), want) << in;

  // The host and the login must have something left after trimming, while the password may be
  // empty.
  EXPECT_TRUE(is_configured({"h", 9786, Protocol::Http, "u", ""}));
  EXPECT_FALSE(is_configured({"\u3000 ", 9786, Protocol::Http, "u", "p"}));
  EXPECT_FALSE(is_configured({"h", 9786, Protocol::Http, "\u00A0", "p"}));
}
