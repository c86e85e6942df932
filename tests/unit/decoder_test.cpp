// The decoder as the page uses it: start_decoder against the stand-in server's H.265
// cameras, "/decoded.mjpeg" and "/decoded.mp3" read by a plain socket client.
#include "decoder/decoder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/address.hpp"
#include "decoder/http.hpp"
#include "jpeg_check.hpp"
#include "log/log.hpp"
#include "net/http_server.hpp"
#include "standin_server.hpp"
#include "stream_source.hpp"
#include "test_env.hpp"

using namespace tk;
using namespace tk::decoder;
using namespace std::chrono_literals;
using nlohmann::json;
using tk::testing::Standin;

namespace {

const Timings kQuick{.first_frame = 20s, .pause = 300ms, .pacing = 66ms};

json scenario() {
  return {{"overlay", false},
          {"sub_size", "160x96"},
          {"main_size", "320x192"},
          {"cameras",
           {{{"id", 1}, {"codec", "hevc"}, {"hevc_tag", "hvc1"}},
            {{"id", 2}, {"codec", "hevc"}, {"hevc_tag", "hev1"}, {"audio", true}},
            {{"id", 3}, {"codec", "avc"}}}}};
}

// A route's target as a page that was handed the decoder's URL asks for it.
std::string in(std::string_view route) { return "/" + net::local_secret().value() + std::string(route); }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A plain HTTP client on one socket: sends a request and reads what comes.
class Client {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes (0: the system's), small for a
  // reader whose pause should fill the server's side soon.
  Client(std::uint16_t port, const std::string& path, std::string host = "", int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (host.empty()) host = fmt::format("127.0.0.1:{}", port);
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, host);
    (void)!::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~Client() { ::close(fd_); }

  // Reads until `got` holds at least n bytes or the limit passes; false on end or time-out.
  bool read_to(std::size_t n, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) return false;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return true;
  }
  // Reads until `marker` appears at or after `from`; its position, or npos.
  std::size_t read_until(std::string_view marker, std::size_t from = 0) {
    for (;;) {
      auto at = got.find(marker, from);
      if (at != std::string::npos) return at;
      if (!read_to(got.size() + 1)) return std::string::npos;
    }
  }
  // The head of the response, with its closing blank line.
  std::string head() {
    auto end = read_until("\r\n\r\n");
    return end == std::string::npos ? "" : got.substr(0, end + 4);
  }

  std::string got;

 private:
  int fd_ = -1;
};

// The program log, written to a temporary settings directory while the test runs.
struct LogFile {
  test::TempDir dir;
  test::ScopedEnv env{"TIVRA_KELM_CONFIG_DIR", dir.path().c_str()};
  LogFile() { log::ENABLED = true; }
  ~LogFile() { log::ENABLED = false; }
  std::size_t count(std::string_view text) const {
    std::string all = test::read_text(dir / "tivra-kelm.log");
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
};

std::size_t stream_requests(const Standin& s, std::string_view path_part) {
  std::size_t n = 0;
  for (const auto& r : s.requests("stream"))
    if (r.value("path", "").find(path_part) != std::string::npos) ++n;
  return n;
}

// The requests for the picture, without those of the sound ("&audio=1").
std::size_t picture_requests(const Standin& s, std::string_view path_part) {
  std::size_t n = 0;
  for (const auto& r : s.requests("stream")) {
    std::string path = r.value("path", "");
    if (path.find(path_part) != std::string::npos && path.find("&audio=1") == std::string::npos) ++n;
  }
  return n;
}

std::pair<int, int> jpeg_size(const Bytes& jpeg) {
  auto p = test::jpeg_planes(jpeg);
  return p ? std::pair{p->width, p->height} : std::pair{0, 0};
}

}  // namespace

TEST(Decoder, FirstFrameThenSameKeyAtOnceThenAnotherCameraAndStop) {
  Standin standin(scenario());
  AppState app(config::Config::default_record());
  auto server = standin.server();

  auto url = start_decoder(app, server, 1, "sub", kQuick);
  ASSERT_TRUE(url) << url.error();
  auto& decoder = *app.decoder_slot.value;
  EXPECT_EQ(url->url, fmt::format("http://127.0.0.1:{}{}", decoder.port(), in("/decoded.mjpeg")));

  // The same key, even with another password, answers at once on the running connection.
  auto again = server;
  again.password = "другой";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(start_decoder(app, again, 1, "sub", kQuick).value(), *url);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(picture_requests(standin, "/cameras/1/streaming/sub.mp4?"), 1u);

  // Another camera: its own first picture, and from then on only its pictures.
  ASSERT_TRUE(start_decoder(app, server, 2, "main", kQuick));
  auto rx = decoder.output().frames().subscribe();
  for (int i = 0; i < 10; ++i) {
    auto got = rx.recv({}, 10s);
    auto* jpeg = std::get_if<std::shared_ptr<const Bytes>>(&got);
    ASSERT_TRUE(jpeg) << i;
    EXPECT_EQ(jpeg_size(**jpeg), (std::pair{320, 192})) << i;
  }

  // After a stop the old key connects anew and waits for a new first picture.
  decoder.stop();
  EXPECT_FALSE(decoder.audio().fetching());
  ASSERT_TRUE(start_decoder(app, server, 2, "main", kQuick));
  EXPECT_EQ(picture_requests(standin, "/cameras/2/streaming/main.mp4?"), 2u);
}

TEST(Decoder, MjpegPartsAreFramedExactly) {
  Standin standin(scenario());
  AppState app(config::Config::default_record());
  ASSERT_TRUE(start_decoder(app, standin.server(), 1, "sub", kQuick));
  std::uint16_t port = app.decoder_slot.value->port();

  Client mjpeg(port, in("/decoded.mjpeg"));
  std::string head = mjpeg.head();
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  std::size_t at = head.size();
  for (int part = 0; part < 3; ++part) {
    const std::string start = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ";
    ASSERT_TRUE(mjpeg.read_to(at + start.size())) << part;
    ASSERT_EQ(mjpeg.got.substr(at, start.size()), start) << part;
    auto eol = mjpeg.read_until("\r\n\r\n", at);
    ASSERT_NE(eol, std::string::npos);
    std::size_t length = std::stoul(mjpeg.got.substr(at + start.size(), eol - at - start.size()));
    std::size_t body = eol + 4;
    ASSERT_TRUE(mjpeg.read_to(body + length + 2)) << part;
    Bytes jpeg(mjpeg.got.begin() + body, mjpeg.got.begin() + body + length);
    EXPECT_EQ(jpeg_size(jpeg), (std::pair{160, 96})) << part;
    EXPECT_EQ(mjpeg.got.substr(body + length, 2), "\r\n") << part;
    at = body + length + 2;
  }

  // The page, reading the parts itself, asks for them as plain bytes: the same parts.
  Client octets(port, in("/decoded.mjpeg?as=octets"));
  EXPECT_EQ(octets.head(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_NE(octets.read_until("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: "), std::string::npos);

  // Without the run's secret in front of the route nothing is served.
  for (auto [path, host, want] : {std::tuple{in("/decoded.mjpeg"), "evil.example:1", "HTTP/1.1 403 "},
                                   std::tuple{in("/decoded.mjpeg"), "", "HTTP/1.1 200 "},
                                   std::tuple{in("/other"), "", "HTTP/1.1 404 "},
                                   std::tuple{std::string("/decoded.mjpeg"), "", "HTTP/1.1 403 "},
                                   std::tuple{std::string("/decoded.mp3"), "", "HTTP/1.1 403 "},
                                   std::tuple{"/decoded.mjpeg" + in(""), "", "HTTP/1.1 403 "}}) {
    Client c(port, path, host[0] ? host : fmt::format("localhost:{}", port));
    EXPECT_EQ(c.head().substr(0, 13), want) << path << " " << host;
  }
}

TEST(Decoder, PartsFollowEachFrameAfterThePacingAndSkipWhatFellOut) {
  struct Recorder : net::BodyWriter {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, runtime::Clock::time_point>> parts;
    bool hold = false, held = false;
    bool write(std::initializer_list<std::string_view> pieces) override {
      std::unique_lock lk(m);
      held = hold;
      cv.wait(lk, [&] { return !hold; });
      std::string all;
      for (auto p : pieces) all += p;
      parts.emplace_back(std::move(all), runtime::Clock::now());
      cv.notify_all();
      return true;
    }
    bool alive() override { return true; }
  } out;
  Output output;
  std::stop_source stop;
  net::Reply reply = serve_mjpeg(output.frames(), 66ms);
  std::thread body([&] { reply.stream(out, stop.get_token()); });

  std::uint64_t gen = output.next_generation(true);
  auto sent = runtime::Clock::now();
  output.publish(gen, Bytes{0xFF, 0xD8, 0xFF, 0xD9});
  ASSERT_TRUE(eventually([&] { std::lock_guard lk(out.m); return out.parts.size() == 1; }));
  EXPECT_EQ(out.parts[0].first, "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n\xFF\xD8\xFF\xD9\r\n");
  EXPECT_GE(out.parts[0].second - sent, 66ms);

  // A listener held up in its write while 100 frames go by goes on with the oldest 64 held.
  { std::lock_guard lk(out.m); out.hold = true; }
  output.publish(gen, Bytes{0});
  ASSERT_TRUE(eventually([&] { std::lock_guard lk(out.m); return out.held; }));
  for (std::uint8_t i = 1; i <= 100; ++i) output.publish(gen, Bytes{i});
  { std::lock_guard lk(out.m); out.hold = false; out.cv.notify_all(); }
  ASSERT_TRUE(eventually([&] { std::lock_guard lk(out.m); return out.parts.size() >= 3; }));
  stop.request_stop();
  body.join();
  auto byte_of = [&](std::size_t i) { return static_cast<unsigned char>(out.parts[i].first[out.parts[i].first.size() - 3]); };
  EXPECT_EQ(byte_of(1), 0);
  EXPECT_EQ(byte_of(2), 37);

  // A generation that ended publishes nothing and leaves the flag alone.
  std::uint64_t next = output.next_generation(true);
  EXPECT_FALSE(output.publish(gen, Bytes{1}));
  EXPECT_FALSE(output.ready().get());
  EXPECT_TRUE(output.publish(next, Bytes{1}));
  EXPECT_TRUE(output.ready().get());
  output.next_generation(false);
  EXPECT_TRUE(output.ready().get());
}

TEST(Decoder, StreamsWithoutAPictureFailTheStartAfterTheWait) {
  LogFile log;
  Standin standin(scenario());
  auto server = standin.server();
  Timings short_wait = kQuick;
  short_wait.first_frame = 2500ms;

  // A refused stream is logged on every attempt; the command gives up after the wait.
  standin.control("fault", {{"route", "stream"}, {"status", 403}, {"count", nullptr}});
  AppState app(config::Config::default_record());
  auto refused = start_decoder(app, server, 1, "sub", short_wait);
  EXPECT_EQ(refused.ok() ? "" : refused.error(), "декодер не дал первого кадра");
  EXPECT_TRUE(eventually([&] { return log.count("[error] декодер (камера 1): сервер ответил 403") >= 2; }))
      << log.count("[error] декодер (камера 1): сервер ответил 403");
  standin.control("clear-faults");

  // H.264 has no decoder configuration record: no picture, and no reconnection either. The
  // stand-in logs the request with its head, which goes out with ffmpeg's first bytes and may
  // come after the wait on a busy machine; a second wait on the same key then watches the one
  // connection.
  auto avc = start_decoder(app, server, 3, "sub", short_wait);
  EXPECT_EQ(avc.ok() ? "" : avc.error(), "декодер не дал первого кадра");
  ASSERT_TRUE(eventually([&] { return picture_requests(standin, "/cameras/3/") >= 1; }));
  auto again = start_decoder(app, server, 3, "sub", short_wait);
  EXPECT_EQ(again.ok() ? "" : again.error(), "декодер не дал первого кадра");
  EXPECT_EQ(picture_requests(standin, "/cameras/3/"), 1u);
}

TEST(Decoder, SoundIsPassedThroughToEveryListener) {
  {
    auto fresh = Decoder::start(kQuick);
    ASSERT_TRUE(fresh);
    Client c((*fresh)->port(), in("/decoded.mp3"));
    EXPECT_EQ(c.head().substr(0, 13), "HTTP/1.1 503 ");
  }
  Standin standin(scenario());
  AppState app(config::Config::default_record());
  auto server = standin.server();
  ASSERT_TRUE(start_decoder(app, server, 1, "sub", kQuick));
  auto& decoder = *app.decoder_slot.value;
  std::uint16_t port = decoder.port();

  // Tuned but nobody listening: no fetch yet.
  EXPECT_FALSE(decoder.audio().fetching());
  auto urls = start_decoder(app, server, 2, "sub", kQuick);
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->audio_url, fmt::format("http://127.0.0.1:{}{}", port, in("/decoded.mp3")));
  Client a(port, in("/decoded.mp3")), b(port, in("/decoded.mp3"));
  for (Client* c : {&a, &b})
    EXPECT_EQ(c->head(), "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  std::size_t body = a.head().size();
  ASSERT_TRUE(a.read_to(body + 12000));
  ASSERT_TRUE(b.read_to(b.head().size() + 12000));
  // The picture, the head read for the sound's format, and one fetch for both listeners.
  EXPECT_EQ(picture_requests(standin, "/cameras/2/streaming/sub.mp4?"), 1u);
  EXPECT_EQ(stream_requests(standin, "/cameras/2/streaming/sub.mp4?"), 3u);

  test::TempDir dir;
  test::write_text(dir / "sound.mp3", a.got.substr(body));
  std::string probe = fmt::format("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 {} > {}",
                                  (dir / "sound.mp3").string(), (dir / "probe").string());
  ASSERT_EQ(std::system(probe.c_str()), 0);
  EXPECT_EQ(test::read_text(dir / "probe"), "mp3\n");

  // A retune of the sound aborts the fetch; stopping the decoder leaves no sound to serve.
  ASSERT_TRUE(start_decoder(app, server, 1, "sub", kQuick));
  EXPECT_FALSE(decoder.audio().fetching());
  decoder.stop();
  Client late(port, in("/decoded.mp3"));
  EXPECT_EQ(late.head().substr(0, 13), "HTTP/1.1 503 ");
  EXPECT_NE(late.read_until("звук не настроен"), std::string::npos);
}

TEST(Decoder, OffersOnlySoundThePageCanPlay) {
  LogFile log;
  json cameras = scenario();
  for (auto [id, codec, rate] : {std::tuple{4, "aac", 16000}, {5, "alaw", 8000}, {6, "ulaw", 8000}})
    cameras["cameras"].push_back(
        {{"id", id}, {"codec", "hevc"}, {"audio", true}, {"audio_codec", codec}, {"audio_rate", rate}});
  Standin standin(cameras);
  AppState app(config::Config::default_record());
  auto server = standin.server();
  struct Case {
    std::uint32_t camera;
    bool offered;
    std::string head;  // how "/decoded.mp3" begins its answer
    std::string logged;
  };
  const std::vector<Case> cases = {
      {4, true, "HTTP/1.1 200 OK\r\nContent-Type: audio/aac\r\n", ""},
      {2, true, "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n", ""},
      // No sound track: nothing to offer, and a response that stays silent.
      {1, false, "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n", ""},
      {5, false, "HTTP/1.1 415 ", "[error] звук: кодек G.711 A-law страница не играет, звука не будет\n"},
      {6, false, "HTTP/1.1 415 ", "[error] звук: кодек G.711 µ-law страница не играет, звука не будет\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera);
    auto urls = start_decoder(app, server, c.camera, "sub", kQuick);
    ASSERT_TRUE(urls) << urls.error();
    std::uint16_t port = app.decoder_slot.value->port();
    EXPECT_EQ(urls->audio_url.has_value(), c.offered);
    if (c.offered) {
      EXPECT_EQ(*urls->audio_url, fmt::format("http://127.0.0.1:{}{}", port, in("/decoded.mp3")));
    }
    // Asked again for the same camera, the decoder knows already: nothing is read or logged anew.
    EXPECT_EQ(start_decoder(app, server, c.camera, "sub", kQuick).value(), *urls);
    if (!c.logged.empty()) {
      EXPECT_EQ(log.count(c.logged), 1u);
    }

    Client sound(port, in("/decoded.mp3"));
    std::string head = sound.head();
    EXPECT_EQ(head.substr(0, c.head.size()), c.head);
    if (c.camera != 4) continue;
    // ADTS that a player takes for 16 kHz mono AAC.
    ASSERT_TRUE(sound.read_to(head.size() + 4000));
    test::TempDir dir;
    test::write_text(dir / "sound.aac", sound.got.substr(head.size()));
    ASSERT_EQ(std::system(fmt::format("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "
                                      "{} > {}",
                                      (dir / "sound.aac").string(), (dir / "probe").string())
                              .c_str()),
              0);
    EXPECT_EQ(test::read_text(dir / "probe"), "aac,16000,1\n");
  }
  EXPECT_EQ(log.count("страница не играет"), 2u);

  // Back to a camera with G.711 sound, as cycling comes back to it: learned again, not told again.
  ASSERT_TRUE(start_decoder(app, server, 4, "sub", kQuick));
  auto again = start_decoder(app, server, 5, "sub", kQuick);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->audio_url);
  EXPECT_EQ(log.count("страница не играет"), 2u);
}

namespace {

// Reads the next part of an MJPEG body (the response head already read) and drops it from
// what the client holds; its JPEG bytes, or none when the body ended or nothing came in 20 s.
std::optional<std::string> next_part(Client& c) {
  auto eol = c.read_until("\r\n\r\n");
  if (eol == std::string::npos) return std::nullopt;
  auto field = c.got.find("Content-Length: ");
  if (field == std::string::npos || field > eol) return std::nullopt;
  std::size_t length = std::stoul(c.got.substr(field + 16, eol - field - 16));
  std::size_t body = eol + 4;
  if (!c.read_to(body + length + 2)) return std::nullopt;
  std::string jpeg = c.got.substr(body, length);
  c.got.erase(0, body + length + 2);
  return jpeg;
}

}  // namespace

TEST(Decoder, AReaderThatPausesGetsFreshPartsAfterwards) {
  auto decoder = Decoder::start({.pacing = 0ms});
  ASSERT_TRUE(decoder) << decoder.error();
  auto& output = (*decoder)->output();
  std::uint64_t gen = output.next_generation(true);
  // Pictures of a 1080p JPEG's size, numbered in their first bytes, 50 a second.
  std::atomic<std::uint32_t> sent{0};
  std::jthread camera([&](std::stop_token st) {
    while (runtime::sleep_for(st, 20ms)) {
      Bytes jpeg(256 * 1024, 0x55);
      std::uint32_t n = sent + 1;
      std::memcpy(jpeg.data(), &n, sizeof n);
      output.publish(gen, std::move(jpeg));
      sent = n;
    }
  });
  auto number = [](const std::string& jpeg) {
    std::uint32_t n = 0;
    std::memcpy(&n, jpeg.data(), sizeof n);
    return n;
  };

  Client mjpeg((*decoder)->port(), in("/decoded.mjpeg"), "", 64 * 1024);
  ASSERT_FALSE(mjpeg.head().empty());
  mjpeg.got.erase(0, mjpeg.head().size());
  std::uint32_t last = 0;
  for (int i = 0; i < 5; ++i) {
    auto part = next_part(mjpeg);
    ASSERT_TRUE(part) << i;
    last = number(*part);
  }

  // The reader stops reading for 4 s: the socket fills, and the server's side waits.
  std::this_thread::sleep_for(4s);
  std::uint32_t at_resume = sent;
  bool skipped = false;
  for (;;) {
    auto part = next_part(mjpeg);
    ASSERT_TRUE(part) << "the stream ended after the pause, last part " << last;
    std::uint32_t n = number(*part);
    skipped = skipped || n > last + 1;
    last = n;
    if (n > at_resume) break;
  }
  // What the reader fell behind on was skipped, not kept for it.
  EXPECT_TRUE(skipped);
}

TEST(Decoder, ConnectionEndsAreNamed) {
  LogFile log;
  struct Case {
    const char* what;
    mp4test::SourceBehaviour behaviour;
    std::string picture, sound;
    std::string learning;  // of the sound's format, from the stream's head
  };
  const std::string silent = "нет данных 1с, соединение зависло";
  const std::string cut = "размер бокса 0 меньше его заголовка";
  std::vector<Case> cases = {
      {"no answer", {.send_head = false}, "нет ответа сервера 1с", "нет ответа сервера 1с", "нет ответа сервера 1с"},
      {"a head, then silence", {.body = Bytes{}}, silent, silent, silent},
      {"refused", {.status = 403}, "сервер ответил 403", "сервер ответил 403", "сервер ответил 403"},
      {"the body ends", {.body = Bytes{}, .close_after_body = true}, "поток закончился", "поток закончился",
       "поток закончился"},
      // The decoding thread gives up on a box it cannot cut; its cause has its own entry.
      {"a box that cannot be cut", {.body = mp4test::header(0, "moof")}, "поток декодера остановился", cut, cut},
      {"fragments before any moov", {.body = mp4test::box("moof", mp4test::filler(16)), .close_after_body = true},
       "поток закончился", "поток закончился", "поток начался без описания дорожек"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mp4test::StreamSource src(c.behaviour);
    auto url = fmt::format("http://127.0.0.1:{}/cameras/1/streaming/sub.mp4?login=a", src.port());
    auto output = std::make_shared<Output>();
    EXPECT_EQ(decode_stream({}, url, output, output->next_generation(true), 1s).why, c.picture);
    Sound sender(kAudioCapacity);
    EXPECT_EQ(stream_audio({}, url + "&audio=1", sender, 1s), c.sound);
    auto learned = learn_sound({}, url + "&audio=1", 1s);
    EXPECT_EQ(learned.ok() ? "" : learned.error(), c.learning);
  }
  EXPECT_EQ(log.count("[error] декодер: размер бокса 0 меньше его заголовка\n"), 1u);
}

TEST(Decoder, AServerThatStallsIsLeftAndReconnected) {
  LogFile log;
  // Every connection brings two seconds of the camera's stream at once, then nothing, and
  // stays open.
  auto recorded = mp4test::ffmpeg_file(mp4test::kH265);
  ASSERT_FALSE(recorded.empty());
  mp4test::StreamSource src({.body = recorded});
  Timings quick = kQuick;
  quick.stall = 1s;
  AppState app(config::Config::default_record());
  ASSERT_TRUE(start_decoder(app, source_server(src), 1, "sub", quick));
  auto& decoder = *app.decoder_slot.value;
  ASSERT_TRUE(decoder.audio().subscribe());  // starts the sound's fetch
  auto connections = [&](bool sound) {
    std::size_t n = 0;
    for (const auto& r : src.requests()) n += (r.line.find("&audio=1") != std::string::npos) == sound;
    return n;
  };
  // The sound's format probe is a connection of its own: two may be counted before any stall.
  auto told = [&](const char* entry) { return log.count(entry) >= 1; };
  ASSERT_TRUE(eventually([&] { return connections(false) >= 2 && connections(true) >= 2; }, 60s))
      << connections(false) << " picture and " << connections(true) << " sound connections";
  EXPECT_TRUE(eventually([&] { return told("[error] декодер (камера 1): нет данных 1с, соединение зависло"); }, 20s));
  EXPECT_TRUE(eventually([&] { return told("[error] звук: нет данных 1с, соединение зависло"); }, 20s));

  // Pictures and sound come again from the new connections.
  auto frames = decoder.output().frames().subscribe();
  auto sound = decoder.audio().subscribe();
  ASSERT_TRUE(sound);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const Bytes>>(frames.recv({}, 20s)));
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const SoundPiece>>(sound->recv({}, 20s)));
}

TEST(Decoder, AnUnreadConnectionIsClosedAndTheNextRequestOpensItAgain) {
  LogFile log;
  Standin standin(scenario());
  AppState app(config::Config::default_record());
  auto server = standin.server();
  Timings quick = kQuick;
  quick.idle = 2s;
  ASSERT_TRUE(start_decoder(app, server, 2, "sub", quick));
  auto& decoder = *app.decoder_slot.value;
  std::uint16_t port = decoder.port();
  const std::string closed = "[info] декодер (камера 2): кадры никто не читает 2 с, соединение закрыто\n";
  const std::string quiet = "[info] звук: никто не слушает 2 с, соединение закрыто\n";

  // Read for longer than the grace: the connections stay.
  {
    Client picture(port, in("/decoded.mjpeg")), sound(port, in("/decoded.mp3"));
    ASSERT_NE(picture.read_until("Content-Type: image/jpeg"), std::string::npos);
    ASSERT_NE(sound.read_until("audio/mpeg"), std::string::npos);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_TRUE(picture.read_to(picture.got.size() + 1));
      ASSERT_TRUE(sound.read_to(sound.got.size() + 1));
    }
    EXPECT_EQ(log.count(closed) + log.count(quiet), 0u);
  }
  // Nobody reads: both are closed once the grace has passed, and stay closed.
  ASSERT_TRUE(eventually([&] { return log.count(closed) == 1 && log.count(quiet) == 1; }));
  EXPECT_TRUE(decoder.output().demand().closed());
  auto pictures = picture_requests(standin, "/cameras/2/");
  auto sounds = stream_requests(standin, "/cameras/2/") - pictures;
  std::this_thread::sleep_for(3s);  // beyond a reconnection's pause
  EXPECT_EQ(picture_requests(standin, "/cameras/2/"), pictures);
  EXPECT_EQ(stream_requests(standin, "/cameras/2/") - pictures, sounds);

  // The next start for the same camera opens the picture's connection and waits for its picture;
  // the next listener opens the sound's.
  ASSERT_TRUE(start_decoder(app, server, 2, "sub", quick));
  EXPECT_EQ(picture_requests(standin, "/cameras/2/"), pictures + 1);
  Client sound(port, in("/decoded.mp3"));
  ASSERT_NE(sound.read_until("audio/mpeg"), std::string::npos);
  ASSERT_TRUE(sound.read_to(sound.got.size() + 2000));
  EXPECT_EQ(stream_requests(standin, "/cameras/2/") - picture_requests(standin, "/cameras/2/"), sounds + 1);
}
