/*
 * Runs the commands that pages call by name. dispatch_command supplies the program's state,
 * answer_command finds the table row and runs it at once or on the runtime, and run_command checks
 * the JSON arguments, calls the handler and serialises its answer. Handlers use the settings
 * functions below or other components; done, plain and boot_answer bring results to one answer
 * type. Live settings are shared through state.config; after a change they are saved, except by
 * advance_camera, and sent to the pages as a boot record.
 */
#include "app/commands.hpp"

#include <exception>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "server/auth_latch.hpp"
#include "app/command_hooks.hpp"
#include "decoder/decoder.hpp"
#include "api/address.hpp"
#include "api/trust.hpp"
#include "app/hover.hpp"
#include "app/tray.hpp"
#include "server/detection.hpp"
#include "server/media.hpp"
#include "server/commands.hpp"
#include "app/windows.hpp"
#include "log/log.hpp"
#include "relay/relay.hpp"
#include "runtime/runtime.hpp"
#include "video/video.hpp"

namespace tk {
namespace {

using Json = nlohmann::json;

// These keys are both looked up in the page's argument object and quoted in error texts, so a
// changed spelling breaks the pages' calls. The switch has no default branch, which lets a
// compiler that checks enum switches point out a new Arg without a key.
const char* key_of(Arg a) {
  switch (a) {
    case Arg::Camera: return "camera";
    case Arg::Stream: return "stream";
    case Arg::Server: return "server";
    case Arg::Next: return "next";
    case Arg::Connected: return "connected";
    case Arg::Enabled: return "enabled";
    case Arg::Hovered: return "hovered";
    case Arg::Muted: return "muted";
    case Arg::Immediate: return "immediate";
    case Arg::Opacity: return "opacity";
    case Arg::Level: return "level";
    case Arg::Message: return "message";
    case Arg::Sha256: return "sha256";
  }
  return "";
}

// What a refused value was, for the error text. Numbers are shown; other values only by
// their kind, since a text may be anything the page typed.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v.dump();
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unreadable value";
  }
}

// A JSON integer (no fraction) within 0..max.
std::optional<std::uint64_t> unsigned_within(const Json& v, std::uint64_t max) {
  // The library's parser stores non-negative integers as unsigned and negative ones as signed, and
  // is_number_integer is true for both, so the unsigned test comes first. With max 255, 300 fails
  // the first comparison, -1 fails n >= 0 in the second branch, and 7.0 is a float that enters
  // neither; all three give nullopt.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Checks one value against the kind its Arg demands and stores it in the matching field of out. A
// refused value leaves its field untouched and yields an error naming the command, the key, the
// expected kind and what came instead.
Status read_one(Arg arg, const Json& v, Args& out, std::string_view command) {
  const char* key = key_of(arg);
  auto wrong = [&](std::string_view expected) {
    return err(fmt::format("invalid arguments for {}: \"{}\" must be {}, got {}", command, key,
                           expected, describe(v)));
  };
  auto boolean = [&](bool& field) -> Status {
    if (!v.is_boolean()) return wrong("a boolean");
    field = v.get<bool>();
    return {};
  };
  auto text = [&](std::string& field) -> Status {
    if (!v.is_string()) return wrong("a string");
    field = v.get<std::string>();
    return {};
  };
  switch (arg) {
    case Arg::Camera: {
      auto n = unsigned_within(v, std::numeric_limits<std::uint32_t>::max());
      if (!n) return wrong("an unsigned 32-bit integer");
      // The cast cannot lose bits, since unsigned_within has already refused anything above the
      // 32-bit maximum.
      out.camera = static_cast<std::uint32_t>(*n);
      return {};
    }
    case Arg::Opacity: {
      auto n = unsigned_within(v, std::numeric_limits<std::uint8_t>::max());
      if (!n) return wrong("an integer from 0 to 255");
      out.opacity = static_cast<std::uint8_t>(*n);
      return {};
    }
    case Arg::Server: {
      auto s = config::server_from_json(v);
      if (!s) {
        return err(fmt::format("invalid arguments for {}: \"{}\" is not valid server settings: {}",
                               command, key, s.error()));
      }
      out.server = std::move(s.value());
      return {};
    }
    case Arg::Next: {
      auto c = config::config_from_json(v);
      if (!c) {
        return err(fmt::format("invalid arguments for {}: \"{}\" is not valid settings: {}",
                               command, key, c.error()));
      }
      out.next = std::move(c.value());
      return {};
    }
    case Arg::Immediate:
      // An explicit null means the same as leaving the key out: the optional stays without a
      // value, which is distinct from false.
      if (v.is_null()) {
        out.immediate.reset();
        return {};
      }
      if (!v.is_boolean()) return wrong("a boolean or null");
      out.immediate = v.get<bool>();
      return {};
    case Arg::Stream: return text(out.stream);
    case Arg::Level: return text(out.level);
    case Arg::Message: return text(out.message);
    case Arg::Sha256: return text(out.sha256);
    case Arg::Connected: return boolean(out.connected);
    case Arg::Enabled: return boolean(out.enabled);
    case Arg::Hovered: return boolean(out.hovered);
    case Arg::Muted: return boolean(out.muted);
  }
  return {};
}

// Reads the arguments, runs the handler and turns its answer into the reply.
Result<std::string> run_command(AppState& state, const CommandSpec& spec, const Json& raw) {
  // Arguments are checked before the handler is called, so a bad call has no side effects.
  auto args = read_args(spec, raw);
  if (!args) return err(args.error());
  try {
    Answer answer = spec.handler(state, *args);
    if (!answer) return err(answer.error());
    // Bytes that are not UTF-8 are replaced, because by default dump throws on them and the catch
    // below would then report a command that had already done its work as failed.
    return answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // A fault inside a handler ends that command only; the page still gets its answer.
    return err(fmt::format("команда {} упала: {}", spec.name, e.what()));
  } catch (...) {
    // Exceptions not derived from std::exception end here too; otherwise one would leave this
    // function before the caller could pass a result to reply.
    return err(fmt::format("команда {} упала", spec.name));
  }
}

// Changes the camera in the live settings, saves if asked, and tells the pages. With save false
// the new camera lives in memory until something writes the whole settings: after advance_camera
// to 5, a later set_connected or persist_config puts 5 on disk.
Status change_camera(AppState& state, std::uint32_t camera, bool save) {
  auto copy = state.config.with([&](config::Config& c) {
    c.camera = camera;
    // The lambda's deduced return type is a value, so this copies the settings, and the saving and
    // notifying below work on the copy after with() has returned.
    return c;
  });
  if (!copy) return err(copy.error());
  if (save) {
    if (auto saved = config::save(*copy); !saved) return saved;
  }
  if (auto emitted = emit_config_updated(bootstrap_for(*copy)); !emitted) {
    return err(notify_failed(emitted.error()));
  }
  return {};
}

// The PEM text is left out of the reply; the page receives the fields to show and the fingerprint,
// which it passes back as sha256 to trust_certificate.
nlohmann::ordered_json certificate_json(const api::CertificateInfo& c) {
  return {{"subject", c.subject},
          {"issuer", c.issuer},
          {"validFrom", c.valid_from},
          {"validTo", c.valid_to},
          {"sha256", c.sha256}};
}

template <typename T>
void stop_in_slot(AsyncGuarded<std::shared_ptr<T>>& slot, void (*stop)(T&)) {
  // Waits for a start that holds the slot, then stops what it started; the server stays in
  // the slot for the next start to reuse.
  std::lock_guard lk(slot.lock);
  // The pointer is null when the slot holds no server, and then there is nothing to stop.
  if (slot.value) stop(*slot.value);
}

}  // namespace

// Each row gives the name, the required arguments, where the handler runs and the handler. Only
// the listed arguments are read, so a handler that uses another field of Args sees its default.
// Runs::Main handlers run inside answer_command's own call and hold up that thread; work that may
// wait, such as a handshake with the server or the slot locks in set_connected, belongs under
// Runs::Runtime. The table is built once, on the first call, and lives until the program ends, so
// pointers to its rows stay valid.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"load_config", {}, Runs::Main,
       [](AppState& s, const Args&) { return boot_answer(load_config(s)); }},
      {"save_config", {Arg::Next}, Runs::Main,
       [](AppState& s, const Args& a) { return boot_answer(save_config(s, a.next)); }},
      {"set_camera", {Arg::Camera}, Runs::Main,
       [](AppState& s, const Args& a) { return done(set_camera(s, a.camera)); }},
      {"advance_camera", {Arg::Camera}, Runs::Main,
       [](AppState& s, const Args& a) { return done(advance_camera(s, a.camera)); }},
      {"set_connected", {Arg::Connected}, Runs::Runtime,
       [](AppState& s, const Args& a) { return done(set_connected(s, a.connected)); }},
      {"quit_app", {}, Runs::Main,
       [](AppState& s, const Args&) {
         quit_app(s);
         return done({});
       }},
      {"fetch_cameras", {Arg::Server}, Runs::Runtime,
       [](AppState& s, const Args& a) { return plain(fetch_cameras_command(s, a.server)); }},
      {"server_certificate", {Arg::Server}, Runs::Runtime,
       [](AppState&, const Args& a) -> Answer {
         auto cert = api::presented_certificate(a.server);
         if (!cert) return err(cert.error().display());
         return certificate_json(*cert);
       }},
      {"trusted_certificate", {Arg::Server}, Runs::Main,
       [](AppState&, const Args& a) -> Answer {
         auto cert = api::trusted_certificate(a.server);
         // Having no pinned certificate is a normal answer, sent as null, not an error.
         return cert ? certificate_json(*cert) : nlohmann::ordered_json(nullptr);
       }},
      {"trust_certificate", {Arg::Server, Arg::Sha256}, Runs::Runtime,
       [](AppState&, const Args& a) -> Answer {
         auto cert = api::trust_certificate(a.server, a.sha256);
         if (!cert) return err(cert.error());
         // Reached only once the certificate is pinned. The pin is tied to host and port, while
         // the shell is given the host alone. If the origin yields no endpoint, this step is
         // skipped and the reply still carries the certificate.
         if (auto ep = api::endpoint_of(api::origin(a.server))) shell::allow_certificate(cert->pem, ep->host);
         return certificate_json(*cert);
       }},
      {"forget_certificate", {Arg::Server}, Runs::Main,
       [](AppState&, const Args& a) { return done(api::forget_certificate(a.server)); }},
      {"camera_media", {Arg::Camera, Arg::Stream}, Runs::Runtime,
       [](AppState& s, const Args& a) -> Answer {
         auto media = camera_media(s, a.camera, a.stream);
         if (!media) return err(media.error());
         return to_json(*media);
       }},
      {"camera_signal", {Arg::Camera, Arg::Stream}, Runs::Runtime,
       [](AppState& s, const Args& a) -> Answer {
         auto signal = camera_signal(s, a.camera, a.stream);
         if (!signal) return err(signal.error());
         return nlohmann::ordered_json(rpc::video_signal_name(*signal));
       }},
      {"detection_status", {}, Runs::Main,
       [](AppState& s, const Args&) -> Answer {
         auto status = detection_status(s);
         if (!status) return err(status.error());
         return to_json(*status);
       }},
      {"auth_failed", {}, Runs::Main,
       [](AppState& s, const Args&) { return plain(auth_failed_command(s)); }},
      {"log_front", {Arg::Level, Arg::Message}, Runs::Main,
       [](AppState&, const Args& a) {
         log_front(a.level, a.message);
         return done({});
       }},
      {"open_settings", {}, Runs::Main,
       [](AppState& s, const Args&) { return done(show_settings_window(s)); }},
      {"close_settings", {}, Runs::Main, [](AppState& s, const Args&) { return done(close_settings(s)); }},
      {"hide_to_tray", {}, Runs::Main, [](AppState& s, const Args&) { return done(hide_to_tray(s)); }},
      {"toggle_widget_maximize", {}, Runs::Main,
       [](AppState& s, const Args&) -> Answer {
         auto maximized = toggle_widget_maximize(s);
         if (!maximized) return err(maximized.error());
         return nlohmann::ordered_json(*maximized);
       }},
      {"set_hovered", {Arg::Hovered}, Runs::Main,
       [](AppState& s, const Args& a) { return done(set_hovered(s, a.hovered)); }},
      {"preview_opacity", {Arg::Opacity}, Runs::Main,
       [](AppState& s, const Args& a) { return done(preview_opacity(s, a.opacity)); }},
      {"set_autostart", {Arg::Enabled}, Runs::Main,
       [](AppState&, const Args& a) { return done(set_autostart(a.enabled)); }},
      {"autostart_enabled", {}, Runs::Main,
       [](AppState&, const Args&) { return Answer(nlohmann::ordered_json(autostart_enabled())); }},
      {"play_camera", {Arg::Camera, Arg::Stream, Arg::Immediate}, Runs::Runtime,
       [](AppState& s, const Args& a) { return done(video::play_camera(s, a.camera, a.stream, a.immediate)); }},
      {"preload_camera", {Arg::Camera, Arg::Stream}, Runs::Runtime,
       [](AppState& s, const Args& a) { return done(video::preload_camera(s, a.camera, a.stream)); }},
      {"cancel_preload", {}, Runs::Main,
       [](AppState& s, const Args&) {
         video::cancel_preload(s);
         return done({});
       }},
      {"set_muted", {Arg::Muted}, Runs::Main,
       [](AppState& s, const Args& a) { return done(video::set_muted(s, a.muted)); }},
      {"start_relay", {Arg::Server, Arg::Camera, Arg::Stream}, Runs::Runtime,
       [](AppState& s, const Args& a) -> Answer {
         auto url = relay::start_relay(s, a.server, a.camera, a.stream);
         if (!url) return err(url.error());
         return nlohmann::ordered_json(*url);
       }},
      {"start_decoder", {Arg::Server, Arg::Camera, Arg::Stream}, Runs::Runtime,
       [](AppState& s, const Args& a) -> Answer {
         auto urls = decoder::start_decoder(s, a.server, a.camera, a.stream);
         if (!urls) return err(urls.error());
         // audioUrl is in the reply in either case, so the page tests it for null and not for a
         // missing key.
         nlohmann::ordered_json reply{{"url", urls->url}, {"audioUrl", nullptr}};
         if (urls->audio_url) reply["audioUrl"] = *urls->audio_url;
         return reply;
       }},
  };
  return table;
}

// Names must match exactly, including case. The scan returns the first match, so a second row with
// the same name would never run.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Reads the listed arguments in the row's order and stops at the first error. Keys the row does
// not list are ignored.
Result<Args> read_args(const CommandSpec& spec, const Json& raw) {
  Args out;
  for (Arg arg : spec.args) {
    const char* key = key_of(arg);
    // Anything but an object counts as having no arguments. A command without arguments therefore
    // accepts null, while set_camera given null reports a missing "camera".
    auto it = raw.is_object() ? raw.find(key) : raw.end();
    if (it == raw.end()) {
      if (arg == Arg::Immediate) continue;  // may be left out
      return err(fmt::format("invalid arguments for {}: missing \"{}\"", spec.name, key));
    }
    if (auto r = read_one(arg, *it, out, spec.name); !r) return err(r.error());
  }
  return out;
}

// Answers through reply in each of the three cases: unknown name, run in place, or run on the
// runtime. For a Runtime command this function returns before the answer exists, and reply is then
// called from the spawned task.
void answer_command(AppState& state, shell::Command call, shell::Reply reply) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) {
    reply(err(fmt::format("Command {} not found", call.name)));
  } else if (spec->runs == Runs::Main) {
    reply(run_command(state, *spec, call.args));
  } else {
    // call and reply end with this function, so both are moved into the task. state is held by
    // reference and must outlive it; spec points into the static table.
    runtime::spawn([&state, spec, args = std::move(call.args), reply = std::move(reply)] {
      reply(run_command(state, *spec, args));
    });
  }
}

void dispatch_command(shell::Command call, shell::Reply reply) {
  answer_command(app_state(), std::move(call), std::move(reply));
}

// Success without a value becomes JSON null, so the page still receives a valid JSON reply.
Answer done(const Status& status) {
  if (!status) return err(status.error());
  return nlohmann::ordered_json(nullptr);
}

// A plain nlohmann::json object keeps its keys sorted, so the reply has them in alphabetical
// order; boot_answer instead keeps the order in which to_json writes them.
Answer plain(const Result<nlohmann::json>& value) {
  if (!value) return err(value.error());
  return nlohmann::ordered_json(*value);
}

Answer boot_answer(const Result<Bootstrap>& boot) {
  if (!boot) return err(boot.error());
  return to_json(*boot);
}

// The record is built from the live settings, not by reading the file again, so it includes
// changes that have not been saved yet.
Result<Bootstrap> load_config(AppState& state) {
  auto boot = state.config.with([](config::Config& c) { return bootstrap_for(c); });
  if (!boot) return err(boot.error());
  return std::move(boot.value());
}

// The order of the steps matters: the file is written first, and if that fails the function
// returns with logging, the live settings and the pages as they were. The live settings are
// replaced before the pages are told, so a page that reacts with load_config gets the new ones.
Result<Bootstrap> save_config(AppState& state, config::Config next) {
  // The page's copy of the window placement is stale once a window has moved.
  auto kept = state.config.with([&](config::Config& live) {
    next.window = live.window;
    next.settings_window = live.settings_window;
  });
  if (!kept) return err(kept.error());
  if (auto saved = config::save(next); !saved) return err(saved.error());
  log::ENABLED = next.logging;
  Bootstrap boot = bootstrap_for(next);
  if (auto live = state.config.set(next); !live) return err(live.error());
  // The result is kept and checked only after the latch is lowered, so new credentials get another
  // try even when the pages could not be told. The two window updates below do not run in that
  // case.
  Status emitted = emit_config_updated(boot);
  if (auto cleared = clear_auth_failure(state, "сохранены настройки"); !cleared) {
    return err(cleared.error());
  }
  if (!emitted) return err(notify_failed(emitted.error()));
  hooks::sync_state_window(state);
  hooks::apply_video_opacity(state);
  return boot;
}

Status set_camera(AppState& state, std::uint32_t camera) { return change_camera(state, camera, true); }

Status advance_camera(AppState& state, std::uint32_t camera) {
  return change_camera(state, camera, false);
}

// Disconnecting first stops the relay, the decoder, the players and a detection alert, then
// records the flag; connecting starts nothing here, but records the flag and lowers the
// login-rejected latch. stop_in_slot may wait for a start in progress, which is why the table runs
// this command on the runtime.
Status set_connected(AppState& state, bool connected) {
  log::info(connected ? "нажали «Подключиться»" : "нажали «Отключиться»");
  if (!connected) {
    stop_in_slot(state.relay_slot, &hooks::stop_relay);
    stop_in_slot(state.decoder_slot, &hooks::stop_decoder);
    hooks::stop_video(state);
    hooks::clear_detection_alert(state);
  }
  auto copy = state.config.with([&](config::Config& c) {
    c.connected = connected;
    return c;
  });
  if (!copy) return err(copy.error());
  if (auto saved = config::save(*copy); !saved) return saved;
  Status emitted = emit_config_updated(bootstrap_for(*copy));
  // Only connecting lowers the latch; disconnecting leaves a refused login as it is. A failed
  // notification is reported afterwards, so it cannot keep the latch up.
  if (connected) {
    if (auto cleared = clear_auth_failure(state, "нажали «Подключиться»"); !cleared) {
      return err(cleared.error());
    }
  }
  if (!emitted) return err(notify_failed(emitted.error()));
  return {};
}

void quit_app(AppState& state) {
  // Saving comes before the exit, so a camera set by advance_camera, which is held only in memory,
  // reaches the disk.
  persist_config(state);
  shell::exit(0);
}

void persist_config() { persist_config(app_state()); }

// Failures are only logged, since the function returns nothing; a failed save does not hold up
// quit_app.
void persist_config(AppState& state) {
  auto copy = state.config.get();
  if (!copy) {
    log::error(copy.error());
    return;
  }
  if (auto saved = config::save(*copy); !saved) {
    log::error(fmt::format("не удалось сохранить конфиг: {}", saved.error()));
  }
}

// Logs the technical cause and returns the sentence meant for the user; callers wrap it in err()
// themselves. By then the live settings have already changed, so the error concerns only the
// notification.
std::string notify_failed(std::string_view emit_error) {
  log::error(fmt::format("окна не оповестились о новом конфиге: {}", emit_error));
  return "Окна не подхватили новые настройки — перезапустите приложение";
}

// Sends the same record that load_config returns, so a page can handle the event and the reply
// with the same code.
Status emit_config_updated(const Bootstrap& boot) {
  return shell::emit_all("config-updated", to_text(boot));
}

}  // namespace tk
