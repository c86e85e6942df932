// Page files under app://, navigation limits and events to the pages.
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"

using harness::js;
using harness::js_json;
using nlohmann::json;

TEST(Pages, EachWindowLoadsItsPageFromMemoryWithItsQuery) {
  EXPECT_EQ(js("widget", "return location.href"), "\"app://localhost/index.html\"");
  EXPECT_EQ(js("settings", "return location.href"), "\"app://localhost/index.html?window=settings\"");
  EXPECT_EQ(js("state", "return location.search"), "\"?window=state\"");
  // The module script ran (served as JavaScript) and the stylesheet applied (served as CSS).
  EXPECT_EQ(js("settings", "return getComputedStyle(document.getElementById('root')).width"), "\"7px\"");
}

TEST(Pages, ContentTypesAndMissingFiles) {
  EXPECT_EQ(js("widget", "return (await fetch('/assets/t.js')).headers.get('content-type')"), "\"text/javascript\"");
  EXPECT_EQ(js("widget", "return (await fetch('/assets/t.css')).headers.get('content-type')"), "\"text/css\"");
  EXPECT_EQ(js("widget", "return (await fetch('/index.html')).headers.get('content-type')"), "\"text/html\"");
  EXPECT_EQ(js("widget", "try { await fetch('/assets/missing.js'); return 'loaded'; } catch (e) { return 'failed'; }"),
            "\"failed\"");
}

TEST(Pages, NavigationStaysOnOurOwnPages) {
  // Refused navigations leave the page as it was; no window is opened.
  js("state", "window.__marker = 1; location.href = 'https://example.com/'; return 0");
  js("state", "location.href = 'file:///etc/passwd'; return 0");
  EXPECT_EQ(js("state", "return window.open('https://example.com/') === null"), "true");
  harness::spin_for(0.5);
  EXPECT_EQ(js("state", "return location.href + ' ' + window.__marker"),
            "\"app://localhost/index.html?window=state 1\"");
}

TEST(Events, ToAllWindowsInOrderAndToOneByLabel) {
  for (const char* l : {"widget", "settings", "state"}) js(l, "window.__events = []; return 0");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tk::shell::emit_all("n", std::to_string(i)));
  ASSERT_TRUE(tk::shell::emit_to("state", "only-state", R"({"a":"ж"})"));
  ASSERT_TRUE(tk::shell::emit_all("bare"));
  // From another thread the events still arrive, in the order sent.
  std::thread t([] {
    for (int i = 0; i < 20; ++i) (void)tk::shell::emit_to("widget", "w", std::to_string(i));
  });
  t.join();

  auto events = [](const char* label) {
    harness::spin_until([&] { return js(label, "return window.__events.length") != "0"; });
    harness::spin_for(0.3);
    return js_json(label, "return window.__events");
  };
  json expected = json::array();
  for (int i = 0; i < 100; ++i) expected.push_back({"n", i});
  json settings = expected, state = expected, widget = expected;
  state.push_back({"only-state", {{"a", "ж"}}});
  for (json* e : {&settings, &state, &widget}) e->push_back({"bare", nullptr});
  for (int i = 0; i < 20; ++i) widget.push_back({"w", i});
  EXPECT_EQ(events("settings"), settings);
  EXPECT_EQ(events("state"), state);
  EXPECT_EQ(events("widget"), widget);
}

TEST(Events, RefusedEmissions) {
  EXPECT_FALSE(tk::shell::emit_to("nowhere", "x"));
  EXPECT_FALSE(tk::shell::emit_all("x", "{not json"));
  EXPECT_FALSE(tk::shell::emit_to("widget", "x", "1 2"));
}
