// The pages' side of the shell: page files under app://, the web views' settings, the
// "invoke" and "shell" message handlers, and the page operations.

#include "shell/internal.hpp"

#include <atomic>
#include <map>

#include <fmt/format.h>

#include "api/trust.hpp"
#include "log/log.hpp"

#include "shell/internal.hpp"

namespace tk::shell {
namespace detail {
namespace {

using nlohmann::json;

std::string_view content_type(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".html")) return "text/html";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (current)
    for (const PageAsset& a : current->context.assets) {
      if (a.path != path) continue;
      // The bytes live as long as the program: the stream reads them in place.
      GInputStream* s = g_memory_input_stream_new_from_data(a.bytes.data(), static_cast<gssize>(a.bytes.size()), nullptr);
      std::string type(content_type(a.path));
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(s, static_cast<gint64>(a.bytes.size()));
      webkit_uri_scheme_response_set_content_type(response, type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Type", type.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(s);
      return;
    }
  GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", webkit_uri_scheme_request_get_path(request));
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

// Only our own page files may load in our views: no remote page ever runs here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri || !g_str_has_prefix(uri, "app://localhost/")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// ---- replies ----

// One pending reply to a page message. Answered exactly once, always on the main thread;
// a reply dropped unanswered still answers, so the page's promise never hangs.
struct ReplyCell {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::string what;  // "Команда NAME" or the like, for the texts of a dropped or broken reply
  std::atomic<bool> answered{false};

  ReplyCell(WebKitScriptMessageReply* r, JSCContext* c, std::string w)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))), what(std::move(w)) {}
  ReplyCell(const ReplyCell&) = delete;
  ~ReplyCell() {
    if (!answered.exchange(true)) send(reply, js, error_envelope(fmt::format("{}: нет ответа", what)));
  }

  void answer(const Result<std::string>& r) {
    if (answered.exchange(true)) return;
    std::string text;
    if (!r) text = error_envelope(r.error());
    else if (!json::accept(r.value())) text = error_envelope(fmt::format("{}: ответ не в JSON", what));
    else text = "{\"ok\":" + r.value() + "}";
    send(reply, js, std::move(text));
  }

  static std::string error_envelope(std::string_view text) {
    return "{\"error\":" + json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
  }

  // The envelope goes as its JSON text, parsed by the page: WebKit's conversion of a reply
  // value does not keep the order of an object's keys.
  static void send(WebKitScriptMessageReply* reply, JSCContext* js, std::string envelope) {
    run_on_main([reply, js, envelope = std::move(envelope)] {
      JSCValue* v = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      if (v) g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }
};

Reply make_reply(WebKitScriptMessageReply* r, JSCValue* value, std::string what) {
  auto cell = std::make_shared<ReplyCell>(r, jsc_value_get_context(value), std::move(what));
  return [cell](Result<std::string> result) { cell->answer(result); };
}

// The message as JSON: {name_key: text, args: object}; args may be missing or null.
struct Message {
  std::string name;
  json args;
};

// The message as its JSON text (the pages' bridge sends it so: WebKit's conversion of a message
// holding thousands of objects took seconds), or as an object.
Result<Message> read_message(JSCValue* value, const char* name_key) {
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  if (!text) return err("the message is not JSON");
  json m = json::parse(text, nullptr, false);
  g_free(text);
  if (!m.is_object() || !m.contains(name_key) || !m[name_key].is_string())
    return err(fmt::format("the message has no \"{}\" text", name_key));
  Message out{m[name_key].get<std::string>(), json::object()};
  if (m.contains("args") && !m["args"].is_null()) {
    if (!m["args"].is_object()) return err("the message's \"args\" is not an object");
    out.args = m["args"];
  }
  return out;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto m = read_message(value, "cmd");
  if (!m) {
    make_reply(r, value, "Сообщение")(err(m.error()));
    return TRUE;
  }
  Reply reply = make_reply(r, value, fmt::format("Команда {}", m->name));
  if (!current || !current->callbacks.on_command) {
    reply(err(fmt::format("Command {} not found", m->name)));
    return TRUE;
  }
  try {
    current->callbacks.on_command(Command{w->label, m->name, std::move(m->args)}, reply);
  } catch (const std::exception& e) {
    reply(err(fmt::format("Команда {} упала: {}", m->name, e.what())));
  }
  return TRUE;
}

// ---- page operations ----

using Op = void (*)(Window&, const json& args, Reply reply);

Result<std::uint32_t> positive(const json& args, const char* key) {
  if (!args.contains(key) || !args[key].is_number_integer()) return err(fmt::format("\"{}\" must be an integer", key));
  auto v = args[key].get<std::int64_t>();
  if (v <= 0 || v > 65535) return err(fmt::format("\"{}\" is out of range", key));
  return static_cast<std::uint32_t>(v);
}

void op_inner_size(Window& w, const json&, Reply reply) {
  auto s = inner_size(w.label);
  if (!s) return reply(err(s.error()));
  reply(json{{"width", s->width}, {"height", s->height}}.dump());
}

void op_set_size(Window& w, const json& args, Reply reply) {
  auto width = positive(args, "width");
  if (!width) return reply(err(width.error()));
  auto height = positive(args, "height");
  if (!height) return reply(err(height.error()));
  Status s = set_size(w.label, *width, *height);
  if (!s) return reply(err(s.error()));
  reply(std::string("null"));
}

void op_set_focus(Window& w, const json&, Reply reply) {
  Status s = set_focus(w.label);
  if (!s) return reply(err(s.error()));
  reply(std::string("null"));
}

void op_start_dragging(Window& w, const json&, Reply reply) {
  int x = 0, y = 0;
  GdkDevice* device = nullptr;
  if (!pointer(w.window, x, y, device)) return reply(err("no pointer"));
  // Once the button is up (the page asked late) the window manager's move would hold the window
  // to the pointer until the next click; the drag's watch puts it where the pointer went instead.
  if (first_button_held(w)) {
    // Counted from the press, so the window catches up with the way the pointer went before.
    if (w.press_pointer) {
      int s = scale_of(w.window);
      x = w.press_pointer->x / s, y = w.press_pointer->y / s;
    }
    gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
  }
  follow_move_drag(w);
  reply(std::string("null"));
}

void op_start_resize_dragging(Window& w, const json& args, Reply reply) {
  static const std::map<std::string, GdkWindowEdge> edges = {
      {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
      {"West", GDK_WINDOW_EDGE_WEST},           {"East", GDK_WINDOW_EDGE_EAST},
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST}, {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}, {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}};
  if (!args.contains("direction") || !args["direction"].is_string())
    return reply(err("\"direction\" must be a text"));
  auto it = edges.find(args["direction"].get<std::string>());
  if (it == edges.end()) return reply(err(fmt::format("unknown direction {}", args["direction"].get<std::string>())));
  int x = 0, y = 0;
  GdkDevice* device = nullptr;
  if (!pointer(w.window, x, y, device)) return reply(err("no pointer"));
  gtk_window_begin_resize_drag(w.window, it->second, 1, x, y, GDK_CURRENT_TIME);
  reply(std::string("null"));
}

const std::map<std::string, Op, std::less<>>& op_table() {
  static const std::map<std::string, Op, std::less<>> ops = {
      {"window.inner_size", op_inner_size},
      {"window.set_size", op_set_size},
      {"window.set_focus", op_set_focus},
      {"window.start_dragging", op_start_dragging},
      {"window.start_resize_dragging", op_start_resize_dragging},
      {"menu.popup", op_menu_popup},
  };
  return ops;
}

gboolean on_shell_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto m = read_message(value, "op");
  if (!m) {
    make_reply(r, value, "Сообщение")(err(m.error()));
    return TRUE;
  }
  Reply reply = make_reply(r, value, fmt::format("Операция {}", m->name));
  auto it = op_table().find(m->name);
  if (!current || !current->context.granted_ops.count(m->name) || it == op_table().end()) {
    reply(err(fmt::format("operation {} is not allowed", m->name)));
    return TRUE;
  }
  if (!w->alive) {
    reply(err(fmt::format("window {} not found", w->label)));
    return TRUE;
  }
  try {
    it->second(*w, m->args, reply);
  } catch (const std::exception& e) {
    reply(err(fmt::format("operation {} failed: {}", m->name, e.what())));
  }
  return TRUE;
}

}  // namespace

bool pointer(GtkWindow* win, int& x, int& y, GdkDevice*& device) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  device = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!device) return false;
  gdk_device_get_position(device, nullptr, &x, &y);
  return true;
}

namespace {

// WebKit's own memory check in the web process, once a minute, with its conservative policy
// always in force (its threshold below any page's footprint): each check releases memory no
// page needs. Without it the in-page web process kept 10 to 15 MiB more through its first 20
// minutes of outages. The strict policy (thrown-away code, re-decoded pictures) stays far
// above what the pages use.
WebKitWebContext* make_web_context() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 1024);  // MB
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.01);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 60);  // s
  auto* web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  return web;
}

WebKitSettings* page_settings(WebKitHardwareAccelerationPolicy policy) {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(s, TRUE);
  // Our own pages fetch the server's images, which carry no CORS headers.
  webkit_settings_set_disable_web_security(s, TRUE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(s, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(s, FALSE);
  webkit_settings_set_hardware_acceleration_policy(s, policy);
  return s;
}

}  // namespace

Status init_pages(Shell& shell) {
  shell.web = make_web_context();
  webkit_web_context_register_uri_scheme(shell.web, "app", on_app_request, nullptr, nullptr);
  // No memory cache of resources no page uses any more: every decoded part is a new data URL,
  // and the default model kept about 110 MiB of them.
  webkit_web_context_set_cache_model(shell.web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The pages' loads of streams and snapshots accept the servers' certificates the user trusted.
  for (auto& pin : api::pinned_certificates()) shell::allow_certificate(pin.pem, pin.endpoint.host);

  shell.settings = page_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  // An opaque window needs no GL compositing (the widget does, over the native picture). With
  // the camera-state window, redrawn once a second, composited through Mesa's software renderer,
  // a cycling web process took 7 % of a core instead of 2.5 %, 40 MiB more, and crept 4 to 6 MiB/h.
  shell.opaque_settings = page_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return {};
}

WebKitWebView* make_view(Shell& shell, Window& window, const WindowSpec& spec, WebKitWebView* related) {
  WebKitSettings* settings = spec.transparent ? shell.settings : shell.opaque_settings;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "invoke", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "shell", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), &window);
  g_signal_connect(ucm, "script-message-with-reply-received::shell", G_CALLBACK(on_shell_message), &window);

  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // One view per window, each with its own content manager (a reply does not say which view
  // sent it), all in the web process of the first view.
  GObject* obj = related
      ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", ucm,
                              "settings", settings, "website-policies", policies, nullptr))
      : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web, "user-content-manager", ucm,
                              "settings", settings, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(ucm);
  auto* view = WEBKIT_WEB_VIEW(obj);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  return view;
}

}  // namespace detail

const std::set<std::string>& page_operations() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    for (auto& [name, op] : detail::op_table()) out.insert(name);
    return out;
  }();
  return names;
}

void allow_certificate(std::string pem, std::string host) {
  run_on_main([pem = std::move(pem), host = std::move(host)] {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
    if (!cert) {
      log::error(fmt::format("сертификат для веб-движка не прочитан: {}", error ? error->message : "?"));
      if (error) g_error_free(error);
      return;
    }
    if (detail::current && detail::current->web)
      webkit_web_context_allow_tls_certificate_for_host(detail::current->web, cert, host.c_str());
    g_object_unref(cert);
  });
}

}  // namespace tk::shell
