// Page files under app://, navigation limits and events to the pages.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

namespace {

// The web process that the test's views share; 0 when none is found.
int web_process_pid() {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string comm, stat;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    auto close = stat.rfind(')');
    if (comm != "WebKitWebProces" || close == std::string::npos) continue;
    if (std::stol(stat.substr(stat.find(' ', close + 2) + 1)) == getpid()) return std::stoi(entry.path().filename());
  }
  return 0;
}

// Its private memory in KiB; 0 when there is none.
long web_process_private_kib() {
  int pid = web_process_pid();
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; pid && std::getline(rollup, line);)
    if (line.starts_with("Private_Dirty:")) return std::stol(line.substr(14));
  return 0;
}

// What this process's allocator holds in use.
long heap_in_use_kib() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

}  // namespace

TEST(Events, DistinctPayloadsLeaveBothProcessesTheirSize) {
  // Events run all day, each with a payload of its own (a sequence number, a state): none may
  // stay behind in the web process, nor in the program that sent it.
  js("widget", "window.__seen = -1; window.__kept = window.__TIVRA_KELM__; "
               "window.__TIVRA_KELM__ = { dispatch(name, payload) { window.__seen = payload.seq; } }; return 0");
  // A hundred at a time, as a day sends them: thousands in flight at once are memory of their own.
  auto send = [](int from, int to) {
    for (int at = from; at < to; at += 100) {
      for (int i = at; i < at + 100; ++i)
        ASSERT_TRUE(tk::shell::emit_to("widget", "seq", fmt::format(R"({{"seq":{}}})", i)));
      ASSERT_TRUE(harness::spin_until([&] { return js("widget", "return window.__seen") == std::to_string(at + 99); }));
    }
  };
  send(0, 5000);  // the engine's caches and pools settle
  long before = web_process_private_kib();
  ASSERT_GT(before, 0) << "no web process of the test's own";
  long heap_before = heap_in_use_kib();
  send(5000, 65000);
  EXPECT_LT(heap_in_use_kib() - heap_before, 4 * 1024) << "KiB more in use here after 60,000 events";
  // What is only garbage goes at the engine's next collections.
  long grown = 0;
  harness::spin_until([&] { return (grown = web_process_private_kib() - before) < 10 * 1024; }, 60);
  js("widget", "window.__TIVRA_KELM__ = window.__kept; return 0");
  EXPECT_LT(grown, 10 * 1024) << "KiB more after 60,000 events";
}

TEST(WebProcess, MapsPictureSizedBlocksOfItsOwn) {
  // glibc reads the threshold when the process starts: it must be in what WebKit gave it.
  int pid = web_process_pid();
  ASSERT_NE(pid, 0) << "no web process of the test's own";
  std::ifstream environ(fmt::format("/proc/{}/environ", pid));
  std::vector<std::string> found;
  for (std::string entry; std::getline(environ, entry, '\0');)
    if (entry.starts_with("MALLOC_MMAP_THRESHOLD_=")) found.push_back(entry);
  EXPECT_EQ(found, std::vector<std::string>{"MALLOC_MMAP_THRESHOLD_=131072"});
}

TEST(Events, RefusedEmissions) {
  EXPECT_FALSE(tk::shell::emit_to("nowhere", "x"));
  EXPECT_FALSE(tk::shell::emit_all("x", "{not json"));
  EXPECT_FALSE(tk::shell::emit_to("widget", "x", "1 2"));
}
