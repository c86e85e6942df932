#pragma once
// The H.265-to-MJPEG decoder: reads one camera's fragmented-MP4 stream, decodes its H.265
// pictures on a thread per connection, and serves them on 127.0.0.1 as "/decoded.mjpeg"
// beside the camera's sound at "/decoded.mp3".
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "state/state.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "decoder/audio.hpp"
#include "decoder/output.hpp"
#include "decoder/picture.hpp"
#include "net/http_server.hpp"
#include "runtime/runtime.hpp"

namespace tk::decoder {

using runtime::milliseconds;

inline constexpr std::size_t kChunkQueue = 32;
// A start for a camera whose pictures stopped this long ago connects afresh: the page
// reconnects because its picture froze, and the old connection may hang until its stall limit.
inline constexpr milliseconds kStalePictures{5000};
inline constexpr const char* kBoundary = "frame";

// Waits of the decoder; tests shorten them.
struct Timings {
  milliseconds first_frame{15000};  // for the first picture after a tune
  milliseconds pause{3000};         // before reconnecting (picture and sound)
  milliseconds pacing{66};          // before each part of "/decoded.mjpeg"
  milliseconds stall{15000};        // of a connection without a reply head or body bytes
  milliseconds sound{5000};         // for the sound's format, once the first picture is there
  milliseconds idle{kIdleGrace};    // unread, before a connection is closed
};

// How a connection of the decode task ended.
struct Ended {
  std::string why;     // empty when stopped
  bool fatal = false;  // no decoding thread could be started: the task ends
};

// One connection: reads the stream into a queue of kChunkQueue chunks that a decoding thread
// of its own turns into pictures of `generation`. A server silent for `stall` ends it.
Ended decode_stream(std::stop_token st, const std::string& url, std::shared_ptr<Output> output,
                    std::uint64_t generation, milliseconds stall = Timings{}.stall);

// The head of the multipart part that carries a JPEG of `length` bytes.
std::string mjpeg_part_head(std::size_t length);

class Decoder {
 public:
  // Binds the loopback server and starts serving; the creation errors as their texts.
  static Result<std::shared_ptr<Decoder>> start(Timings timings = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Points the decoder at (origin, camera, stream): an unchanged key leaves the picture
  // alone; the sound is tuned in every case.
  void tune(const config::ServerConfig& server, std::uint32_t camera, const std::string& stream);
  // Returns at once when a picture was produced since the tune, else waits for one.
  Status await_first_frame(std::stop_token st = {});
  // Stops decoding and the sound; the server keeps running.
  void stop();

  std::uint16_t port() const { return port_; }
  // The URL a page is handed for a route ("/decoded.mjpeg"), the run's secret in its path.
  std::string url(std::string_view route) const { return server_->url(route); }
  const Timings& timings() const { return timings_; }
  Output& output() { return *output_; }
  Audio& audio() { return *audio_; }

 private:
  struct Key {
    std::string origin;
    std::uint32_t camera;
    std::string stream;
    bool operator==(const Key&) const = default;
  };
  Decoder() = default;
  void abort_task();

  std::optional<Key> current_;
  std::shared_ptr<Output> output_;
  std::shared_ptr<Audio> audio_;
  std::shared_ptr<runtime::Task> task_;
  std::uint16_t port_ = 0;
  Timings timings_;
  std::unique_ptr<net::HttpServer> server_;
};

// What the start command answers: the picture's URL, and the sound's when the page can play
// the camera's sound.
struct DecoderUrls {
  std::string url;
  std::optional<std::string> audio_url;
  bool operator==(const DecoderUrls&) const = default;
};

// The start command: creates the decoder in the slot on first use, tunes it and waits for
// its first picture and for its sound's format.
Result<DecoderUrls> start_decoder(AppState& app, const config::ServerConfig& server, std::uint32_t camera,
                                  const std::string& stream, Timings timings = {});

}  // namespace tk::decoder
