/*
 * Answers what a camera stream is like, whether it has a picture and which URL plays it. Most
 * questions pass media_gate first, which gives the server settings or none; then comes the media
 * cache or a state request under the RPC lock, and the reply is read by media_from_state. Facts
 * with a known codec go into state.media_cache, shared by camera_media and camera_signal, while
 * the RTSP port is kept in the RpcAuth object behind its own lock. A refused login is reported to
 * the latch, which closes the gate for later calls.
 */
#include "server/media.hpp"

#include <glib.h>
#include <fmt/format.h>

#include "api/address.hpp"
#include "api/probe.hpp"
#include "server/auth_latch.hpp"
#include "state/state.hpp"
#include "log/log.hpp"
#include "rpc/rpc.hpp"

namespace tk {

namespace {

using nlohmann::json;

// The server settings when the server may be asked about cameras, else none.
Result<std::optional<config::ServerConfig>> media_gate(AppState& state) {
  // The latch first: no other lock is held while it is read.
  auto rejected = auth_rejected(state);
  if (!rejected) return err(rejected.error());
  return state.config.with([&](config::Config& c) -> std::optional<config::ServerConfig> {
    // The latch value was read just before this lock, so a refusal arriving in between is noticed
    // by the next call.
    if (!config::is_configured(c.server) || !c.connected || *rejected) return std::nullopt;
    return c.server;
  });
}

// One state request under the RPC lock; the lock is released when it returns.
api::ServerResult<json> state_request(AppState& state, const config::ServerConfig& server, std::uint32_t camera) {
  auto reply = rpc::with_auth(state.rpc_auth, {}, [&](rpc::RpcAuth& auth) {
    return rpc::fetch_camera_state(auth, server, camera);
  });
  return std::move(*reply);  // without a stop token the lock is always taken
}

std::optional<api::Codec> codec_from_text(std::string text) {
  // ASCII lowering does not depend on the locale, so "HEVC" and "Avc1" match under any language
  // setting.
  for (char& ch : text) ch = g_ascii_tolower(ch);
  if (text == "avc" || text == "h264" || text == "avc1") return api::Codec::Avc;
  if (text == "h265" || text == "hevc" || text == "hvc1" || text == "hev1") return api::Codec::Hevc;
  return std::nullopt;
}

// A JSON integer from 1 to 65535, nothing else.
std::optional<std::uint16_t> port_value(const json& v) {
  // The parser stores non-negative integers as unsigned, so 554 is taken here. A signed value goes
  // to the second branch, where -1 fails the range, and 554.0 or "554" matches neither.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json to_json(const CameraMedia& media) {
  nlohmann::ordered_json out;
  out["codec"] = media.codec ? nlohmann::ordered_json(std::string(api::codec_name(*media.codec))) : nullptr;
  out["hasAudio"] = media.has_audio;
  return out;
}

std::string media_key(const config::ServerConfig& server, std::uint32_t camera, std::string_view stream) {
  return fmt::format("{}|{}|{}", api::origin(server), camera, stream);
}

CameraMedia media_from_state(const json& reply, std::string_view stream) {
  CameraMedia media;
  // Any stream name other than "main" is read as the sub stream.
  const char* entry = stream == "main" ? "video" : "video2";
  json::json_pointer codec_at(fmt::format("/result/state/video_streams/{}/codec", entry));
  // The pointer check is false when any level of the path is missing, so at() below does not throw
  // on a reply of another shape.
  if (reply.contains(codec_at)) {
    const json& codec = reply.at(codec_at);
    if (codec.is_string()) media.codec = codec_from_text(codec.get<std::string>());
  }
  json::json_pointer audio_at("/result/state/audio_streams/audio");
  if (reply.contains(audio_at)) {
    const json& audio = reply.at(audio_at);
    auto signal = audio.is_object() ? audio.find("signal") : audio.end();
    // Only an object whose signal is "no" counts as silent: {"signal": "no"} gives false, while
    // {"signal": "yes"}, {} or a value that is no object gives true. Without the audio entry the
    // default of CameraMedia stands.
    media.has_audio = !(audio.is_object() && signal != audio.end() && *signal == "no");
  }
  return media;
}

Result<std::optional<CameraMedia>> cached_media(AppState& state, const std::string& key) {
  return state.media_cache.with([&](std::map<std::string, CameraMedia>& cache) -> std::optional<CameraMedia> {
    auto it = cache.find(key);
    if (it == cache.end()) return std::nullopt;
    return it->second;
  });
}

Result<CameraMedia> remember_media(AppState& state, std::string key, std::uint32_t camera, bool has_audio,
                                   std::optional<api::Codec> codec) {
  CameraMedia media{codec, has_audio};
  log::info(fmt::format("камера {}: кодек {}, звук {}", camera,
                        codec ? std::string(api::codec_name(*codec)) : std::string("неизвестен"),
                        has_audio ? "есть" : "нет"));
  // An unknown codec is not cached, so the next call asks the camera again instead of repeating
  // the gap.
  if (codec) {
    auto stored = state.media_cache.with(
        [&](std::map<std::string, CameraMedia>& cache) { cache.insert_or_assign(std::move(key), media); });
    if (!stored) return err(stored.error());
  }
  return media;
}

Result<CameraMedia> camera_media(AppState& state, std::uint32_t camera, const std::string& stream) {
  auto server = media_gate(state);
  if (!server) return err(server.error());
  // These empty facts are not cached either; once the gate opens, the next call asks the server.
  if (!*server) return CameraMedia{};
  std::string key = media_key(**server, camera, stream);
  auto cached = cached_media(state, key);
  if (!cached) return err(cached.error());
  if (*cached) return **cached;

  auto reply = state_request(state, **server, camera);
  if (reply) {
    CameraMedia media = media_from_state(*reply, stream);
    return remember_media(state, std::move(key), camera, media.has_audio, media.codec);
  }
  if (reply.error().is_rejected()) {
    // A refused login skips the probe below, which would use the same credentials.
    if (auto s = report_auth_failure_for(state, "RPC", **server); !s) return err(s.error());
    return CameraMedia{};
  }
  log::error(fmt::format("состояние камеры {} не пришло: {}", camera, reply.error().display()));
  std::optional<api::Codec> codec;
  // Reached when the state request failed for a reason other than the login. The probe yields a
  // codec and nothing about sound, so sound is given as absent.
  if (auto probed = api::probe_codec(**server, camera, stream)) {
    codec = *probed;
  } else {
    log::error(fmt::format("кодек камеры {} не определён и по заголовку потока: {}", camera, probed.error()));
  }
  return remember_media(state, std::move(key), camera, false, codec);
}

Result<std::optional<std::uint16_t>> rtsp_port(AppState& state, const config::ServerConfig& server) {
  auto rejected = auth_rejected(state);
  if (!rejected) return err(rejected.error());
  if (*rejected) return std::optional<std::uint16_t>{};

  // Both fields empty means that the server answered but named no usable port.
  struct Learnt {
    std::optional<std::uint16_t> port;
    std::optional<api::ServerError> failure;
  };
  // The result is carried out of the callback, so logging and raising the latch happen after the
  // RPC lock is released.
  auto learnt = *rpc::with_auth(state.rpc_auth, {}, [&](rpc::RpcAuth& auth) -> Learnt {
    // Drops a port learnt for another server or other credentials.
    auth.retarget(server);
    if (auth.rtsp_port) return {auth.rtsp_port, std::nullopt};
    auto info = rpc::get_server_info(auth, server);
    if (!info) return {std::nullopt, info.error()};
    json::json_pointer at("/result/info/network/ports/rtsp");
    // A missing or invalid port leaves the field empty, so the next call asks the server again; a
    // valid one is reused until retarget drops it.
    auth.rtsp_port = info->contains(at) ? port_value(info->at(at)) : std::nullopt;
    return {auth.rtsp_port, std::nullopt};
  });

  if (learnt.port) return learnt.port;
  if (!learnt.failure) {
    log::error("сервер не назвал порт RTSP в ответе get_server_info");
  } else if (learnt.failure->is_rejected()) {
    if (auto s = report_auth_failure_for(state, "RPC", server); !s) return err(s.error());
  } else {
    log::error(fmt::format("порт RTSP не выяснился: {}", learnt.failure->display()));
  }
  return std::optional<std::uint16_t>{};
}

Result<std::string> camera_stream_url(AppState& state, std::uint32_t camera, const std::string& stream) {
  // No gate: the URL is built from whatever the settings hold.
  struct Wanted {
    config::ServerConfig server;
    bool rtsp;
  };
  // The server and the RTSP choice are copied under one lock, so they belong to the same settings.
  auto wanted = state.config.with([](config::Config& c) { return Wanted{c.server, c.rtsp}; });
  if (!wanted) return err(wanted.error());
  auto media = camera_media(state, camera, stream);
  if (!media) return err(media.error());

  if (wanted->rtsp) {
    // With the latch raised this gives no port, and the function still returns an HTTP URL.
    auto port = rtsp_port(state, wanted->server);
    if (!port) return err(port.error());
    if (*port) return api::rtsp_url(wanted->server, **port, camera, stream, media->has_audio);
    log::info(fmt::format("камера {}: порт RTSP неизвестен — играю по HTTP", camera));
  }
  std::string url = api::stream_url(wanted->server, camera, stream);
  // Joined with "&", so stream_url has to return an address that already has a query.
  if (media->has_audio) url += "&audio=1";
  return url;
}

Result<rpc::VideoSignal> camera_signal(AppState& state, std::uint32_t camera, const std::string& stream) {
  auto server = media_gate(state);
  if (!server) return err(server.error());
  if (!*server) return rpc::VideoSignal::Unknown;
  std::string key = media_key(**server, camera, stream);

  // Asked on every call, even when the media facts are cached: the cache holds no signal.
  auto reply = state_request(state, **server, camera);
  if (!reply) {
    if (reply.error().is_rejected()) {
      if (auto s = report_auth_failure_for(state, "RPC", **server); !s) return err(s.error());
    } else {
      log::error(fmt::format("сигнал камеры {} не выяснить: {}", camera, reply.error().display()));
      // The page names a refused certificate in its widget instead of waiting on.
      if (reply.error().certificate) return err(reply.error().display());
    }
    return rpc::VideoSignal::Unknown;
  }
  auto cached = cached_media(state, key);
  if (!cached) return err(cached.error());
  // An entry already cached is kept; the reply fills the cache only where it has none.
  if (!*cached) {
    CameraMedia media = media_from_state(*reply, stream);
    if (auto r = remember_media(state, std::move(key), camera, media.has_audio, media.codec); !r) return err(r.error());
  }
  return rpc::video_signal(*reply, stream);
}

}  // namespace tk
