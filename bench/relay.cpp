// The HLS relay against ffmpeg's own HLS muxer (-c copy -f hls), both fed the same 1080p
// fragmented-MP4 stream from a loopback source in another process:
//  - CPU per minute of stream, the stream sent as fast as the reader takes it;
//  - the delay from a fragment's arrival to its segment being listed, the stream paced in
//    real time (one fragment per second).
// Usage: bench-relay [seconds of stream, default 60]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fmp4/fmp4.hpp"
#include "relay/relay.hpp"

namespace fs = std::filesystem;
using namespace tk;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The source process writes these times and the benchmark subtracts them from its own. That works
// because the steady clock on Linux is shared by all processes of the machine.
double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double cpu_s(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Covers this process only. The source runs in a process of its own, so the cost of sending the
// stream is not charged to the relay.
double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_s(r);
}

struct Stream {
  fmp4::Bytes init;
  std::vector<fmp4::Bytes> fragments;  // moof + mdat, one per second
};

Stream load(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  fmp4::Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  fmp4::BoxReader r(256u << 20);
  Stream s;
  for (auto& b : r.push(all)) {
    if (b.kind == fmp4::Mp4BoxKind::Init) s.init.insert(s.init.end(), b.data.begin(), b.data.end());
    if (b.kind == fmp4::Mp4BoxKind::Moof) s.fragments.push_back(std::move(b.data));
    // Joins the mdat to the latest moof so that a fragment goes out in one piece; an mdat with no
    // moof before it is dropped.
    if (b.kind == fmp4::Mp4BoxKind::Mdat && !s.fragments.empty())
      s.fragments.back().insert(s.fragments.back().end(), b.data.begin(), b.data.end());
  }
  return s;
}

// A false return tells serve that the reader has gone, which ends that connection's stream early.
bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The source process: one connection at a time; ".../paced.mp4" sends a fragment a second
// and then holds the connection, ".../fast.mp4" sends everything at once and closes. The
// moment each fragment's last byte went out is written to dir/arrivals-{paced|fast}-{n}.
[[noreturn]] void serve(int listener, const Stream& s, const fs::path& dir) {
  // n numbers the connections, so each one writes an arrivals file of its own.
  for (int n = 0;; ++n) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) _exit(0);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    // The requested path selects the mode, so one source serves both the CPU runs and the delay
    // runs.
    bool paced = head.find("paced.mp4") != std::string::npos;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: close\r\n\r\n";
    send_all(fd, reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    send_all(fd, s.init.data(), s.init.size());
    std::vector<double> times;
    double start = now_s();
    for (std::size_t k = 0; k < s.fragments.size(); ++k) {
      // Waits until k seconds after start: at 3.2 s with k = 4 it sleeps 0.8 s. A moment already
      // past returns at once, so a late fragment does not push back the ones after it.
      if (paced) std::this_thread::sleep_until(Clock::now() + std::chrono::duration<double>(start + k - now_s()));
      // Leaves before the time is recorded, so times holds only fragments that were sent whole,
      // and its index equals the fragment's number.
      if (!send_all(fd, s.fragments[k].data(), s.fragments[k].size())) break;
      times.push_back(now_s());
    }
    // Written only when sending is over, either after the last fragment or once the reader has
    // closed the connection. The benchmark therefore stops the reader before it waits for a paced
    // file.
    std::ofstream out(dir / fmt::format("arrivals-{}-{}", paced ? "paced" : "fast", n));
    for (double t : times) out << fmt::format("{:.6f}\n", t);
    out.close();
    // recv gives 0 when the reader closes, and only then does the source accept the next
    // connection.
    if (paced)
      while (recv(fd, &c, 1, 0) > 0) {
      }
    close(fd);
  }
}

// Reads one arrivals file and deletes it, so that the next run in the same mode cannot pick up old
// times. Returns an empty list if there is none.
std::vector<double> arrivals(const fs::path& dir, const char* mode) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(fmt::format("arrivals-{}-", mode))) {
      std::vector<double> out;
      std::ifstream f(e.path());
      for (double t; f >> t;) out.push_back(t);
      fs::remove(e.path());
      return out;
    }
  }
  return {};
}

// Looks every 10 ms, 6000 times, so it gives up after about a minute and returns just as it does
// on success; arrivals then finds no file.
void wait_for_arrivals(const fs::path& dir, const char* mode) {
  for (int i = 0; i < 6000; ++i) {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(fmt::format("arrivals-{}-", mode))) return;
    std::this_thread::sleep_for(10ms);
  }
}

// Returns at once with the child running; the caller has to wait for the pid, both to reap it and
// to get its CPU time.
pid_t spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Gives the child an empty standard input, so it cannot read from the benchmark's terminal.
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The playlist lists at most six segments and older files are deleted, so the numbers have to be
// collected while ffmpeg runs.
std::vector<std::string> ffmpeg_hls(const std::string& url, const fs::path& out) {
  return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", url, "-c", "copy", "-f", "hls",
          "-hls_time", "1", "-hls_list_size", "6", "-hls_segment_type", "fmp4", "-hls_flags", "delete_segments",
          (out / "live.m3u8").string()};
}

struct Delays {
  double median = 0, worst = 0;
  std::size_t n = 0;
};

// Uses the segment number as an index into the arrival times: segment 3 listed at 103.2 and
// arrived at 103.0 gives 0.2 s. Segments without a recorded arrival are left out.
Delays delays(const std::map<std::uint64_t, double>& listed, const std::vector<double>& arrived) {
  std::vector<double> d;
  for (auto [seq, t] : listed)
    if (seq < arrived.size()) d.push_back(t - arrived[seq]);
  if (d.empty()) return {};
  std::sort(d.begin(), d.end());
  // With an even count this is the upper of the two middle values: 14 delays give index 7, the
  // eighth smallest.
  return {d[d.size() / 2], d.back(), d.size()};
}

// Segment numbers in an ffmpeg playlist file ("live{N}.m4s").
std::vector<std::uint64_t> ffmpeg_listed(const fs::path& playlist) {
  std::vector<std::uint64_t> out;
  std::ifstream f(playlist);
  // A playlist that does not exist yet gives no lines and so an empty list. stoull stops at the
  // dot, so "live12.m4s" yields 12.
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("live") && line.ends_with(".m4s")) out.push_back(std::stoull(line.substr(4)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  // The process id keeps the directories of two simultaneous runs apart.
  fs::path dir = fs::temp_directory_path() / fmt::format("tk-bench-relay-{}", getpid());
  fs::create_directories(dir);
  fs::path file = fs::path(argv[0]).parent_path() / fmt::format("bench-1080p-{}s.mp4", seconds);
  if (!fs::exists(file)) {
    std::puts("making the 1080p stream with ffmpeg…");
    // Keyframes come every 25 frames and scene cuts add none, so frag_keyframe makes one fragment
    // a second; the code below takes the fragment count as the length in seconds. The rename at
    // the end keeps an unfinished clip from being reused.
    auto cmd = fmt::format(
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=1920x1080:r=25,noise=alls=8:allf=t "
        "-f lavfi -i sine=f=440:r=44100 -t {} -c:v libx264 -preset veryfast -tune zerolatency -g 25 "
        "-sc_threshold 0 -b:v 4M -maxrate 4M -bufsize 8M -pix_fmt yuv420p -c:a libmp3lame -b:a 64k "
        "-movflags frag_keyframe+empty_moov+default_base_moof -f mp4 '{}.part' && mv '{}.part' '{}'",
        seconds, file.string(), file.string(), file.string());
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  Stream stream = load(file);
  std::size_t bytes = stream.init.size();
  for (const auto& f : stream.fragments) bytes += f.size();
  // Dividing by the fragment count gives the rate: 30 MB in 60 fragments is 4 Mbit/s.
  fmt::print("stream: {} fragments, {:.1f} MB, {:.2f} Mbit/s\n", stream.fragments.size(), bytes / 1e6,
             bytes * 8 / 1e6 / stream.fragments.size());

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 4);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t src_port = ntohs(a.sin_port);
  pid_t source = fork();  // before any thread of ours exists
  if (source == 0) serve(listener, stream, dir);
  // The source holds its own copy of the listening socket; this process only needs the port.
  close(listener);

  config::ServerConfig server;
  server.host = "127.0.0.1";
  server.port = src_port;
  auto origin = fmt::format("http://127.0.0.1:{}/cameras/1/streaming", src_port);
  // With 60 fragments, numbers 0 to 58 are published, so the wait below ends when next_seq reaches
  // 59.
  std::size_t last = stream.fragments.size() - 1;  // the last fragment is never published
  double minutes = stream.fragments.size() / 60.0;

  // CPU per minute of stream.
  double relay_cpu = 0, ffmpeg_cpu = 0;
  {
    auto relay = relay::Relay::start();
    if (!relay) return 1;
    // Read after the relay has started and again before it stops, so neither its start nor its
    // teardown is in the figure.
    double cpu0 = self_cpu();
    (void)(*relay)->tune(server, 1, "fast");
    while ((*relay)->state().get()->next_seq < last) std::this_thread::sleep_for(20ms);
    relay_cpu = self_cpu() - cpu0;
    (void)(*relay)->stop();
    wait_for_arrivals(dir, "fast");
    // The times are not needed here; the call only removes the file, so that the wait after
    // ffmpeg's run does not end on the relay's file.
    arrivals(dir, "fast");
  }
  {
    fs::path out = dir / "fast";
    fs::create_directories(out);
    pid_t ff = spawn(ffmpeg_hls(origin + "/fast.mp4", out));
    int status = 0;
    rusage r{};
    // wait4 reports the usage of this one child. It spans ffmpeg's whole life, startup included.
    wait4(ff, &status, 0, &r);
    ffmpeg_cpu = cpu_s(r);
    wait_for_arrivals(dir, "fast");
    arrivals(dir, "fast");
  }
  fmt::print("CPU per minute of stream: relay {:.3f} s, ffmpeg -c copy -f hls {:.3f} s\n", relay_cpu / minutes,
             ffmpeg_cpu / minutes);

  // Delay from arrival to listing, paced in real time.
  std::size_t paced_n = std::min<std::size_t>(stream.fragments.size(), 15);
  std::map<std::uint64_t, double> relay_listed, ffmpeg_listed_at;
  {
    auto relay = relay::Relay::start();
    if (!relay) return 1;
    (void)(*relay)->tune(server, 1, "paced");
    auto until = Clock::now() + std::chrono::seconds(paced_n + 3);
    while (Clock::now() < until) {
      auto seqs = (*relay)->state().with([](relay::RelayState& s) {
        std::vector<std::uint64_t> v;
        for (const auto& g : s.segments) v.push_back(g.seq);
        return v;
      });
      double t = now_s();
      // emplace leaves an existing entry alone, so each segment keeps the time it was first seen
      // listed, however often later polls find it again.
      for (auto q : *seqs) relay_listed.emplace(q, t);
      // The pause adds about a millisecond of uncertainty to each listing time, little beside
      // fragments a second apart.
      std::this_thread::sleep_for(1ms);
    }
    (void)(*relay)->stop();
  }
  // Comes after the relay has stopped, because the source writes its times only once the
  // connection has ended or the whole stream is out.
  wait_for_arrivals(dir, "paced");
  auto relay_arrived = arrivals(dir, "paced");
  {
    fs::path out = dir / "paced";
    fs::create_directories(out);
    pid_t ff = spawn(ffmpeg_hls(origin + "/paced.mp4", out));
    auto until = Clock::now() + std::chrono::seconds(paced_n + 3);
    while (Clock::now() < until) {
      double t = now_s();
      for (auto q : ffmpeg_listed(out / "live.m3u8")) ffmpeg_listed_at.emplace(q, t);
      std::this_thread::sleep_for(1ms);
    }
    // Ending ffmpeg closes its connection, which lets the source finish and write the arrivals
    // file awaited below.
    kill(ff, SIGTERM);
    waitpid(ff, nullptr, 0);
  }
  wait_for_arrivals(dir, "paced");
  auto ffmpeg_arrived = arrivals(dir, "paced");
  // fd holds ffmpeg's delays here, not a file descriptor.
  auto rd = delays(relay_listed, relay_arrived), fd = delays(ffmpeg_listed_at, ffmpeg_arrived);
  fmt::print("arrival to listing, 1 s fragments: relay median {:.3f} s, worst {:.3f} s ({} segments); "
             "ffmpeg median {:.3f} s, worst {:.3f} s ({} segments)\n",
             rd.median, rd.worst, rd.n, fd.median, fd.worst, fd.n);

  // The source loops until it gets a signal. It is reaped before the directory goes, so it cannot
  // write there during the removal.
  kill(source, SIGTERM);
  waitpid(source, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
