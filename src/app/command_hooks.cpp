/*
 * Forwards the settings commands' calls to the components; where a component returns a status, its
 * error is logged here, so the caller's next step still runs.
 */
#include "app/command_hooks.hpp"

#include "server/detection.hpp"
#include "app/hover.hpp"
#include "app/windows.hpp"
#include "log/log.hpp"
#include "decoder/decoder.hpp"
#include "relay/relay.hpp"
#include "video/video.hpp"

namespace tk::hooks {

void stop_relay(relay::Relay& relay) {
  if (auto stopped = relay.stop(); !stopped) log::error(stopped.error());
}
void stop_decoder(decoder::Decoder& decoder) { decoder.stop(); }
void stop_video(AppState& state) { video::stop(state); }
void clear_detection_alert(AppState& state) {
  if (auto s = tk::clear_detection_alert(state); !s) log::error(s.error());
}
// tk:: selects the component's function; inside this namespace the plain name would also match the
// hook itself.
void sync_state_window(AppState& state) { tk::sync_state_window(state); }
void apply_video_opacity(AppState& state) { tk::apply_video_opacity(state); }

}  // namespace tk::hooks
