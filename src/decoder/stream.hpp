#pragma once
// One connection's decoding: the camera's fragmented MP4 in chunks of any size in, one
// JPEG per decoded picture out.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "decoder/h265.hpp"
#include "decoder/picture.hpp"
#include "fmp4/fmp4.hpp"

namespace tk::decoder {

using ByteView = std::span<const std::uint8_t>;

// The NAL units of an "mdat" box (header included), each behind a big-endian length of
// `length_size` bytes. A length of 0 or one running past the box ends the walk.
std::vector<ByteView> mdat_nal_units(ByteView mdat, unsigned length_size);

class StreamDecoder {
 public:
  using JpegSink = std::function<void(Bytes jpeg)>;

  static Result<StreamDecoder> create(JpegSink sink);

  // Handles one received chunk. `more_waiting`: further chunks are already at hand, so the
  // pictures held back at the end of a fragment will come out with them anyway. An error
  // when the stream cannot be cut into boxes any further: the connection is then useless.
  Status push(ByteView chunk, bool more_waiting = false);

  // JPEGs come out in picture order, from the encoders' threads; after a fragment's end they
  // are all out by the time push returns (but for pictures the stream reorders past it).

  // The end of the stream: the pictures still held back come out too.
  void finish();

 private:
  StreamDecoder(std::unique_ptr<H265Decoder> h265, JpegSink sink);
  void handle_mdat(ByteView mdat, bool more_waiting);
  PictureSink to_pool();

  fmp4::BoxReader reader_;
  std::unique_ptr<H265Decoder> h265_;
  std::unique_ptr<JpegPool> jpeg_;
  unsigned length_size_ = 0;  // 0 until a decoder configuration record came
};

}  // namespace tk::decoder
