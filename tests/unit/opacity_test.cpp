/*
 * Runs a table of cases through one AppState, handing the result of video_opacity_forced on to
 * video_alpha, so a row checks both the decision and the alpha that follows from it.
 */
#include <optional>

#include <gtest/gtest.h>

#include "app/hover.hpp"
#include "state/state.hpp"

using namespace tk;

// Maximized, hovered or alerting forces the picture opaque; otherwise the stored percent
// over 100, unclamped.
TEST(VideoOpacity, FollowsTheRule) {
  struct Case {
    bool maximized, hovered, alert;
    int percent;
    bool forced;
    double alpha;
  } cases[] = {
      {false, false, false, 40, false, 0.4},
      {false, false, false, 100, false, 1.0},
      {false, false, false, 10, false, 0.1},
      {false, false, false, 0, false, 0.0},
      {true, false, false, 40, true, 1.0},
      {false, true, false, 40, true, 1.0},
      {false, false, true, 40, true, 1.0},
      {true, true, true, 70, true, 1.0},
  };
  AppState s(config::Config::default_record());
  for (const auto& c : cases) {
    // The state outlives a row, so all three inputs are set each time: bounds left over from the
    // fifth row would force the sixth even if hovering had no effect.
    ASSERT_TRUE(s.restore_bounds.set(c.maximized ? std::optional(config::WindowBounds{}) : std::nullopt));
    ASSERT_TRUE(s.widget_hovered.set(c.hovered));
    ASSERT_TRUE(s.alert_active.set(c.alert));
    auto forced = video_opacity_forced(s);
    ASSERT_TRUE(forced) << forced.error();
    EXPECT_EQ(*forced, c.forced) << c.maximized << c.hovered << c.alert;
    EXPECT_DOUBLE_EQ(video_alpha(static_cast<std::uint8_t>(c.percent), *forced), c.alpha);
  }
}
