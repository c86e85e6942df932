#include "video/decisions.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "video/video.hpp"

namespace tk::video {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

bool rejects_credentials(std::string_view text) {
  std::string squeezed;
  for (char c : ascii_lower(text)) {
    if (c != ' ' && c != '(' && c != ')') squeezed += c;
  }
  return has(squeezed, "401unauthorized");
}

bool network_failure(std::string_view text) {
  std::string t = ascii_lower(text);
  if (has(t, "connection to") && has(t, "failed")) return true;
  for (std::string_view s : {"connection refused", "connection timed out", "failed to resolve", "no route to host",
                             "network is unreachable"}) {
    if (has(t, s)) return true;
  }
  return false;
}

std::int64_t whole_seconds(Instant from, Instant to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

Break note_break(FailureRun& run, std::optional<Instant> loaded_at, Failure reading, Instant now) {
  Break b;
  if (run.failures < std::numeric_limits<std::uint32_t>::max()) ++run.failures;
  b.count = run.failures;
  b.log_count = run.failures == 1 || run.failures % 10 == 0;
  if (!run.first_failure) run.first_failure = loaded_at.value_or(now);
  b.run_seconds = whole_seconds(*run.first_failure, now);
  if (b.run_seconds >= 8 && run.shown == Failure::None) run.report_due = true;
  // An RTSP stream's reading comes with the break; an HTTP one's is the last probe's, if any.
  api::CertificateProblem certificate = run.certificate;
  if (reading == Failure::None) reading = run.cause;
  else certificate = api::CertificateProblem::None;
  if (reading != Failure::None) b.report = take_reading(run, reading, certificate);
  return b;
}

Failure take_reading(FailureRun& run, Failure reading, api::CertificateProblem certificate) {
  if (reading == Failure::None) return Failure::None;
  if (reading != Failure::Certificate) certificate = api::CertificateProblem::None;
  run.cause = reading;
  bool changed = run.shown != Failure::None && (run.shown != reading || run.certificate != certificate);
  run.certificate = certificate;
  if (!run.report_due && !changed) return Failure::None;
  run.report_due = false;
  run.shown = reading;
  return reading;
}

namespace {
constexpr Clock::duration STALL_MIN = std::chrono::seconds(10);
constexpr int STALL_INTERVALS = 4;
constexpr double JUMP_AHEAD_MIN_SECONDS = 3;
constexpr double JUMP_AHEAD_INTERVALS = 3;
// Enough for the first frame of a camera at one frame in 15 s.
constexpr Clock::duration FIRST_FRAME = std::chrono::seconds(20);
}  // namespace

void watch_start(FrameWatch& watch, Instant now, Clock::duration known_gap) {
  watch = FrameWatch{};
  watch.last = now;
  watch.gap = known_gap;
}

void watch_declared_fps(FrameWatch& watch, double fps) {
  // Below one frame an hour is no rate a camera declares; above 1000 none either.
  if (!(fps >= 1.0 / 3600 && fps <= 1000)) return;
  // Never shortens what the stream has shown: a guessed rate must not make a slow camera quick.
  watch.gap = std::max(watch.gap, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps)));
  watch.declared = true;
}

void watch_frame(FrameWatch& watch, Instant now) {
  if (!watch.last) return;
  // The first frame: from the load to it is the first interval of a slow camera, whose first
  // fragment goes out only with its next frame.
  if (!watch.framed && watch.gap == Clock::duration{} && now > *watch.last) watch.gap = now - *watch.last;
  Clock::duration gap = now > *watch.last ? now - *watch.last : Clock::duration{};
  // The first interval between two frames sets the mean at once, so a slow camera gets its
  // bound from its second frame on; then a mean over the last eight or so, so that one late
  // frame does not make a slow camera of a quick one.
  // A declared rate stands until frames are seen to come slower than it says.
  if (watch.framed && !(watch.declared && gap <= watch.gap)) {
    watch.gap = watch.interval_seen ? (watch.gap * 7 + gap) / 8 : gap;
    watch.interval_seen = true;
  }
  watch.framed = true;
  watch.last = now;
}

Clock::duration stall_bound(const FrameWatch& watch) {
  Clock::duration bound = std::max(STALL_MIN, watch.gap * STALL_INTERVALS);
  if (!watch.framed) bound = std::max(bound, FIRST_FRAME);
  return bound;
}

bool bound_passed(const FrameWatch& watch, Instant now) { return watch.last && now - *watch.last >= stall_bound(watch); }

namespace {
bool far_ahead(const FrameWatch& watch, double demuxed_until, double shown_at) {
  // A live stream is demuxed at most a fragment or two of frames ahead of its picture.
  double gap = std::chrono::duration<double>(watch.gap).count();
  return demuxed_until - shown_at > std::max(JUMP_AHEAD_MIN_SECONDS, JUMP_AHEAD_INTERVALS * gap);
}
}  // namespace

bool jump_unreleased(const FrameWatch& watch, std::optional<double> demuxed_until, std::optional<double> shown_at) {
  return watch.last && demuxed_until && shown_at && !watch.jump_released && far_ahead(watch, *demuxed_until, *shown_at);
}

Timeline watch_timeline(FrameWatch& watch, std::optional<double> demuxed_until, std::optional<double> shown_at,
                        Instant now) {
  if (!watch.last || !demuxed_until || !shown_at) return Timeline::Steady;
  bool far = far_ahead(watch, *demuxed_until, *shown_at);
  if (!watch.jump_released) {
    if (!far) return Timeline::Steady;
    watch.jump_released = true;
    watch_frame(watch, now);
    return Timeline::JumpedAhead;
  }
  if (far) return Timeline::Steady;
  watch.jump_released = false;
  return Timeline::CaughtUp;
}

const char* failure_status(Failure f, api::CertificateProblem certificate) {
  switch (f) {
    case Failure::Server: return "failed-server";
    case Failure::Stream: return "failed-stream";
    case Failure::Certificate:
      switch (certificate) {
        case api::CertificateProblem::WrongName: return "failed-certificate-name";
        case api::CertificateProblem::Expired: return "failed-certificate-expired";
        case api::CertificateProblem::Changed: return "failed-certificate-changed";
        default: return "failed-certificate-untrusted";
      }
    case Failure::None: break;
  }
  return "";
}

std::string warmup_text(std::optional<Instant> started, Instant now) {
  if (!started) return "?";
  auto ms = now <= *started ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - *started).count();
  return fmt::format("{} мс прогрева", ms);
}

}  // namespace tk::video
