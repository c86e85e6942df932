#pragma once
// The decoder's routes on the loopback server: "/decoded.mjpeg" and "/decoded.mp3", both
// streamed bodies that end only when the client goes or the server stops.
#include "decoder/audio.hpp"
#include "decoder/output.hpp"
#include "net/http_server.hpp"
#include "runtime/runtime.hpp"

namespace tk::decoder {

// "/decoded.mjpeg": every frame broadcast after the request, each sent `pacing` after it
// arrived as one multipart part; typed as plain bytes for "?as=octets".
net::Reply serve_mjpeg(Frames& frames, runtime::milliseconds pacing, bool as_octets = false);
// "/decoded.mp3": the sound messages as they come, or 503 while no sound is tuned.
net::Reply serve_mp3(Audio& audio);

// Answers one request the loopback server admitted (a local page holding the run's secret),
// its target the route below the secret.
net::Reply answer(Output& output, Audio& audio, runtime::milliseconds pacing, const net::Request& request);

}  // namespace tk::decoder
