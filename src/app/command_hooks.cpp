#include "app/command_hooks.hpp"

namespace tk::hooks {

void stop_relay(relay::Relay&) {}
void stop_decoder(decoder::Decoder&) {}
void stop_video(AppState&) {}
void clear_detection_alert(AppState&) {}
void sync_state_window(AppState&) {}
void apply_video_opacity(AppState&) {}

}  // namespace tk::hooks
