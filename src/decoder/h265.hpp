#pragma once
// The H.265 decoder: libavcodec with frame threads. NAL units go in one by one and are
// gathered into access units (whole pictures, what frame threads decode); pictures come out
// through a callback as they are ready.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/result.hpp"
#include "decoder/picture.hpp"

namespace tk::decoder {

// A decoded picture, or why it cannot be encoded.
using PictureSink = std::function<void(Result<Picture>)>;

class H265Decoder {
 public:
  static Result<std::unique_ptr<H265Decoder>> create();
  ~H265Decoder();

  // One NAL unit without start code or length prefix. A unit the decoder rejects is logged
  // and costs only itself.
  void feed(std::span<const std::uint8_t> nal, const PictureSink& sink);

  // Hands out the pictures the decoding threads still hold back, without ending the stream:
  // frame threads keep the last pictures of a run until more input comes, and calling this
  // at the end of a fragment gets them out now. The references stay, so the next fragment
  // may start anywhere. Pictures the stream itself reorders come out with later pictures.
  void drain(const PictureSink& sink);

  // The end of the stream: every picture still held comes out, the reordered ones too.
  // Nothing may be fed after it.
  void finish(const PictureSink& sink);

  struct Impl;

 private:
  explicit H265Decoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tk::decoder
