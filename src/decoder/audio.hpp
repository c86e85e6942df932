#pragma once
// The camera's sound beside the decoded picture: one fetch of the server's stream with sound,
// started by the first listener after each change of URL, whose sound-track samples go out,
// one message per fragment, to every listener of "/decoded.mp3": MP3 as it comes, AAC in
// ADTS framing. Each URL's sound format is learned from the head of its stream when it is
// tuned, so the page is offered only sound it can play.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "core/result.hpp"
#include "decoder/demand.hpp"
#include "decoder/picture.hpp"
#include "decoder/sound_format.hpp"
#include "runtime/runtime.hpp"

namespace tk::decoder {

inline constexpr std::size_t kAudioCapacity = 16;

// One fragment's sound as the page takes it, and the Content-Type it belongs to: a listener
// takes only the pieces of the type its response was opened with.
struct SoundPiece {
  std::string content_type;
  Bytes bytes;
};

using Sound = runtime::Broadcast<SoundPiece>;

// Whether the page can play sound of this format from "/decoded.mp3".
inline bool page_plays(const SoundFormat& f) { return f.kind == SoundKind::Mp3 || f.kind == SoundKind::Aac; }

class Audio {
 public:
  // No URL and no task.
  // `pause` before each reconnection; `stall`: how long a silent server is waited for;
  // `idle`: how long the fetch goes on without a listener.
  static std::shared_ptr<Audio> create(runtime::milliseconds pause = runtime::milliseconds(3000),
                                       runtime::milliseconds stall = runtime::milliseconds(15000),
                                       runtime::milliseconds idle = kIdleGrace);
  ~Audio();
  Audio(const Audio&) = delete;
  Audio& operator=(const Audio&) = delete;

  // A changed URL (or none) aborts the running fetch, and starts learning the new URL's
  // sound format; the next subscription starts a fetch.
  void tune(std::optional<std::string> url);
  // A receiver of the messages sent from now on, starting the fetch if none runs (or opening
  // again the one closed for want of listeners); none while no URL is set.
  std::optional<Sound::Receiver> subscribe();

  // The tuned URL's sound format, waiting up to `limit` while it is being learned (a
  // learning that failed starts again). None without a URL or while it is not known.
  std::optional<SoundFormat> format(std::stop_token st, runtime::milliseconds limit);

  // What "/decoded.mp3" can answer without waiting.
  struct Offer {
    bool tuned = false;
    std::optional<SoundFormat> format;  // once learned
  };
  Offer offer();

  bool fetching();

 private:
  // What is known of the tuned URL's sound format; shared with the task that learns it.
  struct Knowledge {
    std::mutex m;
    std::condition_variable_any changed;
    std::uint64_t learning = 0;  // the number of the learning whose answer counts
    bool busy = false;           // that learning runs
    std::optional<SoundFormat> format;
    // The URLs whose sound the log has told the page cannot play: told once a run, however
    // often cycling comes back to them.
    std::set<std::string> told;
  };

  Audio(runtime::milliseconds pause, runtime::milliseconds stall, runtime::milliseconds idle)
      : sender_(kAudioCapacity),
        demand_(std::make_shared<Demand>(idle, [sender = sender_] { return sender.unread_since(); })),
        pause_(pause),
        stall_(stall),
        idle_(idle) {}
  // Under task_m_, with the URL to learn about.
  void start_learning(const std::string& url);

  // Lock order: task_m_, then url_m_, then knowledge_->m.
  std::mutex task_m_;
  std::shared_ptr<runtime::Task> task_;
  std::shared_ptr<runtime::Task> learner_;
  std::mutex url_m_;
  std::optional<std::string> url_;
  std::shared_ptr<Knowledge> knowledge_ = std::make_shared<Knowledge>();
  Sound sender_;
  std::shared_ptr<Demand> demand_;
  runtime::milliseconds pause_;
  runtime::milliseconds stall_;
  runtime::milliseconds idle_;
};

// One connection of the fetch: returns the text of the failure that ended it (empty when
// stopped). A server silent for `stall` ends it.
std::string stream_audio(std::stop_token st, const std::string& url, Sound& sender,
                         runtime::milliseconds stall = runtime::milliseconds(15000));

// The sound format of the stream at `url`, from its head (the connection ends once the
// "moov" is read), or the text of what went wrong.
Result<SoundFormat> learn_sound(std::stop_token st, const std::string& url,
                                runtime::milliseconds stall = runtime::milliseconds(15000));

}  // namespace tk::decoder
