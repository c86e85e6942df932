#include "decoder/http.hpp"

#include <fmt/format.h>

#include "decoder/decoder.hpp"

namespace tk::decoder {

namespace {

// How often an idle streamed body looks whether its client is still there.
constexpr runtime::milliseconds kAliveCheck{1000};

net::Reply text(unsigned status, std::string body) {
  net::Reply r;
  r.status = status;
  r.text = std::move(body);
  return r;
}

std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Hands every message the receiver gets to `send` until it fails, the broadcast closes or
// the server stops. A listener that fell behind goes on from the oldest message still held.
template <typename Send>
void pump(runtime::Broadcast<Bytes>::Receiver& rx, net::BodyWriter& out, std::stop_token st, Send send) {
  for (;;) {
    auto got = rx.recv(st, kAliveCheck);
    if (auto* item = std::get_if<std::shared_ptr<const Bytes>>(&got)) {
      if (!send(**item)) return;
    } else if (std::holds_alternative<runtime::Broadcast<Bytes>::Closed>(got)) {
      return;
    } else if (std::holds_alternative<runtime::Broadcast<Bytes>::TimedOut>(got)) {
      if (st.stop_requested() || !out.alive()) return;
    }
  }
}

}  // namespace

net::Reply serve_mjpeg(Frames& frames, runtime::milliseconds pacing) {
  net::Reply r;
  r.content_type = fmt::format("multipart/x-mixed-replace; boundary={}", kBoundary);
  r.no_store = true;
  r.stream = [rx = frames.subscribe(), pacing](net::BodyWriter& out, std::stop_token st) mutable {
    pump(rx, out, st, [&](const Bytes& jpeg) {
      if (!runtime::sleep_for(st, pacing)) return false;
      return out.write({mjpeg_part_head(jpeg.size()), view(jpeg), "\r\n"});
    });
  };
  return r;
}

net::Reply serve_mp3(Audio& audio) {
  auto rx = audio.subscribe();
  if (!rx) return text(503, "звук не настроен");
  net::Reply r;
  r.content_type = "audio/mpeg";
  r.no_store = true;
  r.stream = [rx = std::move(*rx)](net::BodyWriter& out, std::stop_token st) mutable {
    pump(rx, out, st, [&](const Bytes& sound) { return out.write({view(sound)}); });
  };
  return r;
}

net::Reply answer(Output& output, Audio& audio, runtime::milliseconds pacing, const net::Request& request) {
  auto path = request.target.substr(0, request.target.find_first_of("?#"));
  if (path != "/decoded.mjpeg" && path != "/decoded.mp3") return text(404, "");
  if (request.method != "GET") return text(405, "");
  if (path == "/decoded.mjpeg") return serve_mjpeg(output.frames(), pacing);
  return serve_mp3(audio);
}

}  // namespace tk::decoder
