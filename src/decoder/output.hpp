#pragma once
// What the decoder hands out: the broadcast of JPEG frames and the first-frame flag, both
// tied to a tune generation so that a connection of an earlier tune, whose decoding thread
// may still be draining its queue, never broadcasts a picture or raises the flag.
#include <cstdint>
#include <mutex>

#include "decoder/picture.hpp"
#include "runtime/runtime.hpp"

namespace tk::decoder {

inline constexpr std::size_t kFrameCapacity = 64;

using Frames = runtime::Broadcast<Bytes>;

class Output {
 public:
  Output() : frames_(kFrameCapacity) {}

  Frames& frames() { return frames_; }
  runtime::WatchFlag& ready() { return ready_; }

  // Ends the current generation and returns the next one; a new tune also clears the flag.
  std::uint64_t next_generation(bool clear_flag);
  bool current(std::uint64_t generation) const;

  // Broadcasts the picture and raises the flag, unless the generation has ended.
  bool publish(std::uint64_t generation, Bytes jpeg);

 private:
  mutable std::mutex m_;  // makes the generation check and the publication one step
  std::uint64_t generation_ = 0;
  Frames frames_;
  runtime::WatchFlag ready_;
};

}  // namespace tk::decoder
