#include "app/command_hooks.hpp"

#include "app/hover.hpp"
#include "app/windows.hpp"
#include "log/log.hpp"
#include "relay/relay.hpp"
#include "video/video_hooks.hpp"

namespace tk::hooks {

void stop_relay(relay::Relay& relay) {
  if (auto stopped = relay.stop(); !stopped) log::error(stopped.error());
}
void stop_decoder(decoder::Decoder&) {}
void stop_video(AppState& state) { video::stop(state); }
void clear_detection_alert(AppState&) {}
void sync_state_window(AppState&) { tk::sync_state_window(); }
void apply_video_opacity(AppState&) { tk::apply_video_opacity(); }

}  // namespace tk::hooks
