#pragma once
// The decoder's loopback HTTP server: "/decoded.mjpeg" and "/decoded.mp3", both streamed
// bodies that end only when the client goes or the server stops.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "decoder/audio.hpp"
#include "decoder/output.hpp"
#include "runtime/runtime.hpp"

namespace tk::decoder {

// The body side of one streamed response.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Writes the pieces in order; false once the client is gone.
  virtual bool write(std::initializer_list<std::string_view> pieces) = 0;
  // Whether the client is still there (checked while nothing is sent).
  virtual bool alive() = 0;
};

// What a route answers: a status with a whole text body, or a streamed body.
struct Reply {
  unsigned status = 200;
  std::string content_type;  // empty: the plain-text type of failures
  bool no_store = false;
  std::string text;
  std::function<void(BodyWriter&, std::stop_token)> stream;
};

// "/decoded.mjpeg": every frame broadcast after the request, each sent `pacing` after it
// arrived as one multipart part.
Reply serve_mjpeg(Frames& frames, runtime::milliseconds pacing);
// "/decoded.mp3": the sound messages as they come, or 503 while no sound is tuned.
Reply serve_mp3(Audio& audio);

// Answers one request. Only Host "127.0.0.1:{port}" or "localhost:{port}" is served: a page
// elsewhere that rebinds its own name to 127.0.0.1 gets 403 and reads nothing.
Reply answer(Output& output, Audio& audio, runtime::milliseconds pacing, std::uint16_t port,
             std::string_view method, std::string_view target, std::string_view host, std::size_t host_count);

class HttpServer {
 public:
  // Binds 127.0.0.1 on a port the system chooses and serves until destroyed; streamed bodies
  // run on threads of their own and end with the server.
  static Result<std::unique_ptr<HttpServer>> start(std::shared_ptr<Output> output, std::shared_ptr<Audio> audio,
                                                   runtime::milliseconds pacing);
  ~HttpServer();
  std::uint16_t port() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tk::decoder
