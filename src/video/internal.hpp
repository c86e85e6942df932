#pragma once
// The native video path's state, shared by its files: the wake channel, the two player slots
// with their switching state, the video record and the lookup of it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "core/result.hpp"
#include "player/player.hpp"
#include "runtime/runtime.hpp"
#include "state/guarded.hpp"
#include "video/decisions.hpp"

namespace tk {
struct AppState;
}

namespace tk::video {

// A one-place channel whose messages carry nothing: any number of sends while one message
// waits collapse into it. Closed when the last sender goes.
class WakeChannel {
 public:
  void try_send();
  // True for a message; false once the channel is closed and drained.
  bool recv();
  void close();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool message_ = false;
  bool closed_ = false;
};

// The sending side of the wake channel, shared by the video record and every player's wake
// closure.
class WakeHandle {
 public:
  explicit WakeHandle(std::shared_ptr<WakeChannel> channel);
  // What libmpv calls on its own threads: one send that never waits.
  std::function<void()> closure() const;

 private:
  struct Sender {
    explicit Sender(std::shared_ptr<WakeChannel> c) : channel(std::move(c)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { channel->close(); }
    std::shared_ptr<WakeChannel> channel;
  };
  std::shared_ptr<Sender> sender_;
};

struct Slot {
  explicit Slot(player::Player p) : player(std::move(p)) {}
  player::Player player;
  std::optional<std::string> url;
  std::optional<Instant> loaded_at;
  bool playing = false;
  bool auth_rejected = false;
  bool net_error = false;
  FrameWatch frames;  // watched from its playback restart on
};

struct Players {
  explicit Players(player::Player active_player) : active(std::move(active_player)) {}

  Slot active;
  std::optional<Slot> standby;
  std::uint32_t preload_camera = 0;
  std::optional<std::string> preload_key;
  std::optional<Instant> preload_started;
  std::optional<Instant> pending_until;
  std::uint32_t pending_camera = 0;
  FailureRun run;  // failures, first failure and which failure the widget was told
  std::uint64_t generation = 0;
  bool muted = true;
  bool refreshing = false;

  Status load_active(const std::string& url);
  Status reload_active();
  Result<Slot*> ensure_standby(const WakeHandle& wake);
  void give_up_refresh(Instant now);
  void swap();
  Status set_muted(bool muted);
};

// Forgets what was loaded into the slot: its URL, load time, playing mark, log readings and
// stall watch. Every place that loads, stops or hands a slot over starts from this.
void reset_slot(Slot& slot);
// Stops the slot's player (a stop error is logged), then resets the slot.
void unload_slot(Slot& slot);

class SurfaceCell;

struct Video {
  Video(AppState& app, WakeHandle wake, player::Player active, std::unique_ptr<SurfaceCell> surface);
  ~Video();

  AppState* app;
  WakeHandle wake;
  Guarded<Players> players;
  Guarded<std::unique_ptr<SurfaceCell>> surface;  // none without a window
  std::atomic<std::uint64_t> status_seq{0};
  std::atomic<bool> scheduled{false};
  std::atomic<bool> frame_shown{false};
  std::atomic<std::uint64_t> passes{0};  // passes begun; tests count them
};

// The video record, once native video has started; none before that or after a failed start.
std::shared_ptr<Video> current();

// Requests that came before the video record existed.
struct Pending {
  std::optional<std::string> url;  // the latest play request
  std::optional<bool> muted;
};
// The queue. It exists from the start of the process, so a request that comes before init is
// always parked.
Guarded<Pending>& pending_queue();

// Opens url in the active player and tells the widget "connecting".
Status load(AppState& app, Video& video, const std::string& url);
// Emits "playing" for the first frame drawn since the last reset of frame_shown.
void announce(Video& video);
// Spawns the reload of the active stream 3 s from now unless the players move on meanwhile.
void spawn_retry(AppState& app, std::uint64_t generation);
// The main-thread pass: both players' events, retries, status, switches, the frame, then the
// stall watch.
void run_pass(AppState& app);
// Whether the active stream plays but has had no new frame for its bound.
bool active_past_bound(const Players& players, Instant now);
// Once a second: queues a pass when the active stream has stalled, as no wake-up comes then.
void stall_tick(AppState& app);

// Steps of init after the window: the wake thread, the active player, the record, the refresh
// interval and what was parked. surface is none when there is no window to draw into.
Status start(AppState& app, std::unique_ptr<SurfaceCell> surface);

// "stream-status" to the widget with the next sequence number. A failed send is ignored.
void emit_status(Video& video, std::string_view status);
// "connecting", or the failure the widget is being shown.
const char* retry_status(const FailureRun& run);

// What one request to a broken stream's URL found: the server away (no reply), the login
// refused (401, 403), or the stream itself broken (any other reply).
struct BreakReading {
  enum Kind { ServerAway, LoginRefused, StreamBroken };
  Kind kind = StreamBroken;
  std::string text;           // the user text of a failure to reach the server
  std::optional<long> status;  // the reply's status
  api::CertificateProblem certificate = api::CertificateProblem::None;  // a refused certificate's problem
};
// Streams whose breaks are read by a request: HTTP and HTTPS. RTSP breaks are read from
// libmpv's log.
bool probed_by_request(std::string_view url);
BreakReading read_exchange(const api::HttpExchange& exchange);
// One request for the head of url; blocks for up to about 5 s.
BreakReading probe_stream(const std::string& url);
// Takes the reading into the active stream's run, unless the run ended or another stream
// plays: tells the widget the failure when it is due or has changed, or raises the login
// latch. Takes the players lock itself.
void apply_reading(AppState& app, Video& video, const std::string& url, const BreakReading& reading);
// Probes url on a runtime worker and applies what it finds.
void spawn_break_probe(AppState& app, std::string url);

// Drops the video record and the parked requests, so that a test starts from nothing.
void reset_for_tests();

}  // namespace tk::video
