#pragma once
// The alert sound: a short two-tone clip played by an audio-only libmpv instance of its own.
#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.hpp"

struct mpv_handle;

namespace tk::sound {

// The clip as a WAV file image: mono, 16-bit, 44.1 kHz.
constexpr std::size_t kClipSize = 37088;
const std::string& clip();
// "alert-37088.wav"
std::string clip_file_name();

// Writes the clip into the settings directory unless a file of its name and exact length is
// there already; the file's path, or the failure text.
Result<std::filesystem::path> unpack_clip();

// The alert player. Dropping it destroys its libmpv instance.
class Speaker {
 public:
  // Unpacks the clip and starts the instance; the failure text otherwise.
  static Result<Speaker> build();
  Speaker(Speaker&& o) noexcept;
  Speaker& operator=(Speaker&& o) noexcept;
  ~Speaker();

  // Plays the clip from the start, replacing whatever still sounds. Failures are logged.
  void play();
  const std::filesystem::path& path() const { return path_; }

 private:
  Speaker(mpv_handle* mpv, std::filesystem::path path) : mpv_(mpv), path_(std::move(path)) {}
  mpv_handle* mpv_ = nullptr;
  std::filesystem::path path_;
};

// Starts the clip on a short-lived thread of its own and returns at once.
void alert();
// Builds the process's one speaker on first use, then plays; a failed build is logged once and
// leaves the rest of the run silent.
void play_now();

}  // namespace tk::sound
