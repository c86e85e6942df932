/*
 * Serves the live sound of one tuned url with two background tasks. Tuning starts a learner that
 * reads the head of the stream to find the sound format; the first subscribe after it starts a
 * fetch that cuts sound out of the stream and sends it to the receivers, reconnecting after a
 * pause. Locks are taken in the order task_m_, url_m_, knowledge_->m. The tasks hold copies or
 * shared pointers, not the Audio itself, so they can outlive a retune.
 */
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
  // abort does not wait; the joining worker holds its own reference, so the task object lives
  // until its thread has ended.
  task->abort();
  runtime::spawn([task] { task->join(); });
}

fmp4::ByteView bytes_of(std::string_view chunk) {
  return {reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()};
}

// The head of a stream is its "ftyp" and "moov"; a stream that has sent this much without a
// "moov" has none to give.
constexpr std::size_t kLargestHead = 1u << 20;

constexpr const char* kNoHead = "поток начался без описания дорожек";

bool is_moov(const fmp4::Mp4Box& box) { return box.kind == fmp4::Mp4BoxKind::Init && box.type() == "moov"; }

}  // namespace

std::shared_ptr<Audio> Audio::create(runtime::milliseconds pause, runtime::milliseconds stall,
                                     runtime::milliseconds idle) {
  return std::shared_ptr<Audio>(new Audio(pause, stall, idle));
}

Audio::~Audio() {
  for (auto* task : {&task_, &learner_}) {
    if (!*task) continue;
    (*task)->abort();
    (*task)->join();
  }
}

// Called with task_m_ and url_m_ held, as tune and format do.
void Audio::start_learning(const std::string& url) {
  abandon(std::exchange(learner_, nullptr));
  std::uint64_t number;
  {
    std::lock_guard lk(knowledge_->m);
    // Each run takes a new number, and a run may publish only while its number is current. If run
    // 4 ends after run 5 began, it finds 5 and leaves the newer state alone.
    number = ++knowledge_->learning;
    // Set before the task exists, so a format call that follows at once waits instead of seeing a
    // failed run.
    knowledge_->busy = true;
    knowledge_->format.reset();
  }
  learner_ = std::make_shared<runtime::Task>(
      [url, knowledge = knowledge_, number, stall = stall_](std::stop_token st) {
        auto learned = learn_sound(st, url, stall);
        if (st.stop_requested()) return;
        bool tell = false;
        {
          std::lock_guard lk(knowledge->m);
          if (knowledge->learning != number) return;
          // Not busy with no format is how a failed run is recorded; format reads that as a reason
          // to try again.
          knowledge->busy = false;
          if (learned) knowledge->format = *learned;
          // insert reports true just for a url not yet in the set, so an unplayable codec is
          // logged once per url, while failures are logged every time.
          if (learned && learned->kind == SoundKind::Other) tell = knowledge->told.insert(url).second;
          knowledge->changed.notify_all();
        }
        if (!learned)
          log::write("error", fmt::format("звук: {}", learned.error()));
        else if (tell)
          log::write("error", fmt::format("звук: кодек {} страница не играет, звука не будет", learned->name));
      });
}

void Audio::tune(std::optional<std::string> url) {
  std::lock_guard task_lock(task_m_);
  std::lock_guard url_lock(url_m_);
  // Tuning to the same url keeps the running tasks and the learned format.
  if (url_ == url) return;
  url_ = std::move(url);
  abandon(std::exchange(task_, nullptr));
  if (url_) {
    start_learning(*url_);
  } else {
    abandon(std::exchange(learner_, nullptr));
    std::lock_guard lk(knowledge_->m);
    // Raising the number keeps a learner that is just finishing from publishing; clearing busy
    // lets waiting format calls return empty.
    ++knowledge_->learning;
    knowledge_->busy = false;
    knowledge_->format.reset();
    knowledge_->changed.notify_all();
  }
}

std::optional<Sound::Receiver> Audio::subscribe() {
  std::lock_guard task_lock(task_m_);
  std::unique_lock url_lock(url_m_);
  if (!url_) return std::nullopt;
  std::string url = *url_;
  // The url cannot change after this, since tune needs task_m_, which is still held.
  url_lock.unlock();
  // The receiver exists before the task starts, so it cannot miss the first message of a fetch
  // started here.
  auto rx = sender_.subscribe();
  demand_->request();
  if (!task_) {
    task_ = std::make_shared<runtime::Task>([url, sender = sender_, demand = demand_, pause = pause_,
                                             stall = stall_, idle = idle_](std::stop_token st) mutable {
      auto connect = [&](std::stop_token wanted) {
        for (;;) {
          std::string why = stream_audio(wanted, url, sender, stall);
          // Tested before logging, because a stopped stream_audio returns an empty text.
          if (wanted.stop_requested()) return;
          log::write("error", fmt::format("звук: {}", why));
          if (!runtime::sleep_for(wanted, pause)) return;
        }
      };
      while (demand->run_while_wanted(st, connect))
        log::write("info", fmt::format("звук: никто не слушает {} с, соединение закрыто", idle.count() / 1000));
    });
  }
  return rx;
}

std::optional<SoundFormat> Audio::format(std::stop_token st, runtime::milliseconds limit) {
  {
    // These locks end with the block, so the wait below does not hold up tune or offer.
    std::lock_guard task_lock(task_m_);
    std::lock_guard url_lock(url_m_);
    if (!url_) return std::nullopt;
    bool failed;
    {
      std::lock_guard lk(knowledge_->m);
      failed = !knowledge_->busy && !knowledge_->format;
    }
    if (failed) start_learning(*url_);
  }
  std::unique_lock lk(knowledge_->m);
  knowledge_->changed.wait_for(lk, st, limit, [&] { return !knowledge_->busy; });
  // Still empty after a timeout or a stop during learning, since start_learning clears it.
  return knowledge_->format;
}

Audio::Offer Audio::offer() {
  // Holding url_m_ across both reads keeps the format matched to the url, as tune changes both
  // under it.
  std::lock_guard url_lock(url_m_);
  std::lock_guard lk(knowledge_->m);
  return {url_.has_value(), knowledge_->format};
}

bool Audio::fetching() {
  std::lock_guard task_lock(task_m_);
  // The task stays through idle spells, so this is true from the first subscribe until the url
  // changes, even with no connection open.
  return task_ != nullptr;
}

Result<SoundFormat> learn_sound(std::stop_token st, const std::string& url, runtime::milliseconds stall) {
  auto client = api::build_client();
  if (!client) return err(client.error().display());

  fmp4::BoxReader reader;
  std::size_t read = 0;
  std::optional<SoundFormat> format;
  std::optional<std::string> fault;
  api::HttpRequest req = live_request(url, st, stall);
  req.read_body_if = [](long status) { return status >= 200 && status <= 299; };
  req.on_data = [&](std::string_view chunk) {
    read += chunk.size();
    try {
      for (auto& box : reader.push(bytes_of(chunk))) {
        // Returning false ends the transfer as soon as the format is known. Media before a "moov"
        // ends it too, as a fault.
        if (is_moov(box)) {
          format = sound_format(box.data);
          return false;
        }
        if (box.kind == fmp4::Mp4BoxKind::Moof || box.kind == fmp4::Mp4BoxKind::Mdat) {
          fault = kNoHead;
          return false;
        }
      }
    } catch (const std::exception& e) {
      fault = e.what();
      return false;
    }
    if (reader.unusable()) fault = *reader.fault();
    // Checked after the boxes of the chunk, so a "moov" completed by the chunk that passes the
    // limit still counts. A total of exactly 1048576 bytes reads on; one more ends it.
    if (!fault && read > kLargestHead) fault = kNoHead;
    return !fault;
  };
  auto ex = client->send(req);

  if (format) return *format;
  if (st.stop_requested()) return err("");
  if (fault) return err(*fault);
  if (auto broken = broken_connection(ex, stall)) return err(*broken);
  return err("поток закончился");
}

std::string stream_audio(std::stop_token st, const std::string& url, Sound& sender, runtime::milliseconds stall) {
  auto client = api::build_client();
  if (!client) return client.error().display();

  fmp4::BoxReader reader;
  std::optional<std::uint32_t> track;
  SoundFormat format;
  std::optional<fmp4::Bytes> moof;
  std::optional<std::string> fault;

  auto handle = [&](fmp4::Mp4Box& box) {
    switch (box.kind) {
      case fmp4::Mp4BoxKind::Init:
        // An Init box without an audio track leaves the earlier track and format in place.
        if (auto id = fmp4::audio_track_id(box.data)) {
          track = id;
          format = sound_format(box.data);
        }
        break;
      case fmp4::Mp4BoxKind::Moof:
        moof = std::move(box.data);
        break;
      case fmp4::Mp4BoxKind::Mdat: {
        // Taking the moof out pairs it with one mdat: a second mdat without its own moof is
        // dropped, as is sound before the track is known.
        auto held = std::exchange(moof, std::nullopt);
        if (!track || !held) break;
        auto ranges = fmp4::track_samples(*held, box.data, *track);
        if (ranges.empty()) break;
        Bytes message = page_sound(format, box.data, ranges);
        // An aborted fetch sends nothing more: its camera is no longer the one tuned.
        if (!message.empty() && !st.stop_requested()) sender.send({content_type(format), std::move(message)});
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
