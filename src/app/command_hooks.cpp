#include "app/command_hooks.hpp"

#include "app/detection.hpp"
#include "log/log.hpp"

namespace tk::hooks {

void stop_relay(relay::Relay&) {}
void stop_decoder(decoder::Decoder&) {}
void stop_video(AppState&) {}
void clear_detection_alert(AppState& state) {
  if (auto s = tk::clear_detection_alert(state); !s) log::error(s.error());
}
void sync_state_window(AppState&) {}
void apply_video_opacity(AppState&) {}
void reveal_widget_without_focus(AppState&) {}

}  // namespace tk::hooks
