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

// How the stream is cut into fragments.
enum class Fragments {
  AtKeyFrames,  // one fragment per key-frame interval, as the server cuts them
  Seconds,      // a fragment a second, wherever the key frames fall
  EachFrame,    // one picture per fragment
};

struct Clip {
  bool ten_bit = false;
  const char* tag = "hvc1";  // or "hev1"
  bool sound = false;        // an MP3 track beside the video
  bool live = false;         // encoded like the server's live streams (open key frames, no reordering)
  bool open_gop = false;     // x265's own kind: open key frames led by pictures that refer past them (RASL)
  bool in_band = false;      // the parameter sets in the stream too, at every key frame
  const char* codec = "libx265";
  int width = 96, height = 64, seconds = 2, fps = 25;
  int key_every = 0;  // pictures between key frames; 0: one a second
  Fragments fragments = Fragments::AtKeyFrames;
  const char* source = nullptr;  // a lavfi video source in place of the moving gradients

  int key_interval() const { return key_every ? key_every : fps; }

  std::string name() const {
    return fmt::format("{}-{}-{}-{}-{}{}-{}x{}-{}s-k{}-f{}-{:x}", codec, ten_bit ? 10 : 8, tag, sound ? "mp3" : "mute",
                       live ? "live" : open_gop ? "open" : "closed", in_band ? "-inband" : "", width, height, seconds,
                       key_interval(), static_cast<int>(fragments),
                       source ? std::hash<std::string>{}(source) & 0xFFFF : 0);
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

// The clip's file, made once per test process.
inline std::filesystem::path clip_file(const Clip& c) {
  auto out = clip_dir() / (c.name() + ".mp4");
  if (std::filesystem::exists(out)) return out;
  // Gradients that shift far between pictures, so a picture out of place shows.
  std::string video = c.source ? fmt::format("\"{}\"", c.source)
                               : fmt::format(
                                     "\"color=s={}x{}:r={},format=yuv420p,"
                                     "geq=lum=16+mod(X*3+N*29\\,200):cb=40+mod(Y*5+N*13\\,170):cr=128+60*sin(N/3+X/20)\"",
                                     c.width, c.height, c.fps);
  std::string sound = c.sound ? fmt::format(" -f lavfi -i sine=f=440:r=44100 -c:a libmp3lame -b:a 64k") : "";
  std::string x265 = c.live       ? "-tune zerolatency -x265-params log-level=error"
                     : c.open_gop ? "-x265-params log-level=error:scenecut=0"
                                  : "-x265-params log-level=error:scenecut=0:open-gop=0";
  if (c.in_band) x265 += ":repeat-headers=1";
  std::string codec = std::string(c.codec) == "libx265"
                          ? fmt::format("-c:v libx265 -preset {} {} -tag:v {}", c.open_gop ? "veryfast" : "ultrafast",
                                        x265, c.tag)
                          : fmt::format("-c:v {} -preset ultrafast", c.codec);
  const char* movflags = c.fragments == Fragments::AtKeyFrames ? "-movflags frag_keyframe+empty_moov+default_base_moof"
                         : c.fragments == Fragments::Seconds
                             ? "-frag_duration 1000000 -movflags empty_moov+default_base_moof"
                             : "-movflags frag_every_frame+empty_moov+default_base_moof";
  std::string cmd = fmt::format(
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i {}{} -t {} {} -g {} -pix_fmt {} "
      "{} -f mp4 {} </dev/null",
      video, sound, c.seconds, codec, c.key_interval(), c.ten_bit ? "yuv420p10le" : "yuv420p", movflags, out.string());
  if (std::system(cmd.c_str()) != 0) std::filesystem::remove(out);
  return out;
}

// ffmpeg's own decode of the clip as 8-bit 4:2:0 planes in full range (as a JPEG holds
// them), picture after picture.
inline std::vector<std::uint8_t> reference_yuv(const Clip& c) {
  auto out = clip_dir() / (c.name() + ".yuv");
  if (!std::filesystem::exists(out)) {
    std::string cmd = fmt::format(
        "ffmpeg -hide_banner -loglevel error -nostdin -y -i {} -vsync passthrough -vf scale=out_range=full -f rawvideo "
        "-pix_fmt yuv420p {}",
        clip_file(c).string(), out.string());
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return read_bytes(out);
}

}  // namespace tk::test
