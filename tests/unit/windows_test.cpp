/*
 * Checks window placement in two halves. The first feeds literal rectangles and monitor lists to
 * the geometry functions and compares exact results, so it needs no state. The second sends window
 * events through the handlers with no real windows, then looks at three places: the live config,
 * the JSON file in a temporary directory, and the events caught by a test hook. The fixture has to
 * set up the state before the hook-driven tests run, and steps within one test build on what
 * earlier steps left behind.
 */
#include "app/windows.hpp"

#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/state.hpp"
#include "test_env.hpp"

namespace tk::shell {
// Failures show a rectangle as X geometry.
void PrintTo(const Rect& r, std::ostream* o) { *o << r.width << "x" << r.height << "+" << r.x << "+" << r.y; }
}  // namespace tk::shell

namespace tk {
namespace {

// Gives the monitor a work area that differs from its frame, 30 pixels lower and 60 shorter, so a
// function that used the work area by mistake would miss the expected numbers. The height must be
// at least 60, because the subtraction is unsigned and would wrap.
shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  shell::Monitor m;
  m.frame = {x, y, w, h};
  // The work area is not what counts.
  m.work_area = {x, y + 30, w, h - 60};
  return m;
}

// The overlap is compared by area, and a later monitor has to be strictly better to win. A
// 460-wide window at x 1690 has 230 columns on each side of 1920, so the first wins; at x -231 it
// has 231 columns left of zero and 229 right of it, so index 1 wins.
TEST(WindowMonitor, TheMonitorOverlappedMostWinsTiesAndMissesGoToTheFirst) {
  const std::vector<shell::Monitor> pair = {monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080)};
  const std::vector<shell::Monitor> left_of_primary = {monitor(0, 0, 1920, 1080), monitor(-1280, 0, 1280, 1024)};
  struct Case {
    const char* what;
    shell::Rect window;
    // Refers to one of the named lists above, which outlive the table, so the rows share them
    // without copying.
    const std::vector<shell::Monitor>& monitors;
    std::size_t expected;
  } cases[] = {
      {"inside the first", {100, 100, 460, 480}, pair, 0},
      {"inside the second", {2000, 100, 460, 480}, pair, 1},
      {"mostly on the second", {1900, 100, 460, 480}, pair, 1},
      {"straddling with equal overlap", {1690, 100, 460, 480}, pair, 0},
      {"on no monitor", {5000, 5000, 460, 480}, pair, 0},
      {"touching an edge only", {3840, 0, 100, 100}, pair, 0},
      {"at negative coordinates", {-900, 50, 400, 300}, left_of_primary, 1},
      {"one pixel more on the second", {-231, 0, 460, 480}, left_of_primary, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(best_monitor(c.window, c.monitors), c.expected) << c.what;
  // The fallback to the first monitor needs a first monitor: an empty list gives no index at all,
  // so callers must handle nullopt.
  EXPECT_EQ(best_monitor({0, 0, 10, 10}, {}), std::nullopt);
}

TEST(WindowMonitor, OverlapAreasBeyondThirtyTwoBits) {
  // 100000 x 100000 pixels overlap: 10^10, more than any 32-bit product holds.
  shell::Rect huge{0, 0, 100000, 100000};
  EXPECT_EQ(overlap_area(huge, {-5, -5, 200000, 200000}), 10'000'000'000LL);
  // The second rectangle starts at x 100000, exactly where the first ends. Right and bottom edges
  // are exclusive, so touching counts as zero overlap.
  EXPECT_EQ(overlap_area(huge, {100000, 0, 10, 10}), 0);
  // The larger of two huge overlaps wins where a signed or an unsigned 32-bit product would
  // pick the other.
  EXPECT_EQ(best_monitor(huge, {monitor(0, 0, 40000, 40000), monitor(0, 0, 50000, 50000)}), 1u);
  // 65536 x 65537 is 4295032832, which wraps to 65536 in 32 unsigned bits and would lose to 60000
  // x 60000. The line above covers the signed case: 50000 x 50000 is 2.5 billion, past the signed
  // limit, and would turn negative.
  EXPECT_EQ(best_monitor(huge, {monitor(0, 0, 60000, 60000), monitor(0, 0, 65536, 65537)}), 1u);
}

// Half of the window's area on a single monitor is enough to leave it alone. At x 1680 a 480-wide
// window keeps 240 columns on a 1920-wide monitor and stays; at x 1681 it keeps 239 and is moved
// to 1920 - 480 = 1440. Each axis is clamped by itself, so a window that is off only to the right
// keeps its y.
TEST(WindowMonitor, AWidgetLessThanHalfOnEveryMonitorMovesFullyOntoTheNearest) {
  // A full-HD monitor and a taller one to its right, with a gap below the first.
  const std::vector<shell::Monitor> pair = {monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440)};
  const std::vector<shell::Monitor> one = {monitor(0, 0, 1920, 1080)};
  // An empty list leaves the rectangle as it is, since there is nothing to clamp it to.
  const std::vector<shell::Monitor> none;
  struct Case {
    const char* what;
    shell::Rect window;
    const std::vector<shell::Monitor>& monitors;
    shell::Rect expected;
  } cases[] = {
      {"inside a monitor: untouched", {300, 200, 480, 270}, one, {300, 200, 480, 270}},
      {"exactly half on: untouched", {1680, 200, 480, 270}, one, {1680, 200, 480, 270}},
      {"straddling, half on the second: untouched", {1680, 1000, 480, 270}, pair, {1680, 1000, 480, 270}},
      {"one column short of half: moved in", {1681, 200, 480, 270}, one, {1440, 200, 480, 270}},
      {"on a monitor that is gone: onto the nearest", {2500, 600, 480, 270}, one, {1440, 600, 480, 270}},
      {"beyond the bottom-right corner", {5000, 5000, 480, 270}, one, {1440, 810, 480, 270}},
      {"above and left of everything", {-900, -700, 480, 270}, one, {0, 0, 480, 270}},
      {"29 pixels left on screen", {1891, 0, 1920, 1080}, one, {0, 0, 1920, 1080}},
      {"larger than the monitor: cut to it", {2000, 100, 2560, 1440}, one, {0, 0, 1920, 1080}},
      {"below the first monitor, nearer the second", {2100, 1500, 480, 270}, pair, {2100, 1170, 480, 270}},
      {"no monitor known: untouched", {5000, 5000, 480, 270}, none, {5000, 5000, 480, 270}},
  };
  for (const auto& c : cases) EXPECT_EQ(on_screen_bounds(c.window, c.monitors), c.expected) << c.what;
}

// Overlap decides first, and distance only counts when nothing overlaps. The window at 3900, 1200
// is 60 right of and 120 below the second monitor but 1980 right of the third, so the second wins.
// At 1970, 1130 it is 50 below the second and 50 right of the third; the tie goes to the lower
// index, while the first is off by 50 on both axes and loses.
TEST(WindowMonitor, TheNearestMonitorOfAWindowOnNone) {
  const std::vector<shell::Monitor> row = {monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080),
                                           monitor(0, 1080, 1920, 1080)};
  struct Case {
    const char* what;
    shell::Rect window;
    std::size_t expected;
  } cases[] = {
      {"overlapping a little: the one overlapped most", {3800, 1000, 100, 100}, 1},
      {"right of the second", {4000, 500, 100, 100}, 1},
      {"below the third", {100, 2300, 100, 100}, 2},
      {"diagonally off the second's corner, the third farther", {3900, 1200, 100, 100}, 1},
      {"equally far from the second and the third: the earlier", {1970, 1130, 100, 100}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_monitor(c.window, row), c.expected) << c.what;
  EXPECT_EQ(nearest_monitor({0, 0, 10, 10}, {}), std::nullopt);
}

// The old frame is matched to the new monitors by overlap, not by index or equal size. Unlike
// best_monitor, a miss does not fall back to the first: a frame starting at x 1920 only touches a
// monitor ending there, so the result is nullopt and the window should be restored.
TEST(WindowMonitor, AMaximizedFrameAfterAMonitorChange) {
  const shell::Rect second{1920, 0, 2560, 1440};
  struct Case {
    const char* what;
    std::vector<shell::Monitor> now;
    std::optional<shell::Rect> expected;
  } cases[] = {
      {"unchanged", {monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440)}, second},
      {"resized in place", {monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080)},
       shell::Rect{1920, 0, 1920, 1080}},
      {"the other one removed", {monitor(1920, 0, 2560, 1440)}, second},
      {"removed: restore", {monitor(0, 0, 1920, 1080)}, std::nullopt},
      {"replaced by a larger one overlapping it", {monitor(0, 0, 1920, 1080), monitor(1000, 0, 3840, 2160)},
       shell::Rect{1000, 0, 3840, 2160}},
      {"no monitor at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = remaximize_monitor(second, c.now);
    // Stops the test on a mismatch, because the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->frame, *c.expected) << c.what;
    }
  }
}

// Position is the monitor's origin plus its size, minus the outer window size, minus 24 on each
// axis: 1920 - 460 - 24 = 1436 and 1080 - 480 - 24 = 576. The origin may be negative, as in -1280
// + 1280 - 462 - 24 = -486, so the arithmetic has to be signed. The result is not clamped to the
// monitor.
TEST(StateCorner, TwentyFourPixelsInFromTheFullFramesCorner) {
  struct Case {
    shell::Rect monitor;
    shell::Size outer;
    config::WindowPosition expected;
  } cases[] = {
      {{0, 0, 1920, 1080}, {460, 480}, {1436, 576}},
      {{1920, -200, 1280, 1024}, {300, 200}, {2876, 600}},
      {{-1280, 0, 1280, 1024}, {462, 505}, {-486, 495}},
      // A window larger than its monitor goes past the monitor's top-left.
      {{0, 0, 800, 600}, {1000, 700}, {-224, -124}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corner_position(c.monitor, c.outer), c.expected) << c.monitor.x << "," << c.monitor.y;
  }
}

// One event as the hook saw it: the target window's label, the event name and the parsed payload.
// An empty label means the event went to all windows. The defaulted equality lets whole event
// lists be compared, order included.
struct Emitted {
  std::string label, name;
  nlohmann::json payload;
  bool operator==(const Emitted&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Emitted.
void PrintTo(const Emitted& e, std::ostream* os) { *os << e.label << ":" << e.name << ":" << e.payload.dump(); }

// The window handlers on the program's state with no display at all: every window is missing,
// and the shell's events are caught.
class WindowHandlers : public ::testing::Test {
 protected:
  // Runs after the members are built, so the config directory variable is already set when the
  // state is created. The flags start at the opposite of what closing the widget leaves, hidden
  // false and hovered true, so the tests can see them change.
  void SetUp() override {
    AppState& app = create_app_state(config::Config::default_record());
    config::Config c = config::Config::default_record();
    c.server.host = "cam.example";
    c.server.login = "admin";
    c.show_camera_state = true;
    c.window = {300, 200, 480, 270};
    ASSERT_TRUE(app.config.set(c));
    ASSERT_TRUE(app.restore_bounds.set(std::nullopt));
    ASSERT_TRUE(app.widget_hidden.set(false));
    ASSERT_TRUE(app.widget_hovered.set(true));
    shell::set_test_hooks({[this](std::string_view label, std::string_view name, std::string_view payload) -> Status {
                             std::lock_guard lk(m_);
                             // An empty payload becomes JSON null, since parsing an empty string
                             // would throw. Events without data therefore compare equal to an
                             // Emitted built with nullptr.
                             events_.push_back({std::string(label), std::string(name),
                                                payload.empty() ? nlohmann::json() : nlohmann::json::parse(payload)});
                             return {};
                           },
                           nullptr});
  }
  // The hook captures this fixture, so it has to be removed before the fixture is destroyed; a
  // later event would otherwise write to a dead object.
  void TearDown() override { shell::set_test_hooks({}); }

  // Returns a copy made under the lock, so the caller can compare it without holding the mutex the
  // hook needs.
  std::vector<Emitted> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  config::Config live() { return app_state().config.get().value(); }
  nlohmann::json saved() { return nlohmann::json::parse(test::read_text(dir_ / "tivra-kelm.json")); }

  // Must stay declared before env_, whose initializer reads this directory's path.
  test::TempDir dir_;
  test::ScopedEnv env_{"TIVRA_KELM_CONFIG_DIR", dir_.path().c_str()};
  std::mutex m_;
  std::vector<Emitted> events_;
};

const Emitted kHoverSuppress{"widget", "hover-suppress", nullptr};

shell::WindowEvent moved(const char* label, std::int32_t x, std::int32_t y) {
  shell::WindowEvent e{shell::WindowEventKind::Moved, label};
  e.x = x, e.y = y;
  return e;
}
// A move flagged as the window's initial placement, which the handler must tell apart from a move
// by the user.
shell::WindowEvent first_place(const char* label, std::int32_t x, std::int32_t y) {
  shell::WindowEvent e = moved(label, x, y);
  e.first_place = true;
  return e;
}
shell::WindowEvent resized(const char* label, std::uint32_t w, std::uint32_t h) {
  shell::WindowEvent e{shell::WindowEventKind::Resized, label};
  e.width = w, e.height = h;
  return e;
}

// The steps run on one state, so each row lists the full result so far. A resize with either side
// zero is dropped whole: 500 x 0 does not even change the width. The settings window has only its
// position recorded, and moving the state window records nothing.
TEST_F(WindowHandlers, MovesAndResizesReachTheLiveSettingsButNotWhileMaximized) {
  struct Step {
    shell::WindowEvent event;
    config::WindowBounds widget;
    std::optional<config::WindowPosition> settings;
  } steps[] = {
      {resized("widget", 0, 300), {300, 200, 480, 270}, std::nullopt},
      {resized("widget", 500, 0), {300, 200, 480, 270}, std::nullopt},
      {resized("widget", 640, 360), {300, 200, 640, 360}, std::nullopt},
      {moved("widget", -20, -30), {-20, -30, 640, 360}, std::nullopt},
      {resized("settings", 760, 400), {-20, -30, 640, 360}, std::nullopt},
      {first_place("settings", 580, 340), {-20, -30, 640, 360}, std::nullopt},  // where it was put
      {moved("settings", 500, 120), {-20, -30, 640, 360}, config::WindowPosition{500, 120}},
      {moved("state", 1, 1), {-20, -30, 640, 360}, config::WindowPosition{500, 120}},
  };
  for (auto& s : steps) {
    handle_window_event(s.event);
    EXPECT_EQ(live().window, s.widget) << s.event.label << " " << static_cast<int>(s.event.kind);
    EXPECT_EQ(live().settings_window, s.settings);
  }
  // Stored restore bounds mark the widget as maximized. The full-screen move and resize that
  // follow must not overwrite the normal bounds, or there would be nothing to restore to.
  ASSERT_TRUE(app_state().restore_bounds.set(config::WindowBounds{-20, -30, 640, 360}));
  for (auto e : {moved("widget", 0, 0), resized("widget", 1920, 1080)}) handle_window_event(e);
  EXPECT_EQ(live().window, (config::WindowBounds{-20, -30, 640, 360}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tivra-kelm.json")) << "the file waits for the next save";
}

TEST_F(WindowHandlers, EveryCloseIsVetoedAndSuppressesHoverFirst) {
  // Taken before any window is closed, so the comparison at the end also shows that the earlier
  // closes changed no other setting.
  nlohmann::json off = nlohmann::json::parse(config::to_compact_text(live()));
  off["showCameraState"] = false;
  struct Case {
    const char* label;
    std::vector<Emitted> events;
    bool saves;
  } cases[] = {
      {"video", {kHoverSuppress}, false},
      // The preview goes back to the stored opacity; the widget is missing, so the configured
      // settings cannot bring it back.
      {"settings", {kHoverSuppress, {"widget", "opacity-preview", 100}}, true},
      {"widget", {kHoverSuppress, {"widget", "widget-visible", false}, kHoverSuppress}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removed before each close, so a file found afterwards was written by that close and not by
    // an earlier row.
    std::filesystem::remove(dir_ / "tivra-kelm.json");
    {
      // The inner block releases the lock before the handler runs. The hook locks the same
      // non-recursive mutex, so holding it across the call would deadlock.
      std::lock_guard lk(m_);
      events_.clear();
    }
    shell::WindowEvent close{shell::WindowEventKind::CloseRequested, c.label};
    // The handler takes the event by reference and answers through it, setting prevent_close to
    // keep the window from being destroyed.
    handle_window_event(close);
    EXPECT_TRUE(close.prevent_close);
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(std::filesystem::exists(dir_ / "tivra-kelm.json"), c.saves);
  }
  EXPECT_TRUE(*app_state().widget_hidden.get());
  EXPECT_FALSE(*app_state().widget_hovered.get());

  // The camera-state window's close switches the setting off, saves it and tells every page.
  {
    std::lock_guard lk(m_);
    events_.clear();
  }
  shell::WindowEvent close{shell::WindowEventKind::CloseRequested, "state"};
  handle_window_event(close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_FALSE(live().show_camera_state);
  EXPECT_FALSE(saved()["showCameraState"].get<bool>());
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], kHoverSuppress);
  EXPECT_EQ(got[1].label, "") << "to all windows";
  EXPECT_EQ(got[1].name, "config-updated");
  EXPECT_EQ(got[1].payload["config"], off);
  EXPECT_EQ(got[1].payload["configPath"], (dir_ / "tivra-kelm.json").string());
}

// Without a window, toggling maximize and showing settings report an error, while the remaining
// calls do nothing and emit nothing. Closing settings that are not there counts as success.
TEST_F(WindowHandlers, MissingWindows) {
  auto maximized = toggle_widget_maximize(app_state());
  ASSERT_FALSE(maximized);
  EXPECT_EQ(maximized.error(), "Окно виджета не найдено");
  auto shown = show_settings_window(app_state());
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "Окно настроек не найдено");
  EXPECT_TRUE(close_settings(app_state()));
  lock_settings_size();
  sync_state_window(app_state());
  restore_widget_bounds({1, 2, 3, 4});
  EXPECT_EQ(events(), std::vector<Emitted>{}) << "nothing to do without the windows";

  // Hiding to the tray still saves and marks the widget hidden.
  EXPECT_TRUE(hide_to_tray(app_state()));
  // These are still the fixture's bounds, so restore_widget_bounds with 1, 2, 3, 4 did not touch
  // the live config when the widget was missing.
  EXPECT_EQ(saved()["window"], (nlohmann::json{{"x", 300}, {"y", 200}, {"width", 480}, {"height", 270}}));
  EXPECT_TRUE(*app_state().widget_hidden.get());
  EXPECT_EQ(events(), (std::vector<Emitted>{{"widget", "widget-visible", false}, kHoverSuppress}));
  // Showing clears the mark even when there is no widget to show.
  reveal_widget(app_state(), true);
  EXPECT_FALSE(*app_state().widget_hidden.get());
  // Still the two events from hiding: revealing a missing widget announces nothing to the pages.
  EXPECT_EQ(events().size(), 2u);
}

}  // namespace
}  // namespace tk
