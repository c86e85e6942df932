// The decoder path (box reader, libavcodec H.265 with frame threads, TurboJPEG) against
// ffmpeg's own MJPEG encoding and its decode-only floor, on 1080p25 and 720p25 H.265 streams
// encoded the way the stand-in server encodes them:
//  - frames per second and CPU per frame, the whole file as fast as it goes;
//  - the delay from an mdat arriving to each of its JPEGs being broadcast, the stream sent
//    over loopback one fragment a second to a real decoder::Decoder.
// The machine is shared: each throughput figure is the best of three runs, taken in turns.
// Usage: bench-decoder_fps [seconds of stream, default 10]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "decoder/decoder.hpp"
#include "decoder/stream.hpp"
#include "fmp4/fmp4.hpp"

namespace fs = std::filesystem;
using namespace tk;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Adds user and system time, so work spread over several threads can exceed the elapsed time. The
// kernel's totals only grow, so callers subtract two readings. RUSAGE_CHILDREN counts only
// children that have already been waited for, which is why ffmpeg() takes its second reading after
// waitpid.
double cpu_of(int who) {
  rusage r{};
  getrusage(who, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A default-constructed value stands for a run that could not start: its fps of 0 never beats a
// kept figure in main.
struct Figures {
  double fps = 0, cpu_ms = 0;
};

// The throughput runs use all; the paced run uses init and fragments. pictures[k] belongs to
// fragments[k], which holds as long as each moof is followed by one mdat.
struct Stream {
  fmp4::Bytes all;
  fmp4::Bytes init;
  std::vector<fmp4::Bytes> fragments;  // moof + mdat
  std::vector<std::size_t> pictures;   // per fragment
  std::size_t total = 0;
};

Stream load(const fs::path& file) {
  Stream s;
  std::ifstream f(file, std::ios::binary);
  s.all.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  fmp4::BoxReader r(256u << 20);
  for (auto& b : r.push(s.all)) {
    if (b.kind == fmp4::Mp4BoxKind::Init) s.init.insert(s.init.end(), b.data.begin(), b.data.end());
    if (b.kind == fmp4::Mp4BoxKind::Moof) s.fragments.push_back(b.data);
    // An mdat with no moof before it is left out, as there is no fragment to join it to.
    if (b.kind == fmp4::Mp4BoxKind::Mdat && !s.fragments.empty()) {
      // The moof is copied before the mdat is appended to the same vector, so track_samples gets
      // the moof alone and counts the samples of track 1.
      auto moof = s.fragments.back();
      s.pictures.push_back(fmp4::track_samples(moof, b.data, 1).size());
      s.total += s.pictures.back();
      s.fragments.back().insert(s.fragments.back().end(), b.data.begin(), b.data.end());
    }
  }
  return s;
}

// Returns an empty path when ffmpeg fails, which main takes as the signal to stop.
fs::path make_file(const fs::path& dir, int width, int height, int seconds) {
  fs::path file = dir / fmt::format("bench-hevc-{}x{}-{}s.mp4", width, height, seconds);
  // A clip is reused by name alone, and the name holds only size and length. After a change to the
  // encoder options below, the old files must be deleted to take effect.
  if (fs::exists(file)) return file;
  fmt::print("making the {}x{} stream with ffmpeg…\n", width, height);
  // The encode goes to a .part file and is renamed only on success, so an interrupted run leaves
  // nothing under the final name. A keyframe every 25 frames at 25 frames a second, with
  // frag_keyframe, gives one fragment a second: 10 s makes 10 fragments of 25 pictures.
  auto cmd = fmt::format(
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size={}x{}:rate=25 -vf hue=h=67 -t {} "
      "-c:v libx265 -preset veryfast -tune zerolatency -x265-params log-level=error -tag:v hvc1 -g 25 "
      "-pix_fmt yuv420p -movflags frag_keyframe+empty_moov+default_base_moof -f mp4 '{}.part' && mv '{}.part' '{}'",
      width, height, seconds, file.string(), file.string(), file.string());
  if (std::system(cmd.c_str()) != 0) return {};
  return file;
}

// Counts the JPEGs handed to the callback while the whole file goes through. The decoder is
// created before the clocks are read, so its setup is not in the figures.
Figures decoder_path(const Stream& s) {
  std::size_t n = 0;
  auto dec = decoder::StreamDecoder::create([&](decoder::Bytes) { ++n; });
  if (!dec) return {};
  double cpu0 = cpu_of(RUSAGE_SELF);
  auto t0 = Clock::now();
  constexpr std::size_t kChunk = 64 * 1024;
  // The second argument stays true while more chunks follow. With 150000 bytes the chunks start at
  // 0, 65536 and 131072; the last is 18928 bytes long and passes false.
  for (std::size_t at = 0; at < s.all.size(); at += kChunk)
    (void)dec->push(fmp4::ByteView(s.all).subspan(at, std::min(kChunk, s.all.size() - at)), at + kChunk < s.all.size());
  // Inside the timed part, so pictures that come out only at the end are counted along with their
  // cost.
  dec->finish();
  double wall = seconds_since(t0), cpu = cpu_of(RUSAGE_SELF) - cpu0;
  // CPU seconds become milliseconds a picture: 250 pictures in 0.5 s of wall time and 1.5 s of CPU
  // give 500 frames/s and 6 ms. The max avoids a division by zero when nothing came out.
  return {n / wall, cpu / std::max<std::size_t>(n, 1) * 1000};
}

// The same without the JPEG step: what decoding alone costs on this path.
Figures decode_only(const Stream& s) {
  auto h265 = decoder::H265Decoder::create();
  if (!h265) return {};
  std::size_t n = 0;
  decoder::PictureSink sink = [&](Result<decoder::Picture>) { ++n; };
  auto cfg = fmp4::hevc_config(s.init);
  double cpu0 = cpu_of(RUSAGE_SELF);
  auto t0 = Clock::now();
  // These units come from the init and go in before any mdat: under the hvc1 tag the parameter
  // sets are stored there, and the pictures cannot be decoded without them.
  for (const auto& u : cfg->nal_units) (*h265)->feed(u, sink);
  // Box reading and NAL splitting stay inside the timed part, as they do in decoder_path, so the
  // difference between the two is mainly the JPEG step.
  fmp4::BoxReader r(256u << 20);
  for (auto& b : r.push(s.all))
    if (b.kind == fmp4::Mp4BoxKind::Mdat)
      for (auto u : decoder::mdat_nal_units(b.data, cfg->length_size)) (*h265)->feed(u, sink);
  (*h265)->finish(sink);
  double wall = seconds_since(t0), cpu = cpu_of(RUSAGE_SELF) - cpu0;
  return {n / wall, cpu / std::max<std::size_t>(n, 1) * 1000};
}

// One picture encoded over and over: the JPEG step alone.
Figures jpeg_only(const Stream& s) {
  auto h265 = decoder::H265Decoder::create();
  if (!h265) return {};
  decoder::JpegEncoder enc;
  Figures f;
  auto cfg = fmp4::hevc_config(s.init);
  decoder::PictureSink sink = [&](Result<decoder::Picture> p) {
    // Only the first good picture is measured: once fps is set, later pictures return at once.
    if (!p || f.fps > 0) return;
    auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i) (void)enc.encode(p->view);
    // Seconds for 100 encodes times 1000 / 100 is milliseconds for one: 0.25 s gives 2.5 ms and so
    // 400 a second. This is wall time, unlike cpu_ms elsewhere, hence the "ms a picture" label in
    // main.
    f.cpu_ms = seconds_since(t0) * 10;
    f.fps = 1000 / f.cpu_ms;
  };
  for (const auto& u : cfg->nal_units) (*h265)->feed(u, sink);
  fmp4::BoxReader r(256u << 20);
  // The first fragment is enough for one picture. at() throws if the stream has no fragments.
  for (auto& b : r.push(s.fragments.at(0)))
    if (b.kind == fmp4::Mp4BoxKind::Mdat)
      for (auto u : decoder::mdat_nal_units(b.data, cfg->length_size)) (*h265)->feed(u, sink);
  (*h265)->drain(sink);
  return f;
}

// Runs ffmpeg without a shell, so paths and options need no quoting. The frame count comes from
// the caller; ffmpeg's output is not parsed for it.
Figures ffmpeg(const fs::path& file, const std::vector<std::string>& output, std::size_t frames) {
  double cpu0 = cpu_of(RUSAGE_CHILDREN);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", file.string()};
    args.insert(args.end(), output.begin(), output.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change between here and execvp.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp fails. _exit skips the exit handlers and the buffered output that the
    // child inherited from the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double wall = seconds_since(t0), cpu = cpu_of(RUSAGE_CHILDREN) - cpu0;
  return {frames / wall, cpu / frames * 1000};
}

// send may take only part of the data: if it takes 60000 of 100000 bytes, p moves on and 40000
// remain. MSG_NOSIGNAL turns a closed connection into a false return where SIGPIPE would end the
// process.
bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// pictures is the number of JPEGs matched to a fragment; it falls below the stream's total when
// the wait times out.
struct Delay {
  double mean_ms = 0, worst_ms = 0;
  std::size_t pictures = 0;
};

// One connection: the init, then a fragment a second; records when each fragment was sent.
Delay paced_delay(const Stream& s) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one; getsockname below reads
  // it back for the decoder's configuration.
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 4);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

  // Sized in advance and written by the source thread alone; this thread reads it only after the
  // join.
  std::vector<Clock::time_point> sent(s.fragments.size());
  std::thread source([&] {
    int fd = accept(listener, nullptr, nullptr);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: close\r\n\r\n";
    send_all(fd, reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    send_all(fd, s.init.data(), s.init.size());
    auto start = Clock::now();
    for (std::size_t k = 0; k < s.fragments.size(); ++k) {
      // Each deadline counts from start, so time spent sending does not add up: fragment 3 is due
      // at 3 s even if the earlier sends took a while.
      std::this_thread::sleep_until(start + std::chrono::seconds(k));
      send_all(fd, s.fragments[k].data(), s.fragments[k].size());
      // Taken once the whole fragment has been handed to the kernel, so the delay leaves out the
      // time to send it.
      sent[k] = Clock::now();
    }
    // Keeps the connection open so that the last fragment's pictures can come out before the
    // stream ends.
    std::this_thread::sleep_for(2s);
    close(fd);
  });

  std::vector<Clock::time_point> out;
  auto dec = decoder::Decoder::start();
  if (!dec) return {};
  // Subscribed before tune, so the first JPEGs already have a receiver.
  auto rx = (*dec)->output().frames().subscribe();
  config::ServerConfig server;
  server.host = "127.0.0.1";
  server.port = ntohs(a.sin_port);
  (*dec)->tune(server, 1, "main");
  // Ends when every picture has come, or after 5 s without one. Results that are neither a frame
  // nor a timeout add nothing to out.
  while (out.size() < s.total) {
    auto got = rx.recv({}, 5s);
    if (std::holds_alternative<runtime::Broadcast<decoder::Bytes>::TimedOut>(got)) break;
    if (std::holds_alternative<std::shared_ptr<const decoder::Bytes>>(got)) out.push_back(Clock::now());
  }
  (*dec)->stop();
  // The join must come before sent is read below.
  source.join();
  close(listener);

  Delay d;
  double sum = 0;
  std::size_t i = 0;
  // Matches JPEGs to fragments by order, relying on one JPEG per picture. With 25 pictures in each
  // fragment, out[0] to out[24] are measured from sent[0] and out[30] from sent[1].
  for (std::size_t k = 0; k < s.fragments.size(); ++k)
    for (std::size_t p = 0; p < s.pictures[k] && i < out.size(); ++p, ++i) {
      double ms = std::chrono::duration<double, std::milli>(out[i] - sent[k]).count();
      sum += ms;
      d.worst_ms = std::max(d.worst_ms, ms);
    }
  d.pictures = i;
  d.mean_ms = i ? sum / i : 0;
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  // The clips are kept next to the executable, so later runs find them again.
  fs::path dir = fs::path(argv[0]).parent_path();
  double loads[3] = {};
  getloadavg(loads, 3);
  fmt::print("{} cores, load average {:.1f}\n", std::thread::hardware_concurrency(), loads[0]);
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
    fs::path file = make_file(dir, w, h, seconds);
    if (file.empty()) return 1;
    Stream s = load(file);
    Figures ours, ours_decode, jpeg, mjpeg, floor;
    // Keeps the whole result of the fastest run, so the CPU figure belongs to the same run as the
    // frame rate.
    auto best = [](Figures& kept, Figures f) {
      if (f.fps > kept.fps) kept = f;
    };
    // Going round all five in each pass spreads a busy spell of the machine over them, where three
    // runs in a row could put it all on one.
    for (int run = 0; run < 3; ++run) {
      best(ours, decoder_path(s));
      best(ours_decode, decode_only(s));
      best(jpeg, jpeg_only(s));
      best(mjpeg, ffmpeg(file, {"-c:v", "mjpeg", "-q:v", "5", "-f", "mjpeg", "-y", "/dev/null"}, s.total));
      best(floor, ffmpeg(file, {"-f", "null", "-"}, s.total));
    }
    // Run once, since it goes in real time: 10 fragments take 9 s to the last send plus the 2 s
    // hold.
    Delay delay = paced_delay(s);
    fmt::print("\n{}x{}, {} pictures in {} fragments\n", w, h, s.total, s.fragments.size());
    fmt::print("  {:<28} {:>8.1f} frames/s {:>7.2f} ms CPU/frame\n", "decoder path", ours.fps, ours.cpu_ms);
    fmt::print("  {:<28} {:>8.1f} frames/s {:>7.2f} ms CPU/frame\n", "  its decoding alone", ours_decode.fps,
               ours_decode.cpu_ms);
    fmt::print("  {:<28} {:>8.1f} frames/s {:>7.2f} ms a picture\n", "  its JPEG step alone", jpeg.fps, jpeg.cpu_ms);
    fmt::print("  {:<28} {:>8.1f} frames/s {:>7.2f} ms CPU/frame\n", "ffmpeg -c:v mjpeg -q:v 5", mjpeg.fps,
               mjpeg.cpu_ms);
    fmt::print("  {:<28} {:>8.1f} frames/s {:>7.2f} ms CPU/frame\n", "ffmpeg -f null (decode only)", floor.fps,
               floor.cpu_ms);
    // Above 1 in the first ratio means faster than ffmpeg's MJPEG: 500 against 400 frames/s prints
    // 1.25x.
    fmt::print("  throughput {:.2f}x ffmpeg's MJPEG, {:.2f} of the decode-only floor\n", ours.fps / mjpeg.fps,
               ours.fps / floor.fps);
    fmt::print("  mdat to JPEG broadcast, paced: mean {:.0f} ms, largest {:.0f} ms ({} pictures)\n", delay.mean_ms,
               delay.worst_ms, delay.pictures);
  }
}
