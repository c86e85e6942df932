#include "decoder/audio.hpp"

#include <fmt/format.h>

#include "api/http.hpp"
#include "decoder/fetch.hpp"
#include "fmp4/fmp4.hpp"
#include "log/log.hpp"

namespace tk::decoder {

namespace {

// Lets a worker wait for an aborted task to end, so the caller does not.
void abandon(std::shared_ptr<runtime::Task> task) {
  if (!task) return;
  task->abort();
  runtime::spawn([task] { task->join(); });
}

fmp4::ByteView bytes_of(std::string_view chunk) {
  return {reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()};
}

}  // namespace

std::shared_ptr<Audio> Audio::create(runtime::milliseconds pause, runtime::milliseconds stall) {
  return std::shared_ptr<Audio>(new Audio(pause, stall));
}

Audio::~Audio() {
  if (task_) {
    task_->abort();
    task_->join();
  }
}

void Audio::tune(std::optional<std::string> url) {
  std::lock_guard task_lock(task_m_);
  std::lock_guard url_lock(url_m_);
  if (url_ == url) return;
  url_ = std::move(url);
  abandon(std::exchange(task_, nullptr));
}

std::optional<Sound::Receiver> Audio::subscribe() {
  std::lock_guard task_lock(task_m_);
  std::unique_lock url_lock(url_m_);
  if (!url_) return std::nullopt;
  std::string url = *url_;
  url_lock.unlock();
  if (!task_) {
    task_ = std::make_shared<runtime::Task>([url, sender = sender_, pause = pause_,
                                             stall = stall_](std::stop_token st) mutable {
      for (;;) {
        std::string why = stream_audio(st, url, sender, stall);
        if (st.stop_requested()) return;
        log::write("error", fmt::format("звук: {}", why));
        if (!runtime::sleep_for(st, pause)) return;
      }
    });
  }
  return sender_.subscribe();
}

bool Audio::fetching() {
  std::lock_guard task_lock(task_m_);
  return task_ != nullptr;
}

std::string stream_audio(std::stop_token st, const std::string& url, Sound& sender, runtime::milliseconds stall) {
  auto client = api::build_client();
  if (!client) return client.error().display();

  fmp4::BoxReader reader;
  std::optional<std::uint32_t> track;
  std::optional<fmp4::Bytes> moof;
  std::optional<std::string> fault;

  auto handle = [&](fmp4::Mp4Box& box) {
    switch (box.kind) {
      case fmp4::Mp4BoxKind::Init:
        if (auto id = fmp4::audio_track_id(box.data)) track = id;
        break;
      case fmp4::Mp4BoxKind::Moof:
        moof = std::move(box.data);
        break;
      case fmp4::Mp4BoxKind::Mdat: {
        auto held = std::exchange(moof, std::nullopt);
        if (!track || !held) break;
        auto ranges = fmp4::track_samples(*held, box.data, *track);
        if (ranges.empty()) break;
        std::size_t total = 0;
        for (const auto& r : ranges) total += r.length;
        Bytes message;
        message.reserve(total);
        for (const auto& r : ranges)
          message.insert(message.end(), box.data.begin() + r.start, box.data.begin() + r.start + r.length);
        // An aborted fetch sends nothing more: its camera is no longer the one tuned.
        if (!st.stop_requested()) sender.send(std::move(message));
        break;
      }
      case fmp4::Mp4BoxKind::Other:
        break;
    }
  };

  api::HttpRequest req = live_request(url, st, stall);
  req.read_body_if = [](long status) { return status >= 200 && status <= 299; };
  req.on_data = [&](std::string_view chunk) {
    try {
      for (auto& box : reader.push(bytes_of(chunk))) handle(box);
    } catch (const std::exception& e) {
      fault = e.what();
      return false;
    }
    if (reader.unusable()) fault = *reader.fault();
    return !fault && !st.stop_requested();
  };
  auto ex = client->send(req);

  if (st.stop_requested()) return {};
  if (auto broken = broken_connection(ex, stall)) return *broken;
  if (fault) return *fault;
  return "поток закончился";
}

}  // namespace tk::decoder
