#pragma once
// The native video window kept under the widget.
#include <string_view>

#include "core/result.hpp"

namespace tk::video {

// Creates the video window under the widget with the given label (main thread, once).
Status init(std::string_view widget_label);
// Gives the video window the widget's outer position and size (main thread).
void follow_widget(std::string_view widget_label);
// Keeps the video window directly below the widget (main thread).
void stack_below_widget(std::string_view widget_label);

}  // namespace tk::video
