// Starts the shell with the program's window table and the test page, runs every test inside
// its event loop once the pages have loaded, then ends the shell with the tests' result.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "app/context.hpp"
#include "harness.hpp"
#include "runtime/runtime.hpp"

namespace harness {

// Runs the test suite from inside the shell's own event loop. main installs callbacks that record
// what the shell reports, and setup queues run_tests, which waits for the pages, runs the suite
// and asks the shell to exit; main then checks the exit code and the run events. The helpers wait
// by spinning that same loop, so they belong on the main thread and the shell keeps working while
// a test waits.
std::vector<tk::shell::PageAsset> test_assets();
void on_command(tk::shell::Command command, tk::shell::Reply reply);

// One record for the whole run: events of earlier tests stay in it unless a test clears them.
Recorded& recorded() {
  static Recorded r;
  return r;
}

WebKitWebView* view_of(const std::string& label) {
  GtkWindow* w = tk::shell::native_window(label);
  return w ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))) : nullptr;
}

bool spin_until(const std::function<bool()>& pred, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The blocking iteration below returns when something happens. This tick wakes it every 10 ms,
  // so pred and the deadline are checked even in a quiet loop.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // The answer is the check that ended the wait: a second look could catch a window manager
  // in the middle of a restack.
  bool held = pred();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = pred();
  }
  g_source_remove(tick);
  return held;
}

void spin_for(double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The extra second keeps the limit behind the goal: for 0.3 the condition holds at 0.3 and the
  // limit is 1.3.
  spin_until([&] { return std::chrono::steady_clock::now() >= end; }, seconds + 1);
}

namespace {
struct JsCall {
  bool done = false;
  std::string result;
};

void js_done(GObject* source, GAsyncResult* res, gpointer data) {
  auto* call = static_cast<JsCall*>(data);
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (!v) {
    call->result = std::string("throw: ") + (error ? error->message : "?");
    g_clear_error(&error);
  } else {
    // undefined has no JSON form, so it is given as the bare word.
    char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
    call->result = text ? text : "undefined";
    g_free(text);
    g_object_unref(v);
  }
  call->done = true;
}
}  // namespace

std::string js(const std::string& label, const std::string& body) {
  WebKitWebView* view = view_of(label);
  if (!view) return "throw: no view " + label;
  // On the heap, because js_done may still come after the wait has timed out and must not write
  // into a finished stack frame.
  auto* call = new JsCall;
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 js_done, call);
  if (!spin_until([&] { return call->done; }, 30)) return "throw: timed out";  // call leaks: the test fails
  std::string out = call->result;
  delete call;
  return out;
}

nlohmann::json js_json(const std::string& label, const std::string& body) {
  std::string text = js(label, body);
  auto v = nlohmann::json::parse(text, nullptr, false);
  // A text such as "throw: boom" does not parse and comes back as a JSON string.
  if (v.is_discarded()) return text;  // the raw text, so a failure shows it
  return v;
}

}  // namespace harness

namespace {

// Starts as a failure, so a loop that ends before the tests ran is not taken for a pass.
int tests_result = 1;

gboolean run_tests(gpointer) {
  bool loaded = harness::spin_until([] {
    // A page not ready yet gives a different text, and the check is repeated.
    for (const char* label : {"widget", "settings", "state"})
      if (harness::js(label, "return window.__moduleRan === true") != "true") return false;
    return true;
  }, 60);
  if (!loaded) {
    std::fprintf(stderr, "the test pages did not load\n");
    tests_result = 1;
  } else {
    tests_result = RUN_ALL_TESTS();
  }
  // Success uses 7 because a plain 0 could not show that the code was carried through.
  tk::shell::exit(tests_result == 0 ? 7 : 1);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  tk::shell::AppContext context = tk::app_context();
  context.application_id = "org.tivrakelm.ShellTests";
  context.assets = harness::test_assets();

  tk::shell::Callbacks callbacks;
  callbacks.on_command = harness::on_command;
  callbacks.on_window_event = [](tk::shell::WindowEvent& e) {
    auto& r = harness::recorded();
    // The veto is applied before the event is stored, so the record shows the decision too.
    if (e.kind == tk::shell::WindowEventKind::CloseRequested)
      for (auto& l : r.veto) e.prevent_close = e.prevent_close || l == e.label;
    r.window_events.push_back(e);
  };
  callbacks.on_run_event = [](tk::shell::RunEvent e) { harness::recorded().run_events.push_back(e); };
  callbacks.setup = [] {
    // Queued so that the tests start from the running loop and not inside setup.
    g_idle_add(run_tests, nullptr);
    return tk::Status{};
  };
  // An argument count of 1 keeps the test options from the shell.
  auto code = tk::shell::run_app(context, std::move(callbacks), 1, argv);
  if (!code) {
    std::fprintf(stderr, "the shell did not start: %s\n", code.error().c_str());
    return 1;
  }
  // exit(7) on success: the loop must end with that code after ExitRequested and Exit.
  using tk::shell::RunEvent;
  const auto& events = harness::recorded().run_events;
  bool exit_ok = events.size() == 3 && events[0] == RunEvent::Ready && events[1] == RunEvent::ExitRequested &&
                 events[2] == RunEvent::Exit;
  if (tests_result == 0 && (*code != 7 || !exit_ok)) {
    std::fprintf(stderr, "exit: code %d, %zu run events\n", *code, events.size());
    return 1;
  }
  return tests_result;
}
