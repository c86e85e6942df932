// The video record, its start, the wake path from libmpv's threads to one queued main-thread
// pass, and the "stream-status" events.
#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "state/state.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"
#include "video/internal.hpp"
#include "video/presenter.hpp"
#include "video/video.hpp"

namespace tk::video {

namespace {

// Never destroyed: the video lives as long as the process, and the "mpv-wake" thread may still
// hold it while static destructors run at exit; its GTK parts must not be torn down off the
// main thread after the loop has gone.
std::mutex& registry_m = *new std::mutex;
std::shared_ptr<Video>& registered = *new std::shared_ptr<Video>;
// The refresh interval and the stall watch run for the life of the program; only tests end them.
std::vector<runtime::Task*>& intervals = *new std::vector<runtime::Task*>;

void install(std::shared_ptr<Video> video) {
  std::lock_guard lk(registry_m);
  registered = std::move(video);
}

void start_interval(AppState& app, std::chrono::milliseconds period, void (*tick)(AppState&)) {
  auto* task = new runtime::Task([app = &app, period, tick](std::stop_token st) {
    // The first tick at once; a late tick is not made up for, the next comes a period after it.
    do {
      try {
        tick(*app);
      } catch (const std::exception& e) {
        log::error(e.what());
      }
    } while (runtime::sleep_for(st, period));
  });
  std::lock_guard lk(registry_m);
  intervals.push_back(task);
}

void wake_loop(std::shared_ptr<WakeChannel> channel, AppState* app) {
  pthread_setname_np(pthread_self(), "mpv-wake");
  while (channel->recv()) schedule_pass(*app);
}

}  // namespace

void WakeChannel::try_send() {
  std::lock_guard lk(m_);
  if (closed_ || message_) return;
  message_ = true;
  cv_.notify_one();
}

bool WakeChannel::recv() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return message_ || closed_; });
  if (!message_) return false;
  message_ = false;
  return true;
}

void WakeChannel::close() {
  std::lock_guard lk(m_);
  closed_ = true;
  cv_.notify_all();
}

WakeHandle::WakeHandle(std::shared_ptr<WakeChannel> channel)
    : sender_(std::make_shared<Sender>(std::move(channel))) {}

std::function<void()> WakeHandle::closure() const {
  return [sender = sender_] { sender->channel->try_send(); };
}

Video::Video(AppState& a, WakeHandle w, player::Player active, std::unique_ptr<SurfaceCell> s)
    : app(&a),
      wake(std::move(w)),
      players("плееры отравлены", std::move(active)),
      surface("surface отравлен", std::move(s)) {}

Video::~Video() = default;

std::shared_ptr<Video> current() {
  std::lock_guard lk(registry_m);
  return registered;
}

Status start(AppState& app, std::unique_ptr<SurfaceCell> surface) {
  auto channel = std::make_shared<WakeChannel>();
  WakeHandle wake(channel);
  try {
    // Never joined: it ends when the last sender is gone.
    std::thread(wake_loop, channel, &app).detach();
  } catch (const std::system_error& e) {
    return err(fmt::format("поток пробуждений mpv: {}", e.what()));
  }
  auto player = player::Player::create(wake.closure());
  if (!player) return err(player.error());

  // Held to the end: a set_muted or play that comes meanwhile waits and then finds the record.
  auto pending = pending_queue().lock();

  auto video = std::make_shared<Video>(app, wake, std::move(player.value()), std::move(surface));
  install(video);
  log::info("окно видео создано");
  start_interval(app, std::chrono::seconds(60), refresh_tick);
  start_interval(app, std::chrono::seconds(1), stall_tick);

  if (auto muted = std::exchange(pending->muted, std::nullopt)) {
    auto players = video->players.lock();
    if (Status s = players->set_muted(*muted); !s) log::error(s.error());
  }
  if (auto url = std::exchange(pending->url, std::nullopt)) {
    if (Status s = load(app, *video, *url); !s) log::error(s.error());
  }
  return {};
}

void schedule_pass(AppState& app) {
  auto video = current();
  if (!video) return;
  // A queued pass that has not started sees everything that happened meanwhile.
  if (video->scheduled.exchange(true)) return;
  platform::queue_job([app = &app] { run_pass(*app); });
}

void emit_status(Video& video, std::string_view status) {
  std::uint64_t seq = video.status_seq.fetch_add(1) + 1;
  (void)shell::emit_to("widget", "stream-status", fmt::format(R"({{"status":"{}","seq":{}}})", status, seq));
}

const char* retry_status(const FailureRun& run) {
  return run.shown == Failure::None ? "connecting" : failure_status(run.shown, run.certificate);
}

void reset_for_tests() {
  std::vector<runtime::Task*> tasks;
  std::shared_ptr<Video> video;
  {
    std::lock_guard lk(registry_m);
    tasks = std::exchange(intervals, {});
    video = std::exchange(registered, nullptr);
  }
  for (auto* task : tasks) {
    task->abort();
    task->join();
    delete task;
  }
  auto pending = pending_queue().lock();
  *pending = Pending{};
}

}  // namespace tk::video
