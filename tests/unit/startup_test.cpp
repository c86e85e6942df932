/*
 * Checks the text of the start entry, the pixels of the default icon, and the operations, windows
 * and assets of the app context. Each test compares one tk function's result with literal values
 * and shares no state with the others, so a deliberate change to any of these must be repeated
 * here.
 */
#include <gtest/gtest.h>

#include "app/context.hpp"
#include "app/startup.hpp"

namespace {

TEST(StartEntry, WritesTheSettingsAsLoaded) {
  tk::config::Config c;
  EXPECT_EQ(tk::start_entry(c, "/tmp/x/tivra-kelm.json", false),
            "старт linux 0.1.0 · конфиг /tmp/x/tivra-kelm.json · настроен: false · соединение: false · "
            "детекция: движение=false люди=false машины=false · камера: None");
  c.camera = 7;
  c.connected = true;
  c.detection.people = true;
  c.detection.transport = true;
  EXPECT_EQ(tk::start_entry(c, "tivra-kelm.json", true),
            "старт linux 0.1.0 · конфиг tivra-kelm.json · настроен: true · соединение: true · "
            "детекция: движение=false люди=true машины=true · камера: Some(7)");
  // Camera 0 is a set value: it must print as Some(0), so presence cannot be judged by the number
  // being non-zero.
  c.camera = 0;
  EXPECT_TRUE(tk::start_entry(c, "p", true).ends_with("камера: Some(0)"));
}

TEST(DefaultIcon, DarkGreenChevronOnWhite) {
  auto icon = tk::default_icon_rgba();
  // Stops the test on a wrong size, since px indexes the 4096 bytes unchecked.
  ASSERT_EQ(icon.size(), 32u * 32u * 4u);
  auto px = [&](int x, int y) {
    // Rows run top to bottom, four bytes a pixel: px(16, 8) starts at byte (8 * 32 + 16) * 4 =
    // 1088.
    const auto* p = &icon[(y * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const std::array<int, 4> white{255, 255, 255, 255}, green{0x1b, 0x5e, 0x20, 255};
  for (int i = 0; i < 32 * 32; ++i) ASSERT_EQ(icon[i * 4 + 3], 255) << "opaque everywhere";
  EXPECT_EQ(px(0, 0), white);
  EXPECT_EQ(px(31, 31), white);
  EXPECT_EQ(px(16, 20), white) << "open below the apex";
  EXPECT_EQ(px(16, 8), green) << "apex";
  EXPECT_EQ(px(6, 22), green) << "left leg";
  EXPECT_EQ(px(25, 22), green) << "right leg";
  EXPECT_EQ(px(16, 2), white) << "nothing above the apex";
}

TEST(AppContext, GrantsAndWindows) {
  const auto& c = tk::app_context();
  // The exact total also catches an added grant that neither list below names.
  EXPECT_EQ(c.granted_ops.size(), 100u);
  for (const char* op : {"window.set_size", "window.set_focus", "window.start_dragging",
                         "window.start_resize_dragging", "window.inner_size", "menu.popup",
                         "autostart.enable"})
    EXPECT_TRUE(c.granted_ops.count(op)) << op;
  for (const char* op : {"opener.open_url", "window.set_position", "window.close", "window.hide"})
    EXPECT_FALSE(c.granted_ops.count(op)) << op;
  ASSERT_EQ(c.windows.size(), 3u);
  EXPECT_EQ(c.windows[0].label, "widget");
  EXPECT_EQ(c.windows[1].url, "index.html?window=settings");
  EXPECT_EQ(c.windows[2].url, "index.html?window=state");
  for (const auto& w : c.windows) EXPECT_FALSE(w.visible) << w.label;
  // The page files the context serves are the built page: the document and its two assets.
  bool index = false;
  int js = 0, css = 0;
  for (const auto& a : c.assets) {
    index |= a.path == "/index.html";
    // Each match adds 1, so a second script left among the assets fails the count just as a
    // lacking one does.
    js += a.path.starts_with("/assets/index-") && a.path.ends_with(".js");
    css += a.path.starts_with("/assets/index-") && a.path.ends_with(".css");
  }
  EXPECT_TRUE(index);
  EXPECT_EQ(js, 1);
  EXPECT_EQ(css, 1);
}

}  // namespace
