/*
 * Pulls a camera's fragmented MP4 over HTTP and turns it into a sliding HLS window. libcurl hands
 * raw bytes to on_body, BoxReader cuts them into boxes, and Segmenter pairs moof with mdat and
 * publishes into the guarded RelayState. A fragment is published one step late, once its successor
 * arrives, because the successor can supply a missing duration. Relay::tune empties the state
 * before it starts a fetch task, and the generation it reads then ties the task's writes to that
 * tune. fetch_loop reconnects until stopped, while start_relay polls the state for a first
 * playlist.
 */
#include "relay/relay.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "api/address.hpp"
#include "api/http.hpp"
#include "log/log.hpp"
#include "relay/http.hpp"

namespace tk::relay {

using runtime::Clock;

// ---- state -------------------------------------------------------------------------------

std::optional<std::string> RelayState::playlist() const {
  // Without an init or a segment there is nothing to play; start_relay takes this empty result as
  // "not ready yet".
  if (!init || segments.empty()) return std::nullopt;
  double longest = 0;
  for (const auto& s : segments) longest = std::max(longest, s.duration);
  // HLS wants a whole number of seconds that no segment exceeds, so the longest is rounded up: 2.0
  // and 3.2 give 4. The floor of 1 covers a window of zero durations.
  auto target = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(longest)));
  std::string out = fmt::format("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:{}\n",
                                target, segments.front().seq);
  // An absent tag means 0 to a client, so it is written once a discontinuity has left the window.
  if (discontinuity_sequence > 0) out += fmt::format("#EXT-X-DISCONTINUITY-SEQUENCE:{}\n", discontinuity_sequence);
  const Segment* before = nullptr;
  for (const auto& s : segments) {
    if (s.discontinuity) out += "#EXT-X-DISCONTINUITY\n";
    // A map tag holds until the next one, so it is written for the first segment and again where
    // the version changes: versions 1, 1, 2 give two tags.
    if (!before || before->init_version != s.init_version)
      out += fmt::format("#EXT-X-MAP:URI=\"init-{}.mp4\"\n", s.init_version);
    out += fmt::format("#EXTINF:{:.3f},\nseg/{}.m4s\n", s.duration, s.seq);
    before = &s;
  }
  return out;
}

SharedBytes RelayState::init_of(std::uint64_t version) const {
  // The current init is not in older_inits, so it has to be checked apart from them.
  if (init && version == init_version) return init;
  for (const auto& i : older_inits)
    if (i.version == version) return i.bytes;
  return nullptr;
}

void RelayState::empty() {
  // The assignment below resets the generation too, so the next number is worked out first and put
  // back afterwards. Starting again from 0 would let a stale task's number match.
  auto next = generation + 1;
  *this = RelayState{};
  generation = next;
}

void publish(RelayState& state, Segment segment) {
  // The caller's seq is overwritten; numbers run on without gaps until the state is emptied.
  segment.seq = state.next_seq++;
  // The window's emptiness is tested before the push. A flag set by the caller is cleared when
  // nothing precedes the segment, and a change of init version sets it even if the caller did not.
  segment.discontinuity = !state.segments.empty() &&
                          (segment.discontinuity || state.segments.back().init_version != segment.init_version);
  state.segments.push_back(std::move(segment));
  while (state.segments.size() > kWindow) {
    // The count must go up before the flagged segment is popped. With 6 segments held, a seventh
    // removes the oldest, and if that one was flagged the sequence goes from 0 to 1.
    if (state.segments.front().discontinuity) ++state.discontinuity_sequence;
    state.segments.pop_front();
  }
}

std::uint64_t set_init(RelayState& state, SharedBytes bytes) {
  // Compared by content, not pointer, so a reconnect that brings the same header keeps its version
  // and causes no discontinuity. `bytes` must not be null.
  if (state.init && *state.init == *bytes) return state.init_version;
  if (state.init) {
    // The outgoing init is filed under its old number before the version is raised, so segments
    // already in the window still find it. The first init keeps version 0.
    state.older_inits.push_back(InitVersion{state.init_version, std::move(state.init)});
    ++state.init_version;
  }
  state.init = std::move(bytes);
  return state.init_version;
}

void drop_unused_inits(RelayState& state, std::optional<std::uint64_t> pending) {
  // With no pending version the first test holds for every entry, and use by the window alone
  // decides.
  std::erase_if(state.older_inits, [&](const InitVersion& i) {
    return i.version != pending && std::none_of(state.segments.begin(), state.segments.end(),
                                                [&](const Segment& g) { return g.init_version == i.version; });
  });
}

std::optional<std::uint64_t> parse_segment_name(std::string_view name) {
  // Without a dot the whole name is taken. "12.m4s" gives 12 and "+7.m4s" gives 7, while ".m4s"
  // and "++7" are refused.
  auto digits = name.substr(0, name.find('.'));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // All characters are digits by now, so what fails here is a number too large for 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// ---- segmenting --------------------------------------------------------------------------

namespace {

// Reads a big-endian number, the byte order of MP4 fields. The caller must make sure that four
// bytes exist from `at` on.
std::uint32_t be32(const fmp4::Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

std::uint32_t init_timescale(const fmp4::Bytes& init) {
  auto p = fmp4::find_tag(init, "mdhd");
  if (!p || *p + 4 >= init.size()) return 90000;
  // The offset counts from the tag's letters. Four bytes of letters and four of version and flags
  // come first, then two times of 4 bytes each (8 + 8 = 16) or, in version 1, of 8 bytes each (8 +
  // 16 = 24).
  std::size_t at = init[*p + 4] == 1 ? *p + 24 : *p + 16;
  if (at + 4 > init.size()) return 90000;
  return be32(init, at);
}

}  // namespace

// The moof is held until its mdat arrives; a second moof before that replaces the first. Other
// boxes are passed over without disturbing the held one.
Status Segmenter::handle(fmp4::Mp4Box box) {
  switch (box.kind) {
    case fmp4::Mp4BoxKind::Init:
      return on_init(std::move(box));
    case fmp4::Mp4BoxKind::Moof:
      moof_ = std::move(box.data);
      return {};
    case fmp4::Mp4BoxKind::Mdat:
      return on_mdat(box);
    case fmp4::Mp4BoxKind::Other:
      return {};
  }
  return {};
}

Status Segmenter::on_init(fmp4::Mp4Box box) {
  // An Init box after a complete init starts the next one: the stream changed mid-connection.
  if (init_complete_) {
    init_.clear();
    init_complete_ = false;
  }
  // A moof still waiting was written for the header before this one and must not be paired with a
  // later mdat.
  moof_.reset();
  // Browsers play "hvc1" (parameter sets in the init), not "hev1".
  if (auto p = fmp4::find_tag(box.data, "hev1")) std::memcpy(box.data.data() + *p, "hvc1", 4);
  // Checked before the append, so init_ does not grow past the limit even for a moment.
  if (init_.size() + box.data.size() > init_limit_)
    return err(fmt::format("поток не разобрать: заголовок потока больше {} байт", init_limit_));
  init_.insert(init_.end(), box.data.begin(), box.data.end());
  // Boxes such as "ftyp" are collected until "moov" completes the header. Until then info_ still
  // describes the previous init, if there was one.
  if (box.type() != "moov") return {};
  init_complete_ = true;

  InitInfo info;
  auto tracks = fmp4::tracks(box.data);
  auto video = std::find_if(tracks.begin(), tracks.end(), [](const fmp4::Track& t) { return t.video; });
  if (video != tracks.end()) info.timing = *video;
  else if (!tracks.empty()) info.timing = tracks.front();
  // The timing track's own scale wins; a missing or zero one falls back to the "mdhd" field, and
  // that to 90000.
  info.timescale = info.timing && info.timing->timescale ? info.timing->timescale : init_timescale(init_);
  std::optional<fmp4::ParameterSets> sets;
  if (video != tracks.end()) sets = fmp4::parameter_sets(box.data, video->id);

  auto shared = std::make_shared<const fmp4::Bytes>(init_);
  std::optional<std::uint64_t> pending;
  // The held fragment is not in the window yet, so its init would look unused and be dropped just
  // before the fragment is published.
  if (segment_) pending = segment_->init_version;
  auto r = state_.with([&](RelayState& s) {
    // After a retune the state belongs to another stream. The write is skipped without an error,
    // and the connection ends through its stop token.
    if (s.generation != generation_) return;
    s.timescale = info.timescale;
    info.version = set_init(s, shared);
    drop_unused_inits(s, pending);
  });
  if (!r) return err(r.error());
  // A client that played an earlier init keeps its decoder's configuration across the change
  // of init unless the samples bring the new one themselves.
  if (info.version > 0 && sets && !sets->nal_units.empty()) info.inband = std::move(sets);
  info_ = std::move(info);
  return {};
}

Status Segmenter::on_mdat(const fmp4::Mp4Box& box) {
  // Without a moof, or before the connection's init, nothing says how to play the bytes.
  if (!moof_ || !info_) return {};
  const InitInfo& info = *info_;
  // The moof's bytes open the segment and the mdat is appended to them. A timescale of at least 1
  // keeps the divisions below defined.
  Pending seg{std::move(*moof_), {}, info.version, std::max<std::uint32_t>(info.timescale, 1), false};
  moof_.reset();
  seg.bytes.insert(seg.bytes.end(), box.data.begin(), box.data.end());
  std::optional<std::uint32_t> track;
  if (info.timing) track = info.timing->id;
  seg.timing = fmp4::fragment_timing(seg.bytes, track, info.timing ? info.timing->default_duration : 0);
  // The timing track is the video track whenever there are parameter sets to repeat.
  if (info.inband && track)
    if (auto with = fmp4::with_parameter_sets(seg.bytes, *track, *info.inband)) seg.bytes = std::move(*with);

  if (segment_) {
    // These references point into segment_, so it must not be replaced until the end of the
    // method.
    const Pending& before = *segment_;
    const auto& was = before.timing;
    const auto& now = seg.timing;
    if (before.init_version == seg.init_version && was.decode_time && was.duration && now.decode_time) {
      // Within half a second of where the fragment before ended (rounding, a dropped frame)
      // the decode times follow on; anything further is a jump of the camera's clock.
      std::uint64_t end = *was.decode_time + *was.duration;
      // The values are unsigned, so the smaller is subtracted from the larger; a plain difference
      // would wrap when the clock steps back.
      std::uint64_t off = *now.decode_time > end ? *now.decode_time - end : end - *now.decode_time;
      // At 90000 ticks a second, a fragment expected at 270000 may start as late as 315000; one at
      // 315001 counts as a jump.
      seg.jumped = off > seg.timescale / 2;
    }
    double ticks = before.timescale;
    // The fragment's own sample durations come first, then the distance to the next decode time,
    // which has meaning only under the same init and when time moves forward. Three seconds stands
    // in when neither is known.
    double duration = 3.0;
    if (was.duration)
      duration = static_cast<double>(*was.duration) / ticks;
    else if (before.init_version == seg.init_version && was.decode_time && now.decode_time &&
             *was.decode_time < *now.decode_time)
      duration = static_cast<double>(*now.decode_time - *was.decode_time) / ticks;
    // publish assigns the real sequence number. A connection's first segment is marked as a break
    // because it need not continue what the previous connection left in the window.
    Segment out{std::make_shared<const fmp4::Bytes>(std::move(segment_->bytes)), 0, duration, before.init_version,
                before.jumped || !published_};
    auto r = state_.with([&](RelayState& s) {
      if (s.generation != generation_) return;
      publish(s, std::move(out));
      // The fragment just built is still outside the window, so its version is passed to keep its
      // init alive.
      drop_unused_inits(s, seg.init_version);
    });
    if (!r) return err(r.error());
    published_ = true;
  }
  segment_ = std::move(seg);
  return {};
}

// ---- one connection ----------------------------------------------------------------------

namespace {

// What the libcurl callbacks share with read_stream for one transfer. A callback leaves its reason
// in `error` before it refuses data, and read_stream returns that text ahead of libcurl's own.
struct Connection {
  CURL* easy = nullptr;
  fmp4::BoxReader reader;
  Segmenter segmenter;
  bool opened = false;  // a 2xx response head arrived
  Clock::time_point last_data;
  std::optional<std::string> error;

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  // At the end of a response head, or at body bytes without one: false when the answer is
  // not a stream. Redirects that libcurl follows and interim answers pass by.
  bool check_head(bool at_body) {
    long code = status();
    if (code >= 200 && code <= 299) {
      opened = true;
      // The wait for data starts at the head, so a server that answers and then sends nothing also
      // runs into the chunk time-out.
      last_data = Clock::now();
      return true;
    }
    // A 302 or 100 is let through here because another head may follow. Once body bytes arrive
    // under such a code, it is an error.
    if (!at_body && (code < 200 || (code >= 300 && code <= 399))) return true;
    error = fmt::format("сервер ответил {}", code);
    return false;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& c = *static_cast<Connection*>(user);
  std::string_view line(data, size * n);
  // The blank line ends a response head, and by then the status code is known. Returning a count
  // other than the one received makes libcurl abort the transfer.
  if ((line == "\r\n" || line == "\n") && !c.check_head(false)) return 0;
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& c = *static_cast<Connection*>(user);
  // Nothing may throw through libcurl's C frames.
  try {
    if (!c.opened && !c.check_head(true)) return 0;
    c.last_data = Clock::now();
    auto boxes = c.reader.push(fmp4::ByteView(reinterpret_cast<const std::uint8_t*>(data), size * n));
    // Boxes completed before a fault in the same chunk are still handled; the fault is looked at
    // afterwards.
    for (auto& box : boxes) {
      if (auto s = c.segmenter.handle(std::move(box)); !s) {
        c.error = s.error();
        return 0;
      }
    }
    if (c.reader.fault()) {
      c.error = "поток не разобрать: " + *c.reader.fault();
      return 0;
    }
  } catch (const std::exception& e) {
    c.error = fmt::format("обрыв потока: {}", e.what());
    return 0;
  }
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

std::string client_failure(CURLcode code) {
  return api::report("HTTP-клиент не собрался", api::TransportError{code, curl_easy_strerror(code)}).display();
}

// A handle with the settings of every server request (api::build_client) but without the
// total time-out, driven here through a multi handle so an abort wakes it at once.
Result<Easy> stream_client() {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  // curl_global_init runs once per process here, and its result is kept, so later calls report the
  // same failure.
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return err(client_failure(init));
  Easy h(curl_easy_init());
  if (!h) return err(client_failure(CURLE_FAILED_INIT));
  CURL* c = h.get();
  // libcurl must not use signals for time-outs in a program with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1 keeps header names in title case.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(api::client_limits().connect.count()));
  // Zero means no limit: a live stream has no natural end. read_stream watches for stalls with its
  // own deadlines instead.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  return h;
}

int wait_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // With 250 ms left it waits 250, with 15000 left 1000. The lower bound of 1 keeps a remainder
  // rounded down to 0 from turning the loop into a busy one.
  return static_cast<int>(std::clamp<long long>(left, 1, 1000));
}

}  // namespace

std::string read_stream(std::stop_token st, Guarded<RelayState>& state, std::uint64_t generation,
                        const config::ServerConfig& server, std::uint32_t camera,
                        const std::string& stream, const Timings& timings) {
  auto client = stream_client();
  if (!client) return client.error();
  CURL* easy = client->get();
  Connection c{easy, fmp4::BoxReader{}, Segmenter(state, generation), false, {}, std::nullopt};

  std::string url = fmt::format("{}/cameras/{}/streaming/{}.mp4", api::origin(server), camera, stream);
  // Starts empty so that the end of read_stream can tell whether libcurl wrote a detailed message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  api::apply_trust(easy, url);
  curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(easy, CURLOPT_USERNAME, server.login.c_str());
  curl_easy_setopt(easy, CURLOPT_PASSWORD, server.password.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &c);

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return client_failure(CURLE_FAILED_INIT);
  curl_multi_add_handle(multi.get(), easy);
  // Locals are destroyed in reverse order: first the stop callback, so it cannot wake a freed
  // multi handle, then this detach, then the multi handle and at last the easy one.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), easy};
  // An abort wakes the poll below at once.
  std::stop_callback wake(st, [m = multi.get()] { curl_multi_wakeup(m); });

  auto started = Clock::now();
  auto secs = [](milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  std::optional<CURLcode> done;
  while (!done) {
    // An empty text tells the caller that the end was asked for and is not a failure.
    if (st.stop_requested()) return {};
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
      if (msg->msg == CURLMSG_DONE) done = msg->data.result;
    if (done) break;
    if (c.error) return *c.error;
    Clock::time_point deadline;
    if (!c.opened) {
      // Counted from the start and not renewed, so connecting and following redirects share this
      // one allowance.
      deadline = started + timings.head;
      if (Clock::now() >= deadline) return fmt::format("нет ответа сервера {}с", secs(timings.head));
    } else {
      // Moves forward with each body chunk, so a long stream goes on as long as data keeps
      // arriving.
      deadline = c.last_data + timings.chunk;
      if (Clock::now() >= deadline) return fmt::format("нет данных {}с, соединение зависло", secs(timings.chunk));
    }
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms(deadline), nullptr);
  }
  // Checked again because a stop may arrive while the transfer is finishing; it takes precedence
  // over whatever error came with it.
  if (st.stop_requested()) return {};
  if (c.error) return *c.error;
  if (*done != CURLE_OK) {
    std::string what = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(*done));
    return c.opened ? fmt::format("обрыв потока: {}", what) : fmt::format("не удалось открыть поток: {}", what);
  }
  // The transfer ended without fault but no 2xx head came, as with a 3xx answer that gives no
  // place to go.
  if (!c.opened) return fmt::format("сервер ответил {}", c.status());
  return "поток закончился";
}

// ---- the relay ---------------------------------------------------------------------------

namespace {

// The arguments are copies and the state is shared, so the loop can outlive the tune, and even the
// Relay, that started it.
void fetch_loop(std::stop_token st, SharedState state, std::uint64_t generation, config::ServerConfig server,
                std::uint32_t camera, std::string stream, Timings timings) {
  while (!st.stop_requested()) {
    std::string why = read_stream(st, *state, generation, server, camera, stream, timings);
    if (st.stop_requested()) return;
    log::write("info", fmt::format("ретранслятор: чтение прервано ({}), переподключаюсь", why));
    auto r = state->with([&](RelayState& s) {
      // The reason is kept only while there is nothing to play, for start_relay to report. An
      // interruption after the first segment leaves the window playable and goes to the log alone.
      if (s.generation == generation && s.segments.empty()) s.error = why;
    });
    // If the state cannot be entered, further connections could deliver nothing, so the loop ends.
    if (!r) {
      log::write("error", r.error());
      return;
    }
    if (!runtime::sleep_for(st, timings.pause)) return;
  }
}

}  // namespace

Result<std::shared_ptr<Relay>> Relay::start(Timings timings) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Relay> relay(new Relay());
  relay->timings_ = timings;
  relay->state_ = std::make_shared<Guarded<RelayState>>(kPoisoned);
  auto server = HttpServer::start(relay->state_);
  if (!server) return err(server.error());
  relay->port_ = (*server)->port();
  relay->server_ = std::move(*server);
  return relay;
}

std::string Relay::url(std::string_view route) const { return server_->url(route); }

Relay::~Relay() {
  // Unlike abort_task, this waits for the task to finish before the server is taken down.
  if (task_) {
    task_->abort();
    task_->join();
  }
  server_.reset();
}

void Relay::abort_task() {
  // The move below leaves task_ null, so a repeated call does nothing.
  if (!task_) return;
  task_->abort();
  // The aborted task ends at its next wait; let a worker join it rather than the caller.
  std::shared_ptr<runtime::Task> old(std::move(task_));
  // The lambda's copy of the pointer keeps the task object alive until the join returns.
  runtime::spawn([old] { old->join(); });
}

Status Relay::tune(const config::ServerConfig& server, std::uint32_t camera, const std::string& stream) {
  Key key{api::origin(server), camera, stream};
  if (current_ == key) return {};
  abort_task();
  // Cleared before the steps that can fail. Otherwise a failed retune would leave the old key, and
  // asking for that stream again would return early with no task running.
  current_.reset();
  std::uint64_t generation = 0;
  auto emptied = state_->with([&](RelayState& s) {
    s.empty();
    // Read under the same lock that emptied the state, so the new task gets exactly the number of
    // this emptying.
    generation = s.generation;
  });
  if (!emptied) return err(emptied.error());
  task_ = std::make_unique<runtime::Task>(
      [state = state_, generation, server, camera, stream, t = timings_](std::stop_token st) {
        fetch_loop(st, state, generation, server, camera, stream, t);
      });
  current_ = std::move(key);
  return {};
}

Status Relay::stop() {
  abort_task();
  current_.reset();
  // The new generation also shuts out late writes of the task that was just told to stop.
  auto emptied = state_->with([](RelayState& s) { s.empty(); });
  if (!emptied) return err(emptied.error());
  return {};
}

Result<std::string> start_relay(AppState& app, const config::ServerConfig& server, std::uint32_t camera,
                                const std::string& stream, milliseconds wait) {
  // Held through the whole wait, so a second start waits its turn and cannot retune the relay
  // under the first.
  std::lock_guard slot_lock(app.relay_slot.lock);
  auto& slot = app.relay_slot.value;
  if (!slot) {
    auto created = Relay::start();
    if (!created) return err(created.error());
    slot = std::move(*created);
  }
  if (auto tuned = slot->tune(server, camera, stream); !tuned) return err(tuned.error());

  // Copied out under the state's lock, so both answers come from the same moment.
  struct Look {
    bool ready = false;
    std::optional<std::string> error;
  };
  auto limit = Clock::now() + wait;
  for (;;) {
    auto look = slot->state().with([](RelayState& s) { return Look{s.playlist().has_value(), s.error}; });
    if (!look) return err(look.error());
    // Readiness is tested before the error: a reason left by an earlier failed attempt does not
    // matter once a playlist exists.
    if (look->ready) return slot->url("/live.m3u8");
    if (look->error) return err(*look->error);
    // Tested after the look, so even a wait of zero checks the state once.
    if (Clock::now() > limit) return err("поток не поднялся за отведённое время");
    runtime::sleep_for({}, milliseconds(200));
  }
}

}  // namespace tk::relay
