#pragma once
// The calls the settings commands make into other components, one line each in
// command_hooks.cpp, so that those callers need none of the components' headers.
#include "state/state.hpp"

namespace tk::hooks {

void stop_relay(relay::Relay& relay);           // relay::Relay::stop
void stop_decoder(decoder::Decoder& decoder);   // decoder::Decoder::stop
void stop_video(AppState& state);               // video::stop: both native players
void clear_detection_alert(AppState& state);    // ends a detection alert that is on
void sync_state_window(AppState& state);        // camera-state window shown as the settings say
void apply_video_opacity(AppState& state);      // the live opacity onto the video window

}  // namespace tk::hooks
