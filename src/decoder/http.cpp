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
template <typename T, typename Send>
void pump(typename runtime::Broadcast<T>::Receiver& rx, net::BodyWriter& out, std::stop_token st, Send send) {
  using B = runtime::Broadcast<T>;
  for (;;) {
    auto got = rx.recv(st, kAliveCheck);
    if (auto* item = std::get_if<std::shared_ptr<const T>>(&got)) {
      if (!send(**item)) return;
    } else if (std::holds_alternative<typename B::Closed>(got)) {
      return;
    } else if (std::holds_alternative<typename B::TimedOut>(got)) {
      if (st.stop_requested() || !out.alive()) return;
    }
  }
}

}  // namespace

net::Reply serve_mjpeg(Frames& frames, runtime::milliseconds pacing, bool as_octets) {
  net::Reply r;
  r.content_type =
      as_octets ? std::string("application/octet-stream") : fmt::format("multipart/x-mixed-replace; boundary={}", kBoundary);
  r.no_store = true;
  r.stream = [rx = frames.subscribe(), pacing](net::BodyWriter& out, std::stop_token st) mutable {
    pump<Bytes>(rx, out, st, [&](const Bytes& jpeg) {
      if (!runtime::sleep_for(st, pacing)) return false;
      return out.write({mjpeg_part_head(jpeg.size()), view(jpeg), "\r\n"});
    });
  };
  return r;
}

net::Reply serve_mp3(Audio& audio) {
  auto offer = audio.offer();
  if (!offer.tuned) return text(503, "звук не настроен");
  if (!offer.format) return text(503, "звук ещё не распознан");
  if (offer.format->kind == SoundKind::Other)
    return text(415, fmt::format("звук в {} страница не играет", offer.format->name));
  auto rx = audio.subscribe();
  if (!rx) return text(503, "звук не настроен");
  net::Reply r;
  r.content_type = content_type(*offer.format);
  r.no_store = true;
  r.stream = [rx = std::move(*rx), type = r.content_type](net::BodyWriter& out, std::stop_token st) mutable {
    // Sound of another kind, from a camera tuned after this response opened, is not for it.
    pump<SoundPiece>(rx, out, st, [&](const SoundPiece& piece) {
      return piece.content_type != type || out.write({view(piece.bytes)});
    });
  };
  return r;
}

net::Reply answer(Output& output, Audio& audio, runtime::milliseconds pacing, const net::Request& request) {
  auto path = request.target.substr(0, request.target.find_first_of("?#"));
  if (path != "/decoded.mjpeg" && path != "/decoded.mp3") return text(404, "");
  if (request.method != "GET") return text(405, "");
  // The page reads the parts itself: WebKit's fetch refuses a multipart type.
  if (path == "/decoded.mjpeg") return serve_mjpeg(output.frames(), pacing, request.target.ends_with("?as=octets"));
  return serve_mp3(audio);
}

}  // namespace tk::decoder
