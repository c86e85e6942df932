#pragma once
// Hand-made MP4 boxes and ffmpeg-made fragmented MP4 files for the tests.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

namespace mp4test {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v >> 32));
  put32(b, static_cast<std::uint32_t>(v));
}
inline void put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) put(out, p);
  return out;
}

// A box with a 32-bit size.
inline Bytes box(std::string_view type, const Bytes& content = {}) {
  Bytes b;
  put32(b, static_cast<std::uint32_t>(8 + content.size()));
  put(b, type);
  put(b, content);
  return b;
}
// A box with size field 1 and a 64-bit size.
inline Bytes box64(std::string_view type, const Bytes& content = {}) {
  Bytes b;
  put32(b, 1);
  put(b, type);
  put64(b, 16 + content.size());
  put(b, content);
  return b;
}
// A box header with any size field, and nothing after it.
inline Bytes header(std::uint32_t size, std::string_view type) {
  Bytes b;
  put32(b, size);
  put(b, type);
  return b;
}
// Version byte and 24 flag bits, then the fields.
inline Bytes full(std::uint8_t version, std::uint32_t flags, const Bytes& fields = {}) {
  Bytes b;
  put32(b, (std::uint32_t{version} << 24) | (flags & 0xFFFFFFu));
  put(b, fields);
  return b;
}
inline Bytes words(std::initializer_list<std::uint32_t> ws) {
  Bytes b;
  for (auto w : ws) put32(b, w);
  return b;
}
inline Bytes filler(std::size_t n, std::uint8_t v = 0xAB) { return Bytes(n, v); }

// The file with its first "hvcC" record cut to its fixed fields, listing no parameter-set
// arrays (the stream must then carry them itself); every box around it shrinks to match.
// The file unchanged when it has no such record.
inline Bytes strip_hvcc_arrays(Bytes file) {
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{file[at]} << 24) | (std::uint32_t{file[at + 1]} << 16) | (std::uint32_t{file[at + 2]} << 8) |
           file[at + 3];
  };
  auto set32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // Bytes before the first child of the boxes on the way down.
  auto skip = [&](std::size_t at) -> std::size_t {
    std::string_view type(reinterpret_cast<const char*>(file.data() + at + 4), 4);
    if (type == "stsd") return 8;
    if (type == "hvc1" || type == "hev1") return 78;
    return 0;
  };
  const char tag[] = {'h', 'v', 'c', 'C'};
  auto found = std::search(file.begin(), file.end(), std::begin(tag), std::end(tag));
  if (found - file.begin() < 4) return file;
  const std::size_t target = static_cast<std::size_t>(found - file.begin()) - 4;
  std::vector<std::size_t> path;  // the boxes that hold the record
  std::size_t at = 0, end = file.size();
  while (at < target) {
    if (end - at < 8) return file;
    std::uint32_t size = be32(at);
    if (size < 8 || size > end - at) return file;
    if (target < at + size) {  // inside this box: go down
      path.push_back(at);
      end = at + size;
      at += 8 + skip(at);
    } else {
      at += size;
    }
  }
  std::uint32_t size = be32(target);
  if (at != target || size < 8 + 23 || size > file.size() - target) return file;
  std::uint32_t cut = size - 8 - 23;
  file[target + 8 + 22] = 0;
  file.erase(file.begin() + static_cast<std::ptrdiff_t>(target + 8 + 23),
             file.begin() + static_cast<std::ptrdiff_t>(target + size));
  set32(target, size - cut);
  for (auto p : path) set32(p, be32(p) - cut);
  return file;
}

// ---- ffmpeg fixtures ---------------------------------------------------------------------

// Fixtures live beside the test binary and are made once, whichever test process asks first.
inline std::filesystem::path fixture_dir() {
  auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "test-fixtures";
  std::filesystem::create_directories(dir);
  return dir;
}

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The server's kind of live stream: fragments cut at key frames, init without samples,
// offsets from the moof. `video` holds the encoder options.
inline std::string ffmpeg_stream_args(std::string_view video, double seconds, bool realtime) {
  return fmt::format(
      "{} -f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=f=440:r=44100 -t {} "
      "{} -pix_fmt yuv420p -g 5 -c:a libmp3lame -b:a 64k "
      "-movflags frag_keyframe+empty_moov+default_base_moof -f mp4",
      realtime ? "-re" : "", seconds, video);
}
inline constexpr const char* kH264 = "-c:v libx264 -preset veryfast -tune zerolatency -sc_threshold 0";
inline constexpr const char* kH265 =
    "-c:v libx265 -preset veryfast -x265-params log-level=error:scenecut=0 -tag:v hev1";

// What ffmpeg makes of these arguments (inputs, options and format, no output), made once;
// empty on failure.
inline Bytes ffmpeg_fixture(const std::string& args) {
  auto out = fixture_dir() / fmt::format("{:016x}.mp4", std::hash<std::string>{}(args));
  if (!std::filesystem::exists(out)) {
    auto part = fmt::format("{}.{}", out.string(), getpid());
    auto cmd = fmt::format("ffmpeg -hide_banner -loglevel error -nostdin -y {} '{}' && mv '{}' '{}'", args, part,
                           part, out.string());
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return read_file(out);
}

// Two seconds of fragmented MP4 made by ffmpeg; empty on failure.
inline Bytes ffmpeg_file(std::string_view video) { return ffmpeg_fixture(ffmpeg_stream_args(video, 2, false)); }

}  // namespace mp4test
