#pragma once
// What the decoder hands out: the broadcast of JPEG frames and the first-frame flag, both
// tied to a tune generation so that a connection of an earlier tune, whose decoding thread
// may still be draining its queue, never broadcasts a picture or raises the flag.
#include <cstdint>
#include <mutex>
#include <optional>

#include "decoder/demand.hpp"
#include "decoder/picture.hpp"
#include "runtime/runtime.hpp"

namespace tk::decoder {

inline constexpr std::size_t kFrameCapacity = 64;

using Frames = runtime::Broadcast<Bytes>;

class Output {
 public:
  explicit Output(runtime::milliseconds idle_grace = kIdleGrace)
      : frames_(kFrameCapacity), demand_(idle_grace, [frames = frames_] { return frames.unread_since(); }) {}

  Frames& frames() { return frames_; }
  runtime::WatchFlag& ready() { return ready_; }
  // Readers of the frames, start commands and requests: the connection runs while wanted.
  Demand& demand() { return demand_; }

  // A request for the pictures: a connection closed for want of readers opens again, and
  // the flag waits for its first picture.
  void request();

  // Ends the current generation and returns the next one; a new tune also clears the flag.
  std::uint64_t next_generation(bool clear_flag);
  bool current(std::uint64_t generation) const;
  // The generation gave pictures, and none for `bound`: its connection hangs or is gone.
  bool stopped_giving(runtime::milliseconds bound) const;

  // Broadcasts the picture and raises the flag, unless the generation has ended or the
  // connection was closed for want of readers.
  bool publish(std::uint64_t generation, Bytes jpeg);

 private:
  mutable std::mutex m_;  // makes the generation check and the publication one step
  std::uint64_t generation_ = 0;
  std::optional<runtime::Clock::time_point> last_picture_;  // of this generation
  Frames frames_;
  runtime::WatchFlag ready_;
  Demand demand_;
};

}  // namespace tk::decoder
