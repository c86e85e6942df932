#pragma once
// The native video path's decisions that need no player: what a libmpv log text means, when a
// run of breaks is reported to the widget, and the warm-up time text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/trust.hpp"
#include "runtime/runtime.hpp"

namespace tk::video {

using Clock = runtime::Clock;
using Instant = Clock::time_point;

// Which failure the widget was told in the current run of breaks.
enum class Failure { None, Server, Stream, Certificate };

// A run of breaks of the active stream: it begins with the load of the stream that broke
// first and ends with a playback restart or a fresh load.
struct FailureRun {
  std::uint32_t failures = 0;  // saturates
  std::optional<Instant> first_failure;
  Failure shown = Failure::None;
  Failure cause = Failure::None;  // what the latest reading of a break found
  bool report_due = false;        // the 8 s mark was passed before any reading came
  std::string cause_text;         // the client's user text when the server could not be reached
  api::CertificateProblem certificate = api::CertificateProblem::None;  // of a Certificate reading
};

struct Break {
  std::uint32_t count = 0;        // the attempt this break makes
  bool log_count = false;         // the 1st and every 10th are logged
  std::int64_t run_seconds = 0;   // whole seconds since the run began
  Failure report = Failure::None; // the failure to tell the widget now
};

// Counts a break of the active stream loaded at loaded_at (none: now). At the first break 8 s
// or more into the run the widget is due to be told why; it is told at once when the run
// already has a reading (reading, or an earlier break's), else when the reading comes.
Break note_break(FailureRun& run, std::optional<Instant> loaded_at, Failure reading, Instant now);
// A reading of why the stream broke (Server, Stream or Certificate with its problem): the
// failure to tell the widget now, when it is due and not told yet or when it differs from what
// the widget was told.
Failure take_reading(FailureRun& run, Failure reading,
                     api::CertificateProblem certificate = api::CertificateProblem::None);

// The stall watch of a player: when it last had a new frame, and how far apart its frames come.
// A player that has had no new frame for its bound is a break, as if its stream had ended.
struct FrameWatch {
  std::optional<Instant> last;  // the load or the last frame; none: not watched (break counted)
  Clock::duration gap{};        // the stream's frame interval: declared, or a mean of those seen
  bool framed = false;          // a frame came since the watch started
  bool interval_seen = false;   // an interval between two frames was measured
  bool declared = false;        // gap is the stream's declared frame interval
  bool break_counted = false;   // this stream's stall was counted as its break
  bool jump_released = false;   // a frame held by a clock jump is being shown at once
};

// Starts watching at a load, counting from now: no first frame within the bound is a stall.
// A reload of the same stream keeps the interval it had learned.
void watch_start(FrameWatch& watch, Instant now, Clock::duration known_gap = {});
// A new frame; nothing while the player is not watched.
void watch_frame(FrameWatch& watch, Instant now);
// The stream's declared frame rate (libmpv's estimate or the container's); ignored when not
// positive. It sets the interval at once, so a slow camera is not taken for a stalled one.
void watch_declared_fps(FrameWatch& watch, double fps);
// How long it may go without a frame: 10 s, or four of its frame intervals when that is longer
// (a camera that sends a frame every 15 s is given 60 s); 20 s at least for the first frame,
// which a slow camera sends only with its second.
Clock::duration stall_bound(const FrameWatch& watch);
// Whether a watched player has gone its bound without a new frame.
bool bound_passed(const FrameWatch& watch, Instant now);

// libmpv shows each frame when its timestamp comes due, so a camera clock that jumps ahead
// holds the picture on its last frame for the jump while the later frames keep arriving.
enum class Timeline {
  Steady,       // frames come due as they arrive
  JumpedAhead,  // the frames demuxed lie far ahead of the shown one: show them as they come
  CaughtUp,     // the picture has reached the frames demuxed: back to their timestamps
};
// Reads how far the frames demuxed (demuxed_until, libmpv's demuxer-cache-time) lie ahead of
// the shown one (shown_at, its time-pos). A jump counts as the held frame's arrival, once, so the
// stall watch never takes it for a stall; a picture that still does not move stalls as ever.
Timeline watch_timeline(FrameWatch& watch, std::optional<double> demuxed_until, std::optional<double> shown_at,
                        Instant now);
// Whether a jump is there for watch_timeline to read: the frames demuxed lie far ahead of the
// shown one and are not yet released.
bool jump_unreleased(const FrameWatch& watch, std::optional<double> demuxed_until, std::optional<double> shown_at);

// "failed-server" or "failed-stream"; "" for none; "failed-certificate-untrusted", "-name",
// "-expired" or "-changed" for a Certificate failure.
const char* failure_status(Failure f, api::CertificateProblem certificate = api::CertificateProblem::None);

// A libmpv log text that says the network failed (refused, timed out, unresolved, unreachable).
bool network_failure(std::string_view text);

// "{} мс прогрева" since the warm-up began, or "?" without one.
std::string warmup_text(std::optional<Instant> started, Instant now);

// Whole seconds from `from` to `to`, never negative.
std::int64_t whole_seconds(Instant from, Instant to);

}  // namespace tk::video
