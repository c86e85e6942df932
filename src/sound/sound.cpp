#include "sound/sound.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <glib.h>
#include <fmt/format.h>
#include <mpv/client.h>

#include "config/config.hpp"
#include "log/log.hpp"

namespace tk::sound {

namespace {

namespace fs = std::filesystem;

// Audio only, nothing of mpv's own user interface or scripts, and no hold on the media keys.
constexpr std::pair<const char*, const char*> kOptions[] = {
    {"vo", "null"},
    {"audio-display", "no"},
    {"video", "no"},
    {"terminal", "no"},
    {"idle", "yes"},
    {"keep-open", "no"},
    {"audio-client-name", "tivra-kelm"},
    {"load-scripts", "no"},
    {"ytdl", "no"},
    {"osc", "no"},
    {"load-stats-overlay", "no"},
    {"load-auto-profiles", "no"},
    {"load-console", "no"},
    {"load-commands", "no"},
    {"load-context-menu", "no"},
    {"load-positioning", "no"},
    {"load-select", "no"},
    {"input-media-keys", "no"},
};

std::string system_text(int code) { return std::system_category().message(code); }

// Writes all of the clip into a new or truncated file; the errno of a failure, or 0.
int write_file(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return code;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

std::string utf8_lossy(const std::string& bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// The process's one speaker: not built yet, built, or the text of the failure that stopped
// building it. Left alive at exit: alert threads may still be running then.
struct SpeakerSlot {
  std::mutex lock;
  bool poisoned = false;
  std::variant<std::monostate, Speaker, std::string> state;
};
SpeakerSlot& SPEAKER() {
  static SpeakerSlot* slot = new SpeakerSlot;
  return *slot;
}

}  // namespace

std::string clip_file_name() { return fmt::format("alert-{}.wav", kClipSize); }

Result<fs::path> unpack_clip() {
  fs::path dir = config::config_path().parent_path();
  if (dir.empty()) return err("некуда развернуть сигнал тревоги");
  fs::path file = dir / clip_file_name();
  std::error_code ec;
  // An intact copy is known by its length alone.
  if (auto size = fs::file_size(file, ec); !ec && size == kClipSize) return file;

  fs::create_directories(dir, ec);
  if (ec) return err(fmt::format("{}: {}", dir.string(), ec.message()));
  fs::path tmp = file;
  tmp.replace_extension(fmt::format("tmp-{}", ::getpid()));
  if (int code = write_file(tmp, clip())) return err(fmt::format("{}: {}", tmp.string(), system_text(code)));
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return err(fmt::format("{}: {}", file.string(), system_text(code)));
  }
  return file;
}

Result<Speaker> Speaker::build() {
  auto path = unpack_clip();
  if (!path) return err(path.error());
  mpv_handle* mpv = mpv_create();
  if (!mpv) return err("звук: не удалось создать экземпляр mpv");
  for (const auto& [name, value] : kOptions) {
    int rc = mpv_set_option_string(mpv, name, value);
    // An option this libmpv does not know is skipped.
    if (rc < 0 && rc != MPV_ERROR_OPTION_NOT_FOUND) {
      mpv_terminate_destroy(mpv);
      return err(fmt::format("звук: опция {} не принята ({})", name, rc));
    }
  }
  if (int rc = mpv_initialize(mpv); rc < 0) {
    mpv_terminate_destroy(mpv);
    return err(fmt::format("звук: mpv не инициализировался ({})", rc));
  }
  return Speaker(mpv, std::move(*path));
}

Speaker::Speaker(Speaker&& o) noexcept : mpv_(std::exchange(o.mpv_, nullptr)), path_(std::move(o.path_)) {}

Speaker& Speaker::operator=(Speaker&& o) noexcept {
  if (this != &o) {
    if (mpv_) mpv_terminate_destroy(mpv_);
    mpv_ = std::exchange(o.mpv_, nullptr);
    path_ = std::move(o.path_);
  }
  return *this;
}

Speaker::~Speaker() {
  if (mpv_) mpv_terminate_destroy(mpv_);
}

void Speaker::play() {
  // Nobody reads the instance's events; drop what piled up since the last alert.
  while (mpv_wait_event(mpv_, 0)->event_id != MPV_EVENT_NONE) {
  }
  std::string path = utf8_lossy(path_.string());
  if (path.find('\0') != std::string::npos) {
    log::error("звук: в пути к сигналу нулевой байт");
    return;
  }
  // "replace": an alert during the clip starts it again instead of sounding over it.
  const char* command[] = {"loadfile", path.c_str(), "replace", nullptr};
  if (int rc = mpv_command(mpv_, command); rc < 0) log::error(fmt::format("звук: не удалось проиграть сигнал ({})", rc));
}

void play_now() {
  SpeakerSlot& slot = SPEAKER();
  std::lock_guard lk(slot.lock);
  if (slot.poisoned) {
    log::error("звук отравлен");
    return;
  }
  try {
    if (std::holds_alternative<std::monostate>(slot.state)) {
      auto built = Speaker::build();
      if (built) {
        slot.state = std::move(*built);
      } else {
        log::error(fmt::format("звук тревоги не поднялся: {}", built.error()));
        slot.state = built.error();
      }
    }
    if (auto* speaker = std::get_if<Speaker>(&slot.state)) speaker->play();
  } catch (...) {
    slot.poisoned = true;
  }
}

void alert() {
  try {
    std::thread([] {
      // Linux keeps 15 bytes of a thread's name: "tivra-kelm-alert" shows as "tivra-kelm-aler".
      pthread_setname_np(pthread_self(), "tivra-kelm-aler");
      play_now();
    }).detach();
  } catch (const std::system_error& e) {
    log::error(fmt::format("звук тревоги: поток не создался: {}", e.code().message()));
  }
}

}  // namespace tk::sound
