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
  if (!init || segments.empty()) return std::nullopt;
  double longest = 0;
  for (const auto& s : segments) longest = std::max(longest, s.duration);
  auto target = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(longest)));
  std::string out = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:{}\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n",
      target, segments.front().seq);
  for (const auto& s : segments) out += fmt::format("#EXTINF:{:.3f},\nseg/{}.m4s\n", s.duration, s.seq);
  return out;
}

void RelayState::empty() {
  auto next = generation + 1;
  *this = RelayState{};
  generation = next;
}

void publish(RelayState& state, SharedBytes bytes, double duration) {
  state.segments.push_back(Segment{std::move(bytes), state.next_seq++, duration});
  while (state.segments.size() > kWindow) state.segments.pop_front();
}

std::optional<std::uint64_t> parse_segment_name(std::string_view name) {
  auto digits = name.substr(0, name.find('.'));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// ---- segmenting --------------------------------------------------------------------------

namespace {

std::uint32_t be32(const fmp4::Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

std::uint32_t init_timescale(const fmp4::Bytes& init) {
  auto p = fmp4::find_tag(init, "mdhd");
  if (!p || *p + 4 >= init.size()) return 90000;
  std::size_t at = init[*p + 4] == 1 ? *p + 24 : *p + 16;
  if (at + 4 > init.size()) return 90000;
  return be32(init, at);
}

std::optional<std::uint64_t> decode_time(const fmp4::Bytes& moof) {
  auto p = fmp4::find_tag(moof, "tfdt");
  if (!p || *p + 4 >= moof.size()) return std::nullopt;
  if (moof[*p + 4] == 1) {
    if (*p + 16 > moof.size()) return std::nullopt;
    return (std::uint64_t{be32(moof, *p + 8)} << 32) | be32(moof, *p + 12);
  }
  if (*p + 12 > moof.size()) return std::nullopt;
  return be32(moof, *p + 8);
}

}  // namespace

Status Segmenter::handle(fmp4::Mp4Box box) {
  switch (box.kind) {
    case fmp4::Mp4BoxKind::Init: {
      // Browsers play "hvc1" (parameter sets in the init), not "hev1".
      if (auto p = fmp4::find_tag(box.data, "hev1")) std::memcpy(box.data.data() + *p, "hvc1", 4);
      if (init_.size() + box.data.size() > init_limit_)
        return err(fmt::format("поток не разобрать: заголовок потока больше {} байт", init_limit_));
      init_.insert(init_.end(), box.data.begin(), box.data.end());
      if (box.type() != "moov") return {};
      auto timescale = init_timescale(init_);
      auto shared = std::make_shared<const fmp4::Bytes>(init_);
      auto r = state_.with([&](RelayState& s) {
        if (s.generation != generation_) return;
        s.timescale = timescale;
        s.init = shared;
      });
      if (!r) return err(r.error());
      return {};
    }
    case fmp4::Mp4BoxKind::Moof: {
      auto t = decode_time(box.data);
      moof_ = Pending{std::move(box.data), t};
      return {};
    }
    case fmp4::Mp4BoxKind::Mdat: {
      if (!moof_) return {};
      Pending seg{std::move(moof_->bytes), moof_->decode_time.value_or(0)};
      moof_.reset();
      seg.bytes.insert(seg.bytes.end(), box.data.begin(), box.data.end());
      if (segment_) {
        std::uint64_t now = *seg.decode_time, before = *segment_->decode_time;
        auto bytes = std::make_shared<const fmp4::Bytes>(std::move(segment_->bytes));
        auto r = state_.with([&](RelayState& s) {
          if (s.generation != generation_) return;
          double d = std::max<std::uint32_t>(s.timescale, 1);
          double duration = before < now ? static_cast<double>(now - before) / d : 3.0;
          publish(s, bytes, duration);
        });
        if (!r) return err(r.error());
      }
      segment_ = std::move(seg);
      return {};
    }
    case fmp4::Mp4BoxKind::Other:
      return {};
  }
  return {};
}

// ---- one connection ----------------------------------------------------------------------

namespace {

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
      last_data = Clock::now();
      return true;
    }
    if (!at_body && (code < 200 || (code >= 300 && code <= 399))) return true;
    error = fmt::format("сервер ответил {}", code);
    return false;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& c = *static_cast<Connection*>(user);
  std::string_view line(data, size * n);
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
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return err(client_failure(init));
  Easy h(curl_easy_init());
  if (!h) return err(client_failure(CURLE_FAILED_INIT));
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1 keeps header names in title case.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(api::client_limits().connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  return h;
}

int wait_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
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
      deadline = started + timings.head;
      if (Clock::now() >= deadline) return fmt::format("нет ответа сервера {}с", secs(timings.head));
    } else {
      deadline = c.last_data + timings.chunk;
      if (Clock::now() >= deadline) return fmt::format("нет данных {}с, соединение зависло", secs(timings.chunk));
    }
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms(deadline), nullptr);
  }
  if (st.stop_requested()) return {};
  if (c.error) return *c.error;
  if (*done != CURLE_OK) {
    std::string what = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(*done));
    return c.opened ? fmt::format("обрыв потока: {}", what) : fmt::format("не удалось открыть поток: {}", what);
  }
  if (!c.opened) return fmt::format("сервер ответил {}", c.status());
  return "поток закончился";
}

// ---- the relay ---------------------------------------------------------------------------

namespace {

void fetch_loop(std::stop_token st, SharedState state, std::uint64_t generation, config::ServerConfig server,
                std::uint32_t camera, std::string stream, Timings timings) {
  while (!st.stop_requested()) {
    std::string why = read_stream(st, *state, generation, server, camera, stream, timings);
    if (st.stop_requested()) return;
    log::write("info", fmt::format("ретранслятор: чтение прервано ({}), переподключаюсь", why));
    auto r = state->with([&](RelayState& s) {
      if (s.generation == generation && s.segments.empty()) s.error = why;
    });
    if (!r) {
      log::write("error", r.error());
      return;
    }
    if (!runtime::sleep_for(st, timings.pause)) return;
  }
}

}  // namespace

Result<std::shared_ptr<Relay>> Relay::start(Timings timings) {
  std::shared_ptr<Relay> relay(new Relay());
  relay->timings_ = timings;
  relay->state_ = std::make_shared<Guarded<RelayState>>(kPoisoned);
  auto server = HttpServer::start(relay->state_);
  if (!server) return err(server.error());
  relay->port_ = (*server)->port();
  relay->server_ = std::move(*server);
  return relay;
}

Relay::~Relay() {
  if (task_) {
    task_->abort();
    task_->join();
  }
  server_.reset();
}

void Relay::abort_task() {
  if (!task_) return;
  task_->abort();
  // The aborted task ends at its next wait; let a worker join it rather than the caller.
  std::shared_ptr<runtime::Task> old(std::move(task_));
  runtime::spawn([old] { old->join(); });
}

Status Relay::tune(const config::ServerConfig& server, std::uint32_t camera, const std::string& stream) {
  Key key{api::origin(server), camera, stream};
  if (current_ == key) return {};
  abort_task();
  current_.reset();
  std::uint64_t generation = 0;
  auto emptied = state_->with([&](RelayState& s) {
    s.empty();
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
  auto emptied = state_->with([](RelayState& s) { s.empty(); });
  if (!emptied) return err(emptied.error());
  return {};
}

Result<std::string> start_relay(AppState& app, const config::ServerConfig& server, std::uint32_t camera,
                                const std::string& stream, milliseconds wait) {
  std::lock_guard slot_lock(app.relay_slot.lock);
  auto& slot = app.relay_slot.value;
  if (!slot) {
    auto created = Relay::start();
    if (!created) return err(created.error());
    slot = std::move(*created);
  }
  if (auto tuned = slot->tune(server, camera, stream); !tuned) return err(tuned.error());

  struct Look {
    bool ready = false;
    std::optional<std::string> error;
  };
  auto limit = Clock::now() + wait;
  for (;;) {
    auto look = slot->state().with([](RelayState& s) { return Look{s.playlist().has_value(), s.error}; });
    if (!look) return err(look.error());
    if (look->ready) return fmt::format("http://127.0.0.1:{}/live.m3u8", slot->port());
    if (look->error) return err(*look->error);
    if (Clock::now() > limit) return err("поток не поднялся за отведённое время");
    runtime::sleep_for({}, milliseconds(200));
  }
}

}  // namespace tk::relay
