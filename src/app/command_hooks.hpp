#pragma once
// The calls the settings commands and the detection poll make into other components, one line
// each in command_hooks.cpp, so that those callers need none of the components' headers.
#include "app/state.hpp"

namespace tk::hooks {

void stop_relay(relay::Relay& relay);           // relay::Relay::stop
void stop_decoder(decoder::Decoder& decoder);   // decoder::Decoder::stop
void stop_video(AppState& state);               // video::stop: both native players
void clear_detection_alert(AppState& state);    // ends a detection alert that is on
void sync_state_window(AppState& state);        // camera-state window shown as the settings say
void apply_video_opacity(AppState& state);      // the live opacity onto the video window
void reveal_widget_without_focus(AppState& state);  // reveal_widget, focus false

}  // namespace tk::hooks
