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
  api::CertificateProblem certificate = api::CertificateProblem::None;  // of a Certificate failure
};

struct Break {
  std::uint32_t count = 0;        // the attempt this break makes
  bool log_count = false;         // the 1st and every 10th are logged
  std::int64_t run_seconds = 0;   // whole seconds since the run began
  Failure report = Failure::None; // the failure to tell the widget now, once per run
};

// Counts a break of the active stream loaded at loaded_at (none: now) and decides whether the
// widget is told now: at the first break 8 s or more into the run, "failed-server" when the
// slot's log showed a network failure, else "failed-stream"; a refused certificate comes first.
Break note_break(FailureRun& run, std::optional<Instant> loaded_at, bool net_error, Instant now,
                 api::CertificateProblem certificate = api::CertificateProblem::None);

// The certificate failure a libmpv log text tells (libavformat's TLS over GnuTLS), or None.
api::CertificateProblem certificate_failure(std::string_view text);

// The stall watch of a player: when it last had a new frame, and how far apart its frames come.
// A player that has had no new frame for its bound is a break, as if its stream had ended.
struct FrameWatch {
  std::optional<Instant> last;  // none: not watched (not playing, or its break is counted)
  Clock::duration gap{};        // running mean of the intervals between its frames
  bool framed = false;          // a frame came since the watch started
  bool stalled = false;         // this stream's stall was counted as its break
};

// Starts watching at a playback restart, counting from now.
void watch_start(FrameWatch& watch, Instant now);
// A new frame; nothing while the player is not watched.
void watch_frame(FrameWatch& watch, Instant now);
// How long it may go without a frame: 10 s, or four of its frame intervals when that is longer
// (a camera that sends a frame every 5 s is given 20 s).
Clock::duration stall_bound(const FrameWatch& watch);
// Whether a watched player has gone its bound without a new frame.
bool stalled(const FrameWatch& watch, Instant now);

// "failed-server" or "failed-stream"; "" for none.
// "failed-certificate-untrusted", "-name", "-expired", "-changed" for a Certificate failure.
const char* failure_status(Failure f, api::CertificateProblem certificate = api::CertificateProblem::None);

// A libmpv log text that says the network failed (refused, timed out, unresolved, unreachable).
bool network_failure(std::string_view text);

// "{} мс прогрева" since the warm-up began, or "?" without one.
std::string warmup_text(std::optional<Instant> started, Instant now);

// Whole seconds from `from` to `to`, never negative.
std::int64_t whole_seconds(Instant from, Instant to);

}  // namespace tk::video
