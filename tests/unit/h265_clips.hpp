#pragma once
// Short H.265 clips in the server's fragmented-MP4 layout, made by ffmpeg on first use, and
// the reference planes ffmpeg itself decodes from them.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_env.hpp"

namespace tk::test {

struct Clip {
  bool ten_bit = false;
  const char* tag = "hvc1";  // or "hev1"
  bool sound = false;        // an MP3 track beside the video
  bool live = false;         // encoded like the server's live streams (open key frames, no reordering)
  const char* codec = "libx265";
  int width = 96, height = 64, seconds = 2, fps = 25;

  std::string name() const {
    return fmt::format("{}-{}-{}-{}-{}-{}x{}-{}s", codec, ten_bit ? 10 : 8, tag, sound ? "mp3" : "mute",
                       live ? "live" : "closed", width, height, seconds);
  }
};

inline const std::filesystem::path& clip_dir() {
  static TempDir dir;
  return dir.path();
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  auto text = read_text(p);
  return {text.begin(), text.end()};
}

// The clip's file; one fragment per second (a key frame every `fps` pictures).
inline std::filesystem::path clip_file(const Clip& c) {
  auto out = clip_dir() / (c.name() + ".mp4");
  if (std::filesystem::exists(out)) return out;
  // Gradients that shift far between pictures, so a picture out of place shows.
  std::string video = fmt::format(
      "\"color=s={}x{}:r={},format=yuv420p,"
      "geq=lum=16+mod(X*3+N*29\\,200):cb=40+mod(Y*5+N*13\\,170):cr=128+60*sin(N/3+X/20)\"",
      c.width, c.height, c.fps);
  std::string sound = c.sound ? fmt::format(" -f lavfi -i sine=f=440:r=44100 -c:a libmp3lame -b:a 64k") : "";
  std::string codec = std::string(c.codec) == "libx265"
                          ? fmt::format("-c:v libx265 -preset ultrafast {} -tag:v {}",
                                        c.live ? "-tune zerolatency -x265-params log-level=error"
                                               : "-x265-params log-level=error:scenecut=0:open-gop=0",
                                        c.tag)
                          : fmt::format("-c:v {} -preset ultrafast", c.codec);
  std::string cmd = fmt::format(
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i {}{} -t {} {} -g {} -pix_fmt {} "
      "-movflags frag_keyframe+empty_moov+default_base_moof -f mp4 {} </dev/null",
      video, sound, c.seconds, codec, c.fps, c.ten_bit ? "yuv420p10le" : "yuv420p", out.string());
  if (std::system(cmd.c_str()) != 0) std::filesystem::remove(out);
  return out;
}

// ffmpeg's own decode of the clip as 8-bit 4:2:0 planes, picture after picture.
inline std::vector<std::uint8_t> reference_yuv(const Clip& c) {
  auto out = clip_dir() / (c.name() + ".yuv");
  if (!std::filesystem::exists(out)) {
    std::string cmd = fmt::format("ffmpeg -hide_banner -loglevel error -nostdin -y -i {} -f rawvideo -pix_fmt yuv420p {}",
                                  clip_file(c).string(), out.string());
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return read_bytes(out);
}

}  // namespace tk::test
