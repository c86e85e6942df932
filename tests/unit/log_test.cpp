#include "log/log.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <gtest/gtest.h>

#include "test_env.hpp"

using namespace tk;
using tk::test::read_text;
using tk::test::ScopedEnv;
using tk::test::TempDir;
using tk::test::write_text;
namespace fs = std::filesystem;

TEST(LogMask, Passes) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://admin:secret@10.0.0.5:554/live", "rtsp://…@10.0.0.5:554/live"},
      {"http://10.0.0.5:9786/path?x=1", "http://10.0.0.5:9786/path?x=1"},
      {"http://a@b@host/p", "http://…@host/p"},
      {"http://@host", "http://…@host"},
      {"end ://", "end ://"},
      {"x:///a@b", "x:///a@b"},
      {"http://host/p@q?r@s#t@u", "http://host/p@q?r@s#t@u"},  // '@' after the authority does not count
      {"http://u:p@h http://v@w", "http://…@h http://…@w"},
      {"http://u:p\u00A0x@h", "http://u:p\u00A0x@h"},  // white space ends the authority
      {"ws://u@h:1/a://b@c", "ws://…@h:1/a://…@c"},
      {"?authorization=abc&b=2", "?authorization=…&b=2"},
      {"?authorization=abc/def?g#h;i", "?authorization=…"},
      {"?authorization=&b=2", "?authorization=…&b=2"},
      {"authorization=a b", "authorization=… b"},
      {"Authorization=abc", "Authorization=abc"},
      {"authorization=a&authorization=b&session=c", "authorization=…&authorization=…&session=…"},
      {"usersession=x&y=1", "usersession=…&y=1"},
      {"session=a\u3000b", "session=…\u3000b"},
      {"https://user:pw@h:9786/rpc?authorization=Basic%20x&q=1", "https://…@h:9786/rpc?authorization=…&q=1"},
      {"без секретов", "без секретов"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(log::mask_secrets(in), want) << in;
}

TEST(LogMask, TextsOfTheRun) {
  const std::string secret = "9f2c4e6a8b0d1f3e5a7c9e1b3d5f7a9c";
  EXPECT_EQ(log::mask_secrets("http://127.0.0.1:4/" + secret + "/live.m3u8"), "http://127.0.0.1:4/" + secret + "/live.m3u8");
  log::mask_also(secret);
  log::mask_also("");  // masks nothing, not every gap between characters
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:4/" + secret + "/live.m3u8", "http://127.0.0.1:4/…/live.m3u8"},
      {secret + secret + " " + secret, "…… …"},
      {"http://u:p@127.0.0.1:4/" + secret + "/x?session=s", "http://…@127.0.0.1:4/…/x?session=…"},
      {secret.substr(1), secret.substr(1)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(log::mask_secrets(in), want) << in;
}

class LogFile : public testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv over{"TIVRA_KELM_CONFIG_DIR", tmp.path().c_str()};
  fs::path file = tmp / "tivra-kelm.log";
  fs::path old = tmp / "tivra-kelm.log.old";

  void TearDown() override { log::ENABLED = false; }

  // The entries of one write: what reached standard error.
  std::string write(std::string_view level, std::string_view message) {
    testing::internal::CaptureStderr();
    log::write(level, message);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(LogFile, OffWritesStandardErrorOnly) {
  fs::path absent = tmp / "not-yet";
  over.set(absent.c_str());
  EXPECT_EQ(write("warn", "строка\nи ещё session=abc"), "[warn] строка\nи ещё session=…\n");
  EXPECT_FALSE(fs::exists(absent));  // the settings path was not even resolved
}

namespace {
// "YYYY-MM-DD HH:MM:SS.mmm" of `t` in a zone five hours east of UTC, worked out without the
// local-time functions.
std::string stamp_plus5(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000) + 5 * 3600;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms % 1000));
  return out;
}

bool is_stamp(std::string_view s) {
  const std::string_view form = "0000-00-00 00:00:00.000";
  if (s.size() != form.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (form[i] == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i]) return false;
  }
  return true;
}
}  // namespace

TEST_F(LogFile, OnAppendsStampedEntriesInLocalTime) {
  std::chrono::system_clock::time_point before, after;
  {
    ScopedEnv tz("TZ", "<+05>-5");
    ::tzset();
    log::ENABLED = true;
    before = std::chrono::system_clock::now();
    EXPECT_EQ(write("info", "первая http://u:p@h/"), "[info] первая http://…@h/\n");
    EXPECT_EQ(write("debug", "вторая"), "[debug] вторая\n");
    after = std::chrono::system_clock::now();
  }
  ::tzset();

  const std::string text = read_text(file);
  const std::string first = " [info] первая http://…@h/\n", second = " [debug] вторая\n";
  ASSERT_EQ(text.size(), 23 + first.size() + 23 + second.size()) << text;
  const std::string stamps[] = {text.substr(0, 23), text.substr(23 + first.size(), 23)};
  EXPECT_EQ(text, stamps[0] + first + stamps[1] + second);
  for (const auto& stamp : stamps) {
    EXPECT_TRUE(is_stamp(stamp)) << stamp;
    EXPECT_LE(stamp_plus5(before), stamp);
    EXPECT_GE(stamp_plus5(after), stamp);
  }
}

TEST_F(LogFile, MovesAsideAtOneMebibyte) {
  struct Case {
    std::size_t size;
    bool moved;
  };
  log::ENABLED = true;
  for (const Case k : {Case{1048576, true}, Case{1048575, false}}) {
    SCOPED_TRACE(k.size);
    const std::string big(k.size, 'a');
    write_text(file, big);
    write_text(old, "earlier");
    std::string echoed = write("info", "после");
    std::string entry_tail = " [info] после\n";
    // Compared as flags and sizes: a failure should not print a mebibyte of text.
    const std::string now = read_text(file);
    const std::string previous = read_text(old);
    const std::size_t kept = k.moved ? 0 : k.size;
    EXPECT_EQ(previous.size(), k.moved ? k.size : 7u);
    EXPECT_TRUE(k.moved ? previous == big : previous == "earlier");  // a newer file replaces the old one
    ASSERT_EQ(now.size(), kept + 23 + entry_tail.size());
    EXPECT_TRUE(now.compare(0, kept, big, 0, kept) == 0);
    EXPECT_EQ(now.substr(kept + 23), entry_tail);
    EXPECT_EQ(echoed, "[info] после\n");
  }
}
