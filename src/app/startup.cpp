#include "app/startup.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/bootstrap.hpp"
#include "app/commands.hpp"
#include "app/context.hpp"
#include "server/auth_latch.hpp"
#include "server/detection.hpp"
#include "app/hover.hpp"
#include "state/state.hpp"
#include "app/tray.hpp"
#include "app/windows.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "video/video.hpp"

namespace tk {

std::string start_entry(const config::Config& c, const std::string& config_path, bool configured) {
  std::string camera = c.camera ? fmt::format("Some({})", *c.camera) : "None";
  return fmt::format(
      "старт linux 0.1.0 · конфиг {} · настроен: {} · соединение: {} · детекция: движение={} люди={} "
      "машины={} · камера: {}",
      config_path, configured, c.connected, c.detection.motion, c.detection.people, c.detection.transport, camera);
}

namespace {

// Exactly the one byte "0" turns the native start off; anything else, empty included, leaves it on.
bool native_video_off() {
  const char* v = std::getenv("TIVRA_KELM_NATIVE_VIDEO");
  return v && std::strcmp(v, "0") == 0;
}

void start_native_video() {
  if (NATIVE_VIDEO_FAILED || native_video_off()) return;
  Status s = video::init("widget");
  if (s) {
    video::follow_widget("widget");
    apply_video_opacity();
    return;
  }
  log::error(fmt::format("нативное видео не поднялось, играет webview: {}", s.error()));
  NATIVE_VIDEO_FAILED = true;
  if (shell::has_window("video")) (void)shell::destroy_window("video");
  auto copy = app_state().config.get();
  if (!copy) return log::error(copy.error());
  (void)shell::emit_all("config-updated", to_text(bootstrap_payload(*copy, path_text(config::config_path()))));
}

}  // namespace

void install_effects() {
  auth_latch_effects().stop_video = [](AppState& state) { video::stop(state); };
  auto& detection = detection_effects();
  detection.apply_video_opacity = [](AppState& state) { apply_video_opacity(state); };
  detection.reveal_widget = [](AppState& state) { reveal_widget(state, false); };
}

Status setup_shell(const config::WindowBounds& widget_bounds, bool configured) {
  // 1. Accessory policy: every window of the table already skips the taskbar and pager, and
  //    there is no application menu, so nothing is left to set here.
  // 2.
  if (Status s = build_tray(); !s) return s;
  // 3, 4.
  restore_widget_bounds(widget_bounds);
  lock_settings_size();
  // 5.
  start_native_video();
  // 6. Runs for the life of the program; never joined.
  runtime::spawn([] { run_detection_poll(); });
  // 7, 8.
  sync_state_window();
  watch_mouse_over();
  // 9.
  if (configured) {
    reveal_widget(true);
  } else if (Status s = show_settings_window(); !s) {
    return s;
  }
  return {};
}

void on_second_instance(std::vector<std::string>, std::string) {
  log::info("вторая копия запущена, показываю уже работающую");
  reveal_widget(true);
}

void handle_run_event(shell::RunEvent event) {
  if (event == shell::RunEvent::Exit) persist_config();
}

int run(int argc, char** argv) {
  config::StartSettings start = config::load_at_start();
  config::Config loaded = std::move(start.config);
  if (start.unreadable_kept_as) set_unreadable_config_kept_as(path_text(*start.unreadable_kept_as));
  log::ENABLED = loaded.logging;
  bool configured = config::is_configured(loaded.server);
  std::filesystem::path path = config::config_path();
  log::info(start_entry(loaded, path_text(path), configured));

  // The single-instance service answers a second launch with on_second_instance. Start with
  // the session is the tray module's own (an XDG autostart entry), and no page may open URLs,
  // so there is no opener to register.
  shell::Callbacks callbacks;
  callbacks.on_second_instance = on_second_instance;

  config::WindowBounds widget_bounds = loaded.window;
  create_app_state(std::move(loaded));
  install_effects();

  callbacks.on_command = dispatch_command;
  callbacks.on_window_event = handle_window_event;
  callbacks.setup = [widget_bounds, configured] { return setup_shell(widget_bounds, configured); };
  callbacks.on_run_event = handle_run_event;
  callbacks.on_monitors_changed = [] { follow_monitors(); };

  auto code = shell::run_app(app_context(), std::move(callbacks), argc, argv);
  if (!code) {
    log::error(fmt::format("не удалось запустить «Тивру Келм»: {}", code.error()));
    return 1;
  }
  return *code;
}

}  // namespace tk
