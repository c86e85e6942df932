#pragma once
// The camera's sound beside the decoded picture: one fetch of the server's stream with sound,
// started by the first listener after each change of URL, whose sound-track samples go out
// untouched, one message per fragment, to every listener of "/decoded.mp3".
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "decoder/picture.hpp"
#include "runtime/runtime.hpp"

namespace tk::decoder {

inline constexpr std::size_t kAudioCapacity = 16;

using Sound = runtime::Broadcast<Bytes>;

class Audio {
 public:
  // No URL and no task.
  // `pause` before each reconnection; `stall`: how long a silent server is waited for.
  static std::shared_ptr<Audio> create(runtime::milliseconds pause = runtime::milliseconds(3000),
                                       runtime::milliseconds stall = runtime::milliseconds(15000));
  ~Audio();
  Audio(const Audio&) = delete;
  Audio& operator=(const Audio&) = delete;

  // A changed URL (or none) aborts the running fetch; the next subscription starts one.
  void tune(std::optional<std::string> url);
  // A receiver of the messages sent from now on, starting the fetch if none runs; none
  // while no URL is set.
  std::optional<Sound::Receiver> subscribe();

  bool fetching();

 private:
  Audio(runtime::milliseconds pause, runtime::milliseconds stall)
      : sender_(kAudioCapacity), pause_(pause), stall_(stall) {}

  // Lock order: task_m_, then url_m_.
  std::mutex task_m_;
  std::shared_ptr<runtime::Task> task_;
  std::mutex url_m_;
  std::optional<std::string> url_;
  Sound sender_;
  runtime::milliseconds pause_;
  runtime::milliseconds stall_;
};

// One connection of the fetch: returns the text of the failure that ended it (empty when
// stopped). A server silent for `stall` ends it.
std::string stream_audio(std::stop_token st, const std::string& url, Sound& sender,
                         runtime::milliseconds stall = runtime::milliseconds(15000));

}  // namespace tk::decoder
