// The alert clip, its file beside the settings, and the audio-only player.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "sound/sound.hpp"
#include "test_env.hpp"

namespace tk {
namespace {

namespace fs = std::filesystem;

std::vector<std::int16_t> samples() {
  const std::string& wav = sound::clip();
  std::vector<std::int16_t> out((wav.size() - 44) / 2);
  std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
  return out;
}

double peak(const std::vector<std::int16_t>& s, size_t from, size_t to) {
  int m = 0;
  for (size_t i = from; i < to; ++i) m = std::max(m, std::abs(static_cast<int>(s[i])));
  return m / 32767.0;
}

size_t crossings(const std::vector<std::int16_t>& s, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from + 1; i < to; ++i) n += (s[i - 1] < 0) != (s[i] < 0);
  return n;
}

TEST(AlertClip, IsAMono16BitWavOfTwoDecayingTones) {
  const std::string& wav = sound::clip();
  ASSERT_EQ(wav.size(), 37088u);
  const unsigned char header[44] = {'R', 'I', 'F', 'F', 0xD8, 0x90, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                    16,  0,   0,   0,   1,    0,    1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 0x01, 0,
                                    2,   0,   16,  0,   'd',  'a',  't', 'a', 0xB4, 0x90, 0, 0};
  EXPECT_EQ(wav.substr(0, 44), std::string(reinterpret_cast<const char*>(header), 44));
  EXPECT_EQ(sound::clip_file_name(), "alert-37088.wav");

  auto s = samples();
  ASSERT_EQ(s.size(), 18522u);
  const size_t a_end = 7056, b_start = 7938;  // 160 ms, then 20 ms of silence
  struct Tone {
    size_t from, to;
    double hz;
  } tones[] = {{0, a_end, 880}, {b_start, s.size(), 1108.73}};
  for (const auto& t : tones) {
    const size_t ms = 44;
    double start = peak(s, t.from, t.from + 10 * ms);
    EXPECT_NEAR(start, 0.8, 0.06) << t.hz;
    EXPECT_LT(std::abs(s[t.from]), 100) << "a short rise, no click";
    // The few milliseconds before the fade at the end.
    EXPECT_NEAR(peak(s, t.to - 6 * ms, t.to - 3 * ms) / start, 1.0 / 8, 0.03) << "decays to an eighth";
    double expected = 2 * t.hz * static_cast<double>(t.to - t.from) / 44100;
    EXPECT_NEAR(static_cast<double>(crossings(s, t.from, t.to)), expected, 4) << t.hz;
    EXPECT_LT(std::abs(s[t.to - 1]), 100) << "ends without a click";
  }
  EXPECT_EQ(peak(s, a_end, b_start), 0.0);
}

class AlertFile : public ::testing::Test {
 protected:
  fs::path use_dir(const fs::path& dir) {
    env_.set(dir.c_str());
    return dir / "alert-37088.wav";
  }
  test::TempDir tmp_;
  test::ScopedEnv env_{"TIVRA_KELM_CONFIG_DIR", nullptr};
};

TEST_F(AlertFile, WrittenOnceThenKeptWhileItsLengthIsRight) {
  fs::path dir = tmp_ / "not" / "yet";
  fs::path file = use_dir(dir);
  auto written = sound::unpack_clip();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, file);
  EXPECT_EQ(test::read_text(file), sound::clip());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";

  // Someone else's file of the right length is taken as it is; any other length is replaced.
  test::write_text(file, std::string(37088, 'x'));
  ASSERT_TRUE(sound::unpack_clip());
  EXPECT_EQ(test::read_text(file), std::string(37088, 'x'));
  test::write_text(file, std::string(100, 'x'));
  ASSERT_TRUE(sound::unpack_clip());
  EXPECT_EQ(test::read_text(file), sound::clip());
}

TEST_F(AlertFile, FailuresNameWhatCouldNotBeWritten) {
  test::write_text(tmp_ / "plain", "a file, not a directory");
  use_dir(tmp_ / "plain" / "sub");
  auto no_dir = sound::unpack_clip();
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), (tmp_ / "plain" / "sub").string() + ": Not a directory");

  fs::path file = use_dir(tmp_.path());
  fs::create_directory(file);
  auto no_rename = sound::unpack_clip();
  ASSERT_FALSE(no_rename);
  EXPECT_EQ(no_rename.error(), file.string() + ": Is a directory");
  EXPECT_FALSE(fs::exists(tmp_ / ("alert-37088.tmp-" + std::to_string(::getpid()))));

  test::ScopedEnv home("HOME", nullptr), xdg("XDG_CONFIG_HOME", nullptr);
  env_.set(nullptr);
  auto nowhere = sound::unpack_clip();
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "некуда развернуть сигнал тревоги");
}

TEST_F(AlertFile, SpeakerPlaysTheWrittenClip) {
  fs::path file = use_dir(tmp_.path());
  ::testing::internal::CaptureStderr();
  auto speaker = sound::Speaker::build();
  ASSERT_TRUE(speaker) << speaker.error();
  speaker->play();
  speaker->play();  // again from the start
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(speaker->path(), file);
  EXPECT_EQ(fs::file_size(file), 37088u);
  EXPECT_EQ(logged.find("звук"), std::string::npos) << logged;
}

// The process's one speaker: a failed build is told once and the rest of the run is silent.
TEST_F(AlertFile, AFailedBuildIsLoggedOnceForTheRun) {
  static bool ran = false;
  if (std::exchange(ran, true)) GTEST_SKIP() << "the speaker is built once per process";
  test::write_text(tmp_ / "plain", "");
  use_dir(tmp_ / "plain" / "sub");
  ::testing::internal::CaptureStderr();
  sound::alert();
  sound::play_now();  // waits for the alert thread if it holds the speaker
  sound::alert();
  sound::play_now();
  std::string logged = ::testing::internal::GetCapturedStderr();
  const std::string entry =
      "[error] звук тревоги не поднялся: " + (tmp_ / "plain" / "sub").string() + ": Not a directory\n";
  EXPECT_EQ(logged, entry);
}

}  // namespace
}  // namespace tk
