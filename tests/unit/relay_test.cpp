#include "relay/relay.hpp"

#include <curl/curl.h>
#include <mpv/client.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "log/log.hpp"
#include "loopback_http.hpp"
#include "net/http_server.hpp"
#include "stream_source.hpp"

using namespace tk;
using namespace tk::relay;
using namespace mp4test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---- helpers -----------------------------------------------------------------------------

SharedBytes shared(std::size_t n) { return std::make_shared<const fmp4::Bytes>(n, 0); }

struct Http {
  long status = 0;
  std::string body;
  std::string content_type;
  std::optional<std::string> cache_control;
};

std::size_t collect(char* p, std::size_t s, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// The run's secret: the first segment of every route's path.
std::string secret() { return net::local_secret().value(); }

// One request for exactly this target.
Http fetch(std::uint16_t port, const std::string& target, const std::string& host = "") {
  Http r;
  std::string headers;
  CURL* c = curl_easy_init();
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, target);
  curl_slist* extra = host.empty() ? nullptr : curl_slist_append(nullptr, ("Host: " + host).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, extra);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  curl_slist_free_all(extra);
  std::istringstream lines(headers);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "content-type") r.content_type = line.substr(colon + 2);
    if (name == "cache-control") r.cache_control = line.substr(colon + 2);
  }
  return r;
}

// One request for a route, as a page that was handed the relay's URL asks for it.
Http get(std::uint16_t port, const std::string& route, const std::string& host = "") {
  return fetch(port, "/" + secret() + route, host);
}

std::vector<std::string> boxes_of(const std::string& body) {
  fmp4::BoxReader r;
  std::vector<std::string> types;
  for (const auto& b : r.push(fmp4::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())))
    types.push_back(b.type());
  if (r.buffered() != 0) types.push_back("(rest)");
  return types;
}

struct Listed {
  std::uint64_t media_sequence = 0;
  std::uint64_t discontinuity_sequence = 0;
  std::vector<std::uint64_t> seqs;
  std::vector<std::string> durations;
  std::vector<std::string> maps;             // the init each segment decodes with
  std::vector<std::uint64_t> discontinuities;  // the segments marked as not following on
  unsigned target = 0;
};

// The distinct non-empty lines a command prints (errors included), and a mark when it fails.
std::set<std::string> run_lines(const std::string& cmd) {
  std::set<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) out.insert(line);
  }
  if (pclose(p) != 0) out.insert("(failed)");
  return out;
}

// What ffprobe reports of an HLS URL, one line per distinct stream (programs list theirs again).
std::set<std::string> probe(const std::string& url, const std::string& entries) {
  return run_lines(fmt::format("ffprobe -v error -show_entries stream={} -of csv=p=0 {} 2>&1", entries, url));
}

// Plays a URL in libmpv without output; the frames it showed, or an error text.
std::string mpv_plays(const std::string& url, std::int64_t frames_wanted) {
  mpv_handle* h = mpv_create();
  if (!h) return "mpv_create failed";
  for (auto [k, v] : {std::pair{"vo", "null"}, {"ao", "null"}, {"hwdec", "no"}, {"terminal", "no"}})
    mpv_set_option_string(h, k, v);
  std::string result = "no frames";
  if (mpv_initialize(h) == 0) {
    const char* cmd[] = {"loadfile", url.c_str(), nullptr};
    mpv_command(h, cmd);
    auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      mpv_event* e = mpv_wait_event(h, 0.05);
      if (e->event_id == MPV_EVENT_END_FILE) {
        result = "playback ended";
        break;
      }
      std::int64_t shown = 0;
      if (mpv_get_property(h, "estimated-frame-number", MPV_FORMAT_INT64, &shown) == 0 && shown >= frames_wanted) {
        result = "";
        break;
      }
    }
  }
  mpv_terminate_destroy(h);
  return result;
}

// Reads a playlist and checks its shape line by line.
Listed parse_playlist(const std::string& text) {
  Listed l;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_GE(lines.size(), 7u);
  if (lines.size() < 5) return l;
  EXPECT_EQ(lines[0], "#EXTM3U");
  EXPECT_EQ(lines[1], "#EXT-X-VERSION:7");
  std::smatch m;
  static const std::regex target(R"(#EXT-X-TARGETDURATION:(\d+))"), seq(R"(#EXT-X-MEDIA-SEQUENCE:(\d+))"),
      dseq(R"(#EXT-X-DISCONTINUITY-SEQUENCE:([1-9]\d*))"), map(R"re(#EXT-X-MAP:URI="(init-\d+\.mp4)")re"),
      inf(R"(#EXTINF:(\d+\.\d{3}),)"), uri(R"(seg/(\d+)\.m4s)");
  EXPECT_TRUE(std::regex_match(lines[2], m, target)) << lines[2];
  if (!m.empty()) l.target = static_cast<unsigned>(std::stoul(m[1]));
  EXPECT_TRUE(std::regex_match(lines[3], m, seq)) << lines[3];
  if (!m.empty()) l.media_sequence = std::stoull(m[1]);
  std::size_t i = 4;
  if (std::regex_match(lines[i], m, dseq)) {
    l.discontinuity_sequence = std::stoull(m[1]);
    ++i;
  }
  std::string current_map;
  bool discontinuity = false;
  for (; i < lines.size(); ++i) {
    if (lines[i] == "#EXT-X-DISCONTINUITY") {
      EXPECT_FALSE(discontinuity) << "twice in a row";
      discontinuity = true;
    } else if (std::regex_match(lines[i], m, map)) {
      EXPECT_NE(m[1], current_map) << "a map that changes nothing";
      current_map = m[1];
    } else if (std::regex_match(lines[i], m, inf) && i + 1 < lines.size()) {
      EXPECT_FALSE(current_map.empty()) << "a segment before any map";
      l.durations.push_back(m[1]);
      if (std::regex_match(lines[++i], m, uri)) l.seqs.push_back(std::stoull(m[1]));
      else ADD_FAILURE() << lines[i];
      l.maps.push_back(current_map);
      if (discontinuity) l.discontinuities.push_back(l.seqs.empty() ? 0 : l.seqs.back());
      discontinuity = false;
    } else {
      ADD_FAILURE() << lines[i];
    }
  }
  EXPECT_FALSE(discontinuity) << "a discontinuity after the last segment";
  if (!l.seqs.empty()) {
    EXPECT_EQ(l.seqs.front(), l.media_sequence);
  }
  for (std::size_t k = 1; k < l.seqs.size(); ++k) EXPECT_EQ(l.seqs[k], l.seqs[k - 1] + 1);
  return l;
}

// Fast waits, so failures and reconnects show within a test's patience.
constexpr Timings kQuick{1000ms, 1000ms, 200ms};

std::shared_ptr<Relay> seed(AppState& app, Timings t = kQuick) {
  auto r = Relay::start(t);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  app.relay_slot.value = *r;
  return *r;
}

Listed wait_for_segments(std::uint16_t port, std::size_t n, std::uint64_t min_first = 0) {
  Listed l;
  bool ok = eventually([&] {
    auto r = get(port, "/live.m3u8");
    if (r.status != 200) return false;
    l = parse_playlist(r.body);
    return l.seqs.size() >= n && l.media_sequence >= min_first;
  });
  EXPECT_TRUE(ok) << "playlist never reached " << n << " segments";
  return l;
}

fmp4::Bytes ffmpeg_head(std::size_t fragments) {
  // ftyp, moov and the given number of moof+mdat pairs of a fixture stream.
  fmp4::BoxReader r;
  auto boxes = r.push(ffmpeg_file(kH264));
  fmp4::Bytes out;
  std::size_t moofs = 0;
  for (const auto& b : boxes) {
    if (b.kind == fmp4::Mp4BoxKind::Moof && moofs++ == fragments) break;
    put(out, b.data);
  }
  return out;
}

}  // namespace

// ---- state, playlist and names -----------------------------------------------------------

TEST(RelayState, PlaylistText) {
  RelayState s;
  EXPECT_FALSE(s.playlist());
  publish(s, {.data = shared(1), .duration = 2.0});
  EXPECT_FALSE(s.playlist()) << "no init yet";
  s.init = shared(1);
  publish(s, {.data = shared(1), .duration = 2.002});
  EXPECT_EQ(*s.playlist(),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-MAP:URI=\"init-0.mp4\"\n#EXTINF:2.000,\nseg/0.m4s\n#EXTINF:2.002,\nseg/1.m4s\n");

  RelayState half;
  half.init = shared(1);
  publish(half, {.data = shared(1), .duration = 0.5});
  EXPECT_NE(half.playlist()->find("#EXT-X-TARGETDURATION:1\n"), std::string::npos);
  EXPECT_NE(half.playlist()->find("#EXTINF:0.500,\n"), std::string::npos);
}

TEST(RelayState, WindowOfSix) {
  RelayState s;
  s.init = shared(1);
  for (int i = 0; i < 7; ++i) publish(s, {.data = shared(1), .duration = 1.0});
  ASSERT_EQ(s.segments.size(), 6u);
  auto l = parse_playlist(*s.playlist());
  EXPECT_EQ(l.media_sequence, 1u);
  EXPECT_EQ(l.seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  auto gen = s.generation;
  s.empty();
  EXPECT_TRUE(s.segments.empty());
  EXPECT_FALSE(s.init);
  EXPECT_EQ(s.next_seq, 0u);
  EXPECT_EQ(s.generation, gen + 1);
}

TEST(RelayState, InitVersionsAndDiscontinuities) {
  RelayState s;
  auto a = shared(1), b = std::make_shared<const fmp4::Bytes>(2, 7);
  EXPECT_EQ(set_init(s, a), 0u);
  EXPECT_EQ(set_init(s, std::make_shared<const fmp4::Bytes>(*a)), 0u) << "the same bytes again";
  publish(s, {.data = shared(1), .duration = 1.0, .discontinuity = true});
  publish(s, {.data = shared(1), .duration = 1.0});
  EXPECT_EQ(set_init(s, b), 1u);
  EXPECT_EQ(s.init, b);
  EXPECT_EQ(s.init_of(0), a);
  EXPECT_EQ(s.init_of(1), b);
  EXPECT_FALSE(s.init_of(2));
  publish(s, {.data = shared(1), .duration = 0.5, .init_version = 1});
  publish(s, {.data = shared(1), .duration = 0.5, .init_version = 1, .discontinuity = true});
  EXPECT_EQ(*s.playlist(),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-MAP:URI=\"init-0.mp4\"\n#EXTINF:1.000,\nseg/0.m4s\n#EXTINF:1.000,\nseg/1.m4s\n"
            "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init-1.mp4\"\n#EXTINF:0.500,\nseg/2.m4s\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:0.500,\nseg/3.m4s\n")
      << "the first segment follows nothing; a new init is a discontinuity";

  // While a segment needs the old init it stays; the discontinuities that leave the window
  // are counted so the rest keep their numbers.
  drop_unused_inits(s, std::nullopt);
  EXPECT_EQ(s.init_of(0), a);
  for (int i = 0; i < 3; ++i) publish(s, {.data = shared(1), .duration = 0.5, .init_version = 1});
  EXPECT_EQ(s.segments.front().seq, 1u);
  publish(s, {.data = shared(1), .duration = 0.5, .init_version = 1});
  EXPECT_EQ(s.discontinuity_sequence, 0u);
  publish(s, {.data = shared(1), .duration = 0.5, .init_version = 1});
  EXPECT_EQ(s.discontinuity_sequence, 1u) << "segment 2 left with its mark";
  EXPECT_EQ(s.init_of(0), a) << "kept until asked to drop";
  drop_unused_inits(s, 0);
  EXPECT_EQ(s.init_of(0), a) << "a pending segment still needs it";
  drop_unused_inits(s, std::nullopt);
  EXPECT_FALSE(s.init_of(0));
  EXPECT_EQ(s.init_of(1), b);
  auto l = parse_playlist(*s.playlist());
  EXPECT_EQ(l.discontinuity_sequence, 1u);
  EXPECT_EQ(l.discontinuities, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(l.maps, std::vector<std::string>(6, "init-1.mp4"));
  EXPECT_NE(s.playlist()->find("#EXT-X-MEDIA-SEQUENCE:3\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos);
}

TEST(RelayState, SegmentNames) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> seq;
  };
  for (const auto& c : std::vector<Case>{{"7.m4s", 7},
                                         {"7", 7},
                                         {"+7.m4s", 7},
                                         {"18446744073709551615.m4s", 18446744073709551615ull},
                                         {"0.x.y", 0},
                                         {"abc.m4s", std::nullopt},
                                         {".m4s", std::nullopt},
                                         {"-1.m4s", std::nullopt},
                                         {"+.m4s", std::nullopt},
                                         {"++1.m4s", std::nullopt},
                                         {"1a.m4s", std::nullopt},
                                         {" 1.m4s", std::nullopt},
                                         {"18446744073709551616.m4s", std::nullopt}}) {
    EXPECT_EQ(parse_segment_name(c.name), c.seq) << c.name;
  }
}

// ---- segmenting --------------------------------------------------------------------------

namespace {

Bytes mdhd(std::uint8_t version, std::uint32_t timescale) {
  Bytes f = filler(version == 1 ? 16 : 8, 0);
  put32(f, timescale);
  put(f, filler(version == 1 ? 12 : 8, 0));
  return box("mdhd", full(version, 0, f));
}
Bytes moov(const Bytes& mdhd_box, std::string_view tag = "avc1") {
  return box("moov", box("trak", box("mdia", cat({mdhd_box, box("minf", box("stbl", box("stsd", box(tag, filler(12)))))}))));
}
Bytes moof_at(std::optional<std::uint64_t> t, std::uint8_t version = 1) {
  Bytes tfdt;
  if (t) {
    Bytes f;
    if (version == 1) put64(f, *t);
    else put32(f, static_cast<std::uint32_t>(*t));
    tfdt = box("tfdt", full(version, 0, f));
  }
  return box("moof", box("traf", cat({box("tfhd", full(0, 0x020000, words({1}))), tfdt})));
}
Bytes mdat(std::size_t n = 16) { return box("mdat", filler(n)); }

Status feed(Segmenter& seg, const Bytes& stream) {
  fmp4::BoxReader r;
  for (auto& b : r.push(stream))
    if (auto s = seg.handle(std::move(b)); !s) return s;
  return {};
}

std::vector<std::string> durations(const RelayState& s) {
  std::vector<std::string> out;
  for (const auto& g : s.segments) out.push_back(fmt::format("{:.3f}", g.duration));
  return out;
}

}  // namespace

TEST(Segmenter, TimescaleAndDurations) {
  struct Case {
    const char* name;
    Bytes stream;
    std::uint32_t timescale;
    std::vector<std::string> durations;
  };
  Bytes ftyp = box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0});
  std::vector<Case> cases = {
      {"90000, then equal decode times",
       cat({ftyp, moov(mdhd(0, 90000)), moof_at(0), mdat(), moof_at(180000), mdat(), moof_at(180000), mdat()}), 90000,
       {"2.000", "3.000"}},
      {"mdhd version 1", cat({moov(mdhd(1, 1000)), moof_at(0), mdat(), moof_at(500), mdat()}), 1000, {"0.500"}},
      {"no mdhd gives 90000", cat({moov(box("free")), moof_at(0), mdat(), moof_at(45000), mdat()}), 90000, {"0.500"}},
      {"tfdt version 0", cat({moov(mdhd(0, 10)), moof_at(20, 0), mdat(), moof_at(45, 0), mdat()}), 10, {"2.500"}},
      {"moof without tfdt counts as 0", cat({moov(mdhd(0, 10)), moof_at(std::nullopt), mdat(), moof_at(30), mdat()}), 10,
       {"3.000"}},
      {"decode time going back", cat({moov(mdhd(0, 10)), moof_at(50), mdat(), moof_at(30), mdat()}), 10, {"3.000"}},
      {"an mdat without moof is dropped, a lone moof replaced",
       cat({moov(mdhd(0, 10)), mdat(), moof_at(0), moof_at(10), mdat(), mdat(), moof_at(30), mdat()}), 10, {"2.000"}},
      {"one fragment publishes nothing", cat({moov(mdhd(0, 10)), moof_at(0), mdat()}), 10, {}},
      {"timescale 0 divides by 1", cat({moov(mdhd(0, 0)), moof_at(0), mdat(), moof_at(2), mdat()}), 0, {"2.000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded<RelayState> state(kPoisoned);
    Segmenter seg(state, 0);
    ASSERT_TRUE(feed(seg, c.stream).ok());
    auto s = *state.get();
    EXPECT_EQ(s.timescale, c.timescale);
    EXPECT_EQ(durations(s), c.durations);
    ASSERT_TRUE(s.init);
  }
}

TEST(Segmenter, InitSegmentsAndTheirBytes) {
  Guarded<RelayState> state(kPoisoned);
  Segmenter seg(state, 0);
  Bytes ftyp = box("ftyp", Bytes{'h', 'e', 'v', '1', 0, 0, 2, 0});
  Bytes m = moov(mdhd(0, 90000), "hev1");
  ASSERT_TRUE(feed(seg, ftyp).ok());
  EXPECT_FALSE(state.get()->init) << "the init is published with the moov";
  ASSERT_TRUE(feed(seg, m).ok());
  // Only the first "hev1" of each box becomes "hvc1".
  Bytes want = cat({ftyp, m});
  std::memcpy(want.data() + 8, "hvc1", 4);
  auto at = fmp4::find_tag(m, "hev1");
  std::memcpy(want.data() + ftyp.size() + *at, "hvc1", 4);
  EXPECT_EQ(*state.get()->init, want);

  Bytes f1 = cat({moof_at(0), mdat(5)}), f2 = cat({moof_at(9000), mdat(7)});
  ASSERT_TRUE(feed(seg, cat({f1, f2})).ok());
  auto s = *state.get();
  ASSERT_EQ(s.segments.size(), 1u);
  EXPECT_EQ(*s.segments[0].data, f1);
  EXPECT_EQ(s.segments[0].seq, 0u);
}

TEST(Segmenter, OlderGenerationWritesNothing) {
  Guarded<RelayState> state(kPoisoned);
  Segmenter old(state, 0);
  (void)state.with([](RelayState& s) { s.empty(); });
  ASSERT_TRUE(feed(old, cat({moov(mdhd(0, 10)), moof_at(0), mdat(), moof_at(10), mdat()})).ok());
  auto s = *state.get();
  EXPECT_FALSE(s.init);
  EXPECT_TRUE(s.segments.empty());
  EXPECT_EQ(s.timescale, 0u);
}

TEST(Segmenter, InitBound) {
  Guarded<RelayState> state(kPoisoned);
  Segmenter seg(state, 0, 100);
  auto r = feed(seg, cat({box("ftyp", filler(40)), box("moov", filler(60))}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "поток не разобрать: заголовок потока больше 100 байт");
  // The bound holds for each init of a connection, not for all of them together.
  Segmenter again(state, 0, 100);
  Bytes init = cat({box("ftyp", filler(40)), box("moov", filler(40))});
  EXPECT_TRUE(feed(again, cat({init, init, init})).ok());
}

namespace {

struct TrackSpec {
  std::uint32_t id;
  std::string_view handler;
  std::uint32_t timescale;
  std::uint32_t trex_duration = 0;
  Bytes sps = {};  // of the video track's avcC
};

// An ftyp and a moov of these tracks, each with its trex.
Bytes init_of(const std::vector<TrackSpec>& tracks) {
  Bytes traks, trexes;
  for (const auto& t : tracks) {
    Bytes entry = box("mp4a", filler(28, 0));
    if (t.handler == "vide") {
      Bytes avcc = cat({Bytes{1, 0x42, 0, 0x1e, 0xFF, 0xE1}, Bytes{0, static_cast<std::uint8_t>(t.sps.size())}, t.sps,
                        Bytes{1, 0, 2, 0x68, 0xce}});
      entry = box("avc1", cat({filler(78, 0), box("avcC", avcc)}));
    }
    Bytes hdlr = cat({words({0, 0}), Bytes(t.handler.begin(), t.handler.end()), filler(13, 0)});
    put(traks, box("trak", cat({box("tkhd", full(0, 3, cat({filler(8, 0), words({t.id}), filler(64, 0)}))),
                                box("mdia", cat({mdhd(0, t.timescale), box("hdlr", hdlr),
                                                 box("minf", box("stbl", box("stsd", cat({words({0, 1}), entry}))))}))})));
    put(trexes, box("trex", full(0, 0, words({t.id, 1, t.trex_duration, 0, 0}))));
  }
  return cat({box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0}), box("moov", cat({traks, box("mvex", trexes)}))});
}

struct TrafOf {
  std::uint32_t track;
  std::uint64_t at;                     // its decode time
  std::vector<std::uint32_t> durations;  // one per sample
  bool with_durations = true;            // in the trun's records, else left to the defaults
  std::uint8_t tfdt_version = 1;
};

constexpr std::size_t kSampleSize = 5;

// A moof of these trafs and its mdat; every sample is one 1-byte NAL unit behind a 4-byte length.
Bytes fragment(const std::vector<TrafOf>& trafs) {
  auto build = [&](std::size_t moof_size) {
    Bytes kids = box("mfhd", full(0, 0, words({1})));
    std::size_t offset = moof_size + 8;
    for (const auto& t : trafs) {
      Bytes time;
      if (t.tfdt_version == 1) put64(time, t.at);
      else put32(time, static_cast<std::uint32_t>(t.at));
      Bytes trun = words({static_cast<std::uint32_t>(t.durations.size()), static_cast<std::uint32_t>(offset)});
      for (auto d : t.durations) {
        if (t.with_durations) put32(trun, d);
        put32(trun, kSampleSize);
      }
      put(kids, box("traf", cat({box("tfhd", full(0, 0x020000, words({t.track}))), box("tfdt", full(t.tfdt_version, 0, time)),
                                 box("trun", full(0, t.with_durations ? 0x301 : 0x201, trun))})));
      offset += t.durations.size() * kSampleSize;
    }
    return box("moof", kids);
  };
  Bytes moof = build(build(0).size());
  Bytes samples;
  for (const auto& t : trafs)
    for (std::size_t i = 0; i < t.durations.size(); ++i) put(samples, Bytes{0, 0, 0, 1, 0x65});
  return cat({moof, box("mdat", samples)});
}

// Ten frames of 40 ms at 1000 ticks a second, starting at `at`.
Bytes frames(std::uint64_t at, std::uint8_t tfdt_version = 1) {
  return fragment({{1, at, std::vector<std::uint32_t>(10, 40), true, tfdt_version}});
}

const Bytes kVideo = init_of({{1, "vide", 1000, 0, {0x67, 0x42, 0, 0x1e}}});

std::vector<std::uint64_t> discontinuities(const RelayState& s) {
  std::vector<std::uint64_t> out;
  for (const auto& g : s.segments)
    if (g.discontinuity) out.push_back(g.seq);
  return out;
}

}  // namespace

TEST(Segmenter, DurationsAreTheSamplesOwnAndJumpsAreDiscontinuities) {
  const std::uint64_t wrap = std::uint64_t{1} << 32;
  const std::vector<std::string> four(4, "0.400");
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<std::string> durations;
    std::vector<std::uint64_t> discontinuities;
  };
  std::vector<Case> cases = {
      {"follows on", cat({kVideo, frames(0), frames(400), frames(800), frames(1200), frames(1600)}), four, {}},
      {"an hour forward", cat({kVideo, frames(0), frames(400), frames(3600400), frames(3600800), frames(3601200)}), four, {2}},
      {"a minute back", cat({kVideo, frames(60000), frames(60400), frames(800), frames(1200), frames(1600)}), four, {2}},
      {"32-bit decode times wrap",
       cat({kVideo, frames(wrap - 800, 0), frames(wrap - 400, 0), frames(0, 0), frames(400, 0), frames(800, 0)}), four, {2}},
      {"restart at 0", cat({kVideo, frames(5000), frames(5400), frames(0), frames(400), frames(800)}), four, {2}},
      {"half a second late or early follows on, more does not",
       cat({kVideo, frames(0), frames(900), frames(800), frames(1701), frames(2101)}), four, {3}},
      {"trex default durations",
       cat({init_of({{1, "vide", 1000, 40, {0x67}}}), fragment({{1, 0, std::vector<std::uint32_t>(10, 0), false}}),
            fragment({{1, 400, std::vector<std::uint32_t>(5, 0), false}}), fragment({{1, 600, {0}, false}})}),
       {"0.400", "0.200"}, {}},
      {"the video track times a fragment, not the sound before it",
       cat({init_of({{1, "soun", 8000}, {2, "vide", 1000, 0, {0x67}}}),
            fragment({{1, 0, {1024, 1024}}, {2, 0, std::vector<std::uint32_t>(10, 40)}}),
            fragment({{1, 2048, {1024}}, {2, 400, std::vector<std::uint32_t>(10, 40)}}),
            fragment({{1, 3072, {1024}}, {2, 800, {40}}})}),
       {"0.400", "0.400"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded<RelayState> state(kPoisoned);
    Segmenter seg(state, 0);
    ASSERT_TRUE(feed(seg, c.stream).ok());
    auto s = *state.get();
    EXPECT_EQ(durations(s), c.durations);
    EXPECT_EQ(discontinuities(s), c.discontinuities);
    EXPECT_EQ(s.timescale, 1000u);
    auto l = parse_playlist(*s.playlist());
    EXPECT_EQ(l.target, 1u);
    EXPECT_EQ(l.discontinuities, c.discontinuities);
  }
}

TEST(Segmenter, ANewInitIsANewVersion) {
  const Bytes small = init_of({{1, "vide", 1000, 0, {0x67, 0x42, 0, 0x0d}}});
  Guarded<RelayState> state(kPoisoned);
  Segmenter seg(state, 0, std::max(kVideo.size(), small.size()));
  Bytes a0 = frames(0), a1 = frames(400);
  ASSERT_TRUE(feed(seg, cat({kVideo, a0, a1, small, frames(0), frames(400), frames(800)})).ok());
  auto s = *state.get();
  EXPECT_EQ(*s.init, small);
  EXPECT_EQ(s.init_version, 1u);
  ASSERT_TRUE(s.init_of(0));
  EXPECT_EQ(*s.init_of(0), kVideo) << "still needed by segments 0 and 1";
  ASSERT_EQ(s.segments.size(), 4u);
  std::vector<std::uint64_t> versions;
  for (const auto& g : s.segments) versions.push_back(g.init_version);
  EXPECT_EQ(versions, (std::vector<std::uint64_t>{0, 0, 1, 1}));
  EXPECT_EQ(discontinuities(s), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(durations(s), (std::vector<std::string>(4, "0.400")));
  auto l = parse_playlist(*s.playlist());
  EXPECT_EQ(l.maps, (std::vector<std::string>{"init-0.mp4", "init-0.mp4", "init-1.mp4", "init-1.mp4"}));

  // The first init's segments pass unchanged; the new one's bring its parameter sets in front
  // of their first frame, for a client whose decoder still holds the first init's.
  EXPECT_EQ(*s.segments[0].data, a0);
  EXPECT_EQ(*s.segments[1].data, a1);
  Bytes inband = {0, 0, 0, 4, 0x67, 0x42, 0, 0x0d, 0, 0, 0, 2, 0x68, 0xce};
  for (std::size_t i : {2u, 3u}) {
    fmp4::BoxReader r;
    auto boxes = r.push(*s.segments[i].data);
    ASSERT_EQ(boxes.size(), 2u);
    auto samples = fmp4::track_samples(boxes[0].data, boxes[1].data, 1);
    ASSERT_EQ(samples.size(), 10u);
    EXPECT_EQ(samples[0].length, inband.size() + kSampleSize);
    EXPECT_TRUE(std::equal(inband.begin(), inband.end(), boxes[1].data.begin() + samples[0].start));
  }

  // The same init again changes nothing: the decode times follow on.
  ASSERT_TRUE(feed(seg, cat({small, frames(1200), frames(1600)})).ok());
  s = *state.get();
  EXPECT_EQ(s.init_version, 1u);
  EXPECT_EQ(s.segments.back().seq, 5u);
  EXPECT_EQ(discontinuities(s), (std::vector<std::uint64_t>{2}));

  // A new connection with that init: the same version, and a discontinuity where it starts.
  Segmenter next(state, 0);
  ASSERT_TRUE(feed(next, cat({small, frames(0), frames(400), frames(800)})).ok());
  s = *state.get();
  EXPECT_EQ(s.init_version, 1u);
  EXPECT_EQ(s.segments.back().seq, 7u);
  EXPECT_EQ(discontinuities(s), (std::vector<std::uint64_t>{2, 6}));
  EXPECT_FALSE(s.init_of(0)) << "no segment in the window uses it";
}

// ---- the relay against a live stream -----------------------------------------------------

TEST(Relay, ServesALiveStream) {
  StreamSource src;
  AppState app(config::Config{});
  auto t0 = Clock::now();
  auto url = start_relay(app, source_server(src), 7, "sub");
  ASSERT_TRUE(url.ok()) << url.error();
  auto relay = app.relay_slot.value;
  std::uint16_t port = relay->port();
  EXPECT_EQ(*url, fmt::format("http://127.0.0.1:{}/{}/live.m3u8", port, secret()));
  EXPECT_TRUE(std::regex_match(secret(), std::regex("[0-9a-f]{32}"))) << secret();
  // The log shows the URL without the secret.
  ::testing::internal::CaptureStderr();
  log::write("info", "ретранслятор: " + *url);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("[info] ретранслятор: http://127.0.0.1:{}/…/live.m3u8\n", port));
  EXPECT_LT(Clock::now() - t0, 20s);
  auto reqs = src.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].line, "GET /cameras/7/streaming/sub.mp4 HTTP/1.1");
  EXPECT_EQ(reqs[0].authorization, "Basic YWRtaW46c2VjcmV0");

  // The window slides: six segments, the oldest no longer segment 0.
  auto listed = wait_for_segments(port, 6, 1);
  ASSERT_EQ(listed.seqs.size(), 6u);
  EXPECT_EQ(listed.target, 1u);
  for (const auto& d : listed.durations) EXPECT_EQ(d, "0.200");  // 5 frames at 25 frames/s

  auto list = get(port, "/live.m3u8");
  EXPECT_EQ(list.content_type, "application/vnd.apple.mpegurl");
  EXPECT_EQ(list.cache_control, "no-store");

  auto init = get(port, "/init.mp4");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.content_type, "video/mp4");
  EXPECT_EQ(init.cache_control, "no-store");
  EXPECT_EQ(boxes_of(init.body), (std::vector<std::string>{"ftyp", "moov"}));

  auto first = listed.seqs.front();
  auto seg = get(port, fmt::format("/seg/{}.m4s", first));
  ASSERT_EQ(seg.status, 200);
  EXPECT_EQ(seg.content_type, "video/mp4");
  EXPECT_EQ(seg.cache_control, "no-store");
  EXPECT_EQ(boxes_of(seg.body), (std::vector<std::string>{"moof", "mdat"}));
  auto newest = get(port, fmt::format("/seg/+{}.m4s", listed.seqs.back()));
  EXPECT_EQ(newest.status, 200);
  EXPECT_EQ(boxes_of(newest.body), (std::vector<std::string>{"moof", "mdat"}));

  struct Refusal {
    std::string target;
    std::string host;
    long status;
    std::string body;
  };
  std::string here = fmt::format("127.0.0.1:{}", port);
  std::string in = "/" + secret();
  std::string guess = in;
  guess.back() = guess.back() == '0' ? '1' : '0';
  const std::string refused = "запрос не с локального адреса";
  for (const auto& r : std::vector<Refusal>{
           {in + "/seg/0.m4s", "", 404, "сегмент уже выпал из окна"},
           {in + "/seg/abc.m4s", "", 400, "неизвестный сегмент"},
           {in + "/seg/.m4s", "", 400, "неизвестный сегмент"},
           {in + "/seg/-1.m4s", "", 400, "неизвестный сегмент"},
           {in + "/init-1.mp4", "", 404, "заголовок уже выпал из окна"},
           {in + "/init-x.mp4", "", 400, "неизвестный заголовок"},
           {in + "/init-0.mp4/x", "", 404, ""},
           {in + "/live.m3u8", fmt::format("evil.example:{}", port), 403, refused},
           {in + "/init.mp4", fmt::format("127.0.0.1.evil.example:{}", port), 403, refused},
           {in + "/live.m3u8", "127.0.0.1", 403, refused},
           {in + "/live.m3u8", fmt::format("127.0.0.1:{}", port + 1), 403, refused},
           // Without the secret, or with a wrong one, nothing is served to anyone.
           {"/live.m3u8", "", 403, refused},
           {"/init.mp4", "", 403, refused},
           {"/seg/1.m4s", "", 403, refused},
           {guess + "/live.m3u8", "", 403, refused},
           {in.substr(0, in.size() - 1) + "/live.m3u8", "", 403, refused},
           {in, "", 403, refused},
           {"/live.m3u8?" + secret(), "", 403, refused},
           {"//" + secret() + "/live.m3u8", "", 403, refused},
       }) {
    SCOPED_TRACE(r.target + " " + r.host);
    auto got = fetch(port, r.target, r.host);
    EXPECT_EQ(got.status, r.status);
    if (!r.body.empty()) {
      EXPECT_EQ(got.body, r.body);
    }
    EXPECT_EQ(got.content_type, "text/plain; charset=utf-8");
    EXPECT_FALSE(got.cache_control);
  }
  EXPECT_EQ(get(port, "/live.m3u8", fmt::format("localhost:{}", port)).status, 200);
  EXPECT_EQ(get(port, "/init.mp4", here).status, 200);
  auto versioned = get(port, "/init-0.mp4");
  EXPECT_EQ(versioned.status, 200);
  EXPECT_EQ(versioned.content_type, "video/mp4");
  EXPECT_EQ(versioned.body, init.body) << "the playlist's name for the one init";

  // A real HLS client reads the playlist.
  EXPECT_EQ(probe(*url, "codec_name"), (std::set<std::string>{"h264", "mp3"}));
  EXPECT_EQ(run_lines(fmt::format("ffmpeg -hide_banner -nostdin -v error -i {} -t 1 -f null - 2>&1", *url)),
            std::set<std::string>{})
      << "ffmpeg decodes a second of it without an error";
  EXPECT_EQ(src.connections(), 1) << "nothing above reconnects";
}

TEST(Relay, SameKeyStopAndRetune) {
  StreamSource src;
  AppState app(config::Config{});
  auto server = source_server(src);
  ASSERT_TRUE(start_relay(app, server, 3, "sub").ok());
  auto relay = app.relay_slot.value;
  auto port = relay->port();
  wait_for_segments(port, 1);

  // The same origin, camera and stream answer at once without reconnecting, whatever the password.
  server.password = "changed";
  server.host = " http://127.0.0.1/ ";
  auto t0 = Clock::now();
  ASSERT_TRUE(start_relay(app, server, 3, "sub").ok());
  EXPECT_LT(Clock::now() - t0, 150ms);
  EXPECT_EQ(src.connections(), 1);
  EXPECT_EQ(app.relay_slot.value, relay) << "one relay for the run";

  {
    std::lock_guard lk(app.relay_slot.lock);
    ASSERT_TRUE(relay->stop().ok());
  }
  auto list = get(port, "/live.m3u8");
  EXPECT_EQ(list.status, 503);
  EXPECT_EQ(list.body, "поток ещё не готов");
  auto init = get(port, "/init.mp4");
  EXPECT_EQ(init.status, 503);
  EXPECT_EQ(init.body, "заголовок ещё не получен");
  EXPECT_TRUE(eventually([&] { return src.closed() == 1; })) << "the stream connection is dropped";

  // Back to the old key: a new connection, numbering from 0 again, on the same port.
  ASSERT_TRUE(start_relay(app, server, 3, "sub").ok());
  EXPECT_EQ(src.connections(), 2);
  auto again = parse_playlist(get(port, "/live.m3u8").body);
  EXPECT_EQ(again.media_sequence, 0u);
  EXPECT_EQ(relay->port(), port);

  // Another camera: the old connection ends and the state starts afresh.
  ASSERT_TRUE(start_relay(app, server, 4, "main").ok());
  EXPECT_TRUE(eventually([&] { return src.closed() == 2; }));
  auto reqs = src.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].line, "GET /cameras/4/streaming/main.mp4 HTTP/1.1");
  EXPECT_EQ(reqs[2].authorization, "Basic YWRtaW46Y2hhbmdlZA==");
  EXPECT_EQ(parse_playlist(get(port, "/live.m3u8").body).media_sequence, 0u);
}

TEST(Relay, H265InitIsServedAsHvc1) {
  StreamSource::Behaviour b;
  b.video = kH265;
  StreamSource src(b);
  AppState app(config::Config{});
  ASSERT_TRUE(start_relay(app, source_server(src), 1, "sub").ok());
  auto port = app.relay_slot.value->port();
  auto init = get(port, "/init.mp4").body;
  EXPECT_NE(init.find("hvc1"), std::string::npos);
  EXPECT_EQ(init.find("hev1"), std::string::npos);
  auto url = app.relay_slot.value->url("/live.m3u8");
  EXPECT_EQ(probe(url, "codec_name,codec_tag_string"), (std::set<std::string>{"hevc,hvc1", "mp3,mp4a"}));
  EXPECT_EQ(mpv_plays(url, 10), "");
}

TEST(Relay, ReconnectsAfterTheSourceDrops) {
  StreamSource src;
  AppState app(config::Config{});
  // A live ffmpeg source on a busy machine may take seconds to send its first bytes: the
  // drop ends the connection at once, so long waits cost the test nothing.
  auto relay = seed(app, Timings{15s, 15s, 200ms});
  ASSERT_TRUE(start_relay(app, source_server(src), 1, "sub").ok());
  auto before = wait_for_segments(relay->port(), 1);
  src.drop();
  ASSERT_TRUE(eventually([&] { return src.connections() == 2; })) << "no reconnect";
  // Numbering goes on across connections; no error is recorded while segments exist.
  auto after = wait_for_segments(relay->port(), 6, before.seqs.back() + 1);
  EXPECT_GT(after.seqs.back(), before.seqs.back());
  // The new connection starts after a discontinuity, listed or already counted past the window.
  EXPECT_EQ(after.discontinuity_sequence + after.discontinuities.size(), 1u);
  EXPECT_TRUE(before.discontinuities.empty());
  EXPECT_EQ(after.maps, std::vector<std::string>(after.maps.size(), "init-0.mp4")) << "the same init again";
  EXPECT_FALSE(relay->state().get()->error);
}

TEST(Relay, ConnectionFailuresFailTheStartAndRetry) {
  struct Case {
    const char* name;
    StreamSource::Behaviour behaviour;
    std::string error;  // exact, or the start when it ends in "…"
  };
  Bytes good = ffmpeg_head(1);
  std::vector<Case> cases;
  cases.push_back({"401", {.status = 401}, "сервер ответил 401"});
  cases.push_back({"404", {.status = 404}, "сервер ответил 404"});
  cases.push_back({"no answer", {.send_head = false}, "нет ответа сервера 1с"});
  cases.push_back({"head and then silence", {.body = Bytes{}}, "нет данных 1с, соединение зависло"});
  cases.push_back({"the body ends", {.body = good, .close_after_body = true}, "поток закончился"});
  cases.push_back({"size 0 after the init", {.body = cat({good, header(0, "moof")})},
                   "поток не разобрать: размер бокса 0 меньше его заголовка"});
  cases.push_back({"4 GiB box", {.body = cat({good, header(0xFFFFFFFFu, "mdat")})},
                   "поток не разобрать: бокс в 4294967295 байт больше предела в 67108864 байт"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSource src(c.behaviour);
    AppState app(config::Config{});
    seed(app);
    auto r = start_relay(app, source_server(src), 1, "sub");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    if (c.behaviour.status == 401) {
      // The command answers within one look of the answer arriving.
      EXPECT_LT(Clock::now() - src.answered_at(), 1s);
    }
    // The recorded error answers again at once; the task keeps retrying.
    auto again = start_relay(app, source_server(src), 1, "sub");
    EXPECT_EQ(again.ok() ? "" : again.error(), c.error);
    EXPECT_TRUE(eventually([&] { return src.connections() >= 2; }));
  }
}

TEST(Relay, FollowsNoRedirectToAnotherProtocol) {
  tk::testing::SilentListener elsewhere;
  tk::testing::LoopbackHttp source([&](const tk::testing::SeenRequest&) {
    return tk::testing::Scripted::reply(302, "", {fmt::format("Location: ftp://127.0.0.1:{}/pub/", elsewhere.port())});
  });
  Guarded<RelayState> state(kPoisoned);
  config::ServerConfig server;
  server.host = "127.0.0.1";
  server.port = source.port();
  server.login = "admin";
  server.password = "secret";
  ::testing::internal::CaptureStderr();
  auto why = read_stream({}, state, 0, server, 1, "sub", kQuick);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(why.starts_with("не удалось открыть поток: ")) << why;
  EXPECT_EQ(source.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.reached());
}

TEST(Relay, RefusedConnectionAndTimeOut) {
  AppState app(config::Config{});
  seed(app);
  config::ServerConfig nowhere;
  nowhere.host = "127.0.0.1";
  nowhere.port = 1;  // nothing listens there
  auto r = start_relay(app, nowhere, 1, "sub");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("не удалось открыть поток: ")) << r.error();

  // Init and one fragment: the init is served, the playlist waits for the second fragment.
  StreamSource src({.body = ffmpeg_head(1)});
  AppState app2(config::Config{});
  auto relay = seed(app2, Timings{});
  auto t = start_relay(app2, source_server(src), 1, "sub", 600ms);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "поток не поднялся за отведённое время");
  EXPECT_EQ(get(relay->port(), "/init.mp4").status, 200);
  auto list = get(relay->port(), "/live.m3u8");
  EXPECT_EQ(list.status, 503);
  EXPECT_EQ(list.body, "поток ещё не готов");
}
