#pragma once
// The H.265 decoder: libavcodec with frame threads behind its Annex B parser. NAL units go
// in one by one; pictures come out through a callback as they are ready.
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

  // Hands out every picture the parser and the decoding threads still hold back. Frame
  // threads keep the last pictures of a run until more input comes; calling this at the end
  // of a fragment gets them out now. The decoder then starts afresh: it needs the parameter
  // sets again and goes on from the next random access point.
  void drain(const PictureSink& sink);

  struct Impl;

 private:
  explicit H265Decoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tk::decoder
