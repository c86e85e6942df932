#pragma once
// The loopback HLS relay: reads a camera's fragmented-MP4 stream from the server and serves
// it on 127.0.0.1 as a live playlist of the 6 newest segments, each naming the init it
// decodes with.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "state/state.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "fmp4/fmp4.hpp"
#include "runtime/runtime.hpp"

namespace tk::relay {

using runtime::milliseconds;
using SharedBytes = std::shared_ptr<const fmp4::Bytes>;

inline constexpr std::size_t kWindow = 6;
// What a connection may collect of "ftyp"/"moov" boxes. A real init is one to three KiB.
inline constexpr std::size_t kInitLimit = 1u << 20;
inline constexpr const char* kPoisoned = "состояние ретранслятора отравлено";

struct Segment {
  SharedBytes data;  // one moof followed by its mdat
  std::uint64_t seq = 0;
  double duration = 0;           // its own samples' durations
  std::uint64_t init_version = 0;  // the init it decodes with
  bool discontinuity = false;    // the media before it does not run on into it
};

// An init that segments in the window, or still to come, decode with.
struct InitVersion {
  std::uint64_t version = 0;
  SharedBytes bytes;
};

struct RelayState {
  std::deque<Segment> segments;  // oldest first, at most kWindow
  std::optional<std::string> error;
  SharedBytes init;  // the newest init, served as "init.mp4" and as its version's name
  std::uint64_t init_version = 0;
  std::deque<InitVersion> older_inits;  // oldest first, only those a segment still needs
  std::uint64_t next_seq = 0;
  std::uint32_t timescale = 0;
  // Discontinuities that have left the window, so a client numbers the rest as before.
  std::uint64_t discontinuity_sequence = 0;
  // Bumped whenever the state is emptied: a fetch task of an earlier tune that has not yet
  // seen its abort carries an older number, and its writes are dropped.
  std::uint64_t generation = 0;

  std::optional<std::string> playlist() const;
  // The init of a version still held, or null.
  SharedBytes init_of(std::uint64_t version) const;
  // Back to the first values, under a new generation.
  void empty();
};

using SharedState = std::shared_ptr<Guarded<RelayState>>;

// Appends a segment under the next sequence number, dropping the oldest beyond kWindow. A
// segment after one of another init version is a discontinuity; the first of a window never
// follows anything.
void publish(RelayState& state, Segment segment);

// Makes `bytes` the current init: the same version when they equal the current init, else
// the next one. Returns the version.
std::uint64_t set_init(RelayState& state, SharedBytes bytes);

// Drops the older inits that no segment in the window uses and that are not `pending` (the
// version of a segment not yet published).
void drop_unused_inits(RelayState& state, std::optional<std::uint64_t> pending);

// The sequence number a "/seg/{name}" name asks for: the part before the first "." as an
// unsigned decimal, with an optional leading "+".
std::optional<std::uint64_t> parse_segment_name(std::string_view name);

// Turns the boxes of one connection into the init and published segments of one tune.
class Segmenter {
 public:
  Segmenter(Guarded<RelayState>& state, std::uint64_t generation, std::size_t init_limit = kInitLimit)
      : state_(state), generation_(generation), init_limit_(init_limit) {}

  // An error text when the connection must be dropped.
  Status handle(fmp4::Mp4Box box);

 private:
  // What the connection's latest init says of its fragments.
  struct InitInfo {
    std::uint64_t version = 0;
    std::uint32_t timescale = 90000;
    std::optional<fmp4::Track> timing;  // the track that times a fragment; none: the first traf
    // Put in front of each fragment's first video sample, for a client that met an earlier init.
    std::optional<fmp4::ParameterSets> inband;
  };
  struct Pending {
    fmp4::Bytes bytes;
    fmp4::FragmentTiming timing;
    std::uint64_t init_version = 0;
    std::uint32_t timescale = 1;
    bool jumped = false;  // its decode time does not follow on from the fragment before
  };
  Status on_init(fmp4::Mp4Box box);
  Status on_mdat(const fmp4::Mp4Box& box);

  Guarded<RelayState>& state_;
  std::uint64_t generation_;
  std::size_t init_limit_;
  fmp4::Bytes init_;
  bool init_complete_ = false;  // a moov ended init_; the next Init box starts a new one
  std::optional<InitInfo> info_;
  std::optional<fmp4::Bytes> moof_;
  std::optional<Pending> segment_;  // built, published when the next one completes
  bool published_ = false;          // this connection has published a segment
};

// Waits of the fetch task; tests shorten them.
struct Timings {
  milliseconds head{15000};   // for the response head
  milliseconds chunk{15000};  // for each chunk of the body
  milliseconds pause{2000};   // before reconnecting
};

// One connection to the server's stream; returns why it ended (empty when stopped).
std::string read_stream(std::stop_token st, Guarded<RelayState>& state, std::uint64_t generation,
                        const config::ServerConfig& server, std::uint32_t camera,
                        const std::string& stream, const Timings& timings);

class HttpServer;

class Relay {
 public:
  // Binds the loopback server and starts serving; the creation errors as their texts.
  static Result<std::shared_ptr<Relay>> start(Timings timings = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Points the relay at (origin, camera, stream); nothing changes when it already is.
  Status tune(const config::ServerConfig& server, std::uint32_t camera, const std::string& stream);
  // Stops fetching and empties the state; the server keeps running.
  Status stop();

  std::uint16_t port() const { return port_; }
  // The URL a page is handed for a route ("/live.m3u8"), the run's secret in its path.
  std::string url(std::string_view route) const;
  Guarded<RelayState>& state() { return *state_; }

 private:
  struct Key {
    std::string origin;
    std::uint32_t camera;
    std::string stream;
    bool operator==(const Key&) const = default;
  };
  Relay() = default;
  void abort_task();

  std::optional<Key> current_;
  SharedState state_;
  std::unique_ptr<runtime::Task> task_;
  std::uint16_t port_ = 0;
  Timings timings_;
  std::unique_ptr<HttpServer> server_;
};

// The start command: creates the relay in the slot on first use, tunes it and waits up to
// `wait` for a playlist. Replies the playlist URL.
Result<std::string> start_relay(AppState& app, const config::ServerConfig& server,
                                std::uint32_t camera, const std::string& stream,
                                milliseconds wait = milliseconds(20000));

}  // namespace tk::relay
