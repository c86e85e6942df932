#pragma once
// Decoded pictures and their JPEG form: the 8-bit 4:2:0 planes the encoder takes, made from
// 8- or 16-bit planes, and a TurboJPEG encoder that compresses them at a fixed quality.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tk::decoder {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kJpegQuality = 80;

// One plane of a decoded picture.
struct PlaneView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;    // samples held
  std::size_t stride = 0;  // samples from the start of one row to the next
  bool wide = false;       // 16-bit little-endian samples, else 8-bit
};

// A 4:2:0 picture: Y has `width` samples per row, Cb and Cr (width + 1) / 2 per row and one
// row for every two picture rows. Empty chroma planes mean a picture without colour.
struct PictureView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bit_depth = 8;
  PlaneView y, cb, cr;
  // Samples in the video range (luma 16 to 235, chroma 16 to 240), as H.265 streams have
  // them unless they say otherwise. A JPEG is full range: such samples are stretched.
  bool limited = false;
  // The shape of one sample, width to height (the stream's sample aspect ratio): a D1
  // camera's 704 × 576 samples of 12:11 fill a 4:3 screen. 1:1 when the stream says nothing.
  std::uint32_t sar_width = 1, sar_height = 1;
};

// A decoded picture that keeps its planes alive for as long as it is held.
struct Picture {
  PictureView view;
  std::shared_ptr<const void> hold;
};

// 8-bit planes as the encoder reads them: whole 16 × 16 blocks (8 × 8 in Cb and Cr), the
// picture's last column and row repeated out to the block edges.
struct Yuv420 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t y_stride = 0, c_stride = 0;  // samples per row
  Bytes y, cb, cr;
};

inline std::size_t chroma_width(std::uint32_t width) { return (std::size_t{width} + 1) / 2; }
inline std::size_t chroma_height(std::uint32_t height) { return (std::size_t{height} + 1) / 2; }

// 16-bit samples are shifted right by bit depth - 8 (when the depth is at least 8) and keep
// their low 8 bits; 8-bit samples are copied. Samples of a limited picture are then
// stretched to full range (luma 16 to 235 becomes 0 to 255, chroma 16 to 240 becomes 0 to
// 255 around 128). A sample the plane does not hold reads as 0 in Y and 128 in Cb and Cr.
// `out` is reused between pictures.
void to_yuv420(const PictureView& picture, Yuv420& out);

// The picture's size in square pixels, the size its JPEG gets (web engines draw a JPEG's
// pixels square, whatever its density fields say): wider samples widen the picture, taller
// ones make it taller, so no sample is lost. The picture's own size for square samples, an
// unknown shape (0) or a size past the JPEG limit of 65535.
std::pair<std::uint32_t, std::uint32_t> square_size(const PictureView& picture);

// The planes resampled (bilinear) to a picture of width × height, padded as to_yuv420 pads.
void resample(const Yuv420& in, std::uint32_t width, std::uint32_t height, Yuv420& out);

// Whether the encoder can read the planes in place: 8-bit full range, whole blocks, every
// sample held. (The encoder reads whole blocks; beyond the picture a decoder's buffer holds
// no picture.)
bool encodable_as_is(const PictureView& picture);

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(JpegEncoder&&) noexcept;
  JpegEncoder& operator=(JpegEncoder&&) noexcept;

  // A baseline JPEG of the picture at kJpegQuality, or the encoder's error text.
  Result<Bytes> encode(const PictureView& picture);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// JPEG encoders on threads of their own, so that decoding goes on while pictures are
// compressed. The results reach the sink one at a time and in the order submitted.
class JpegPool {
 public:
  using Sink = std::function<void(Result<Bytes>)>;

  JpegPool(unsigned threads, Sink sink);
  ~JpegPool();  // finishes what was submitted
  JpegPool(const JpegPool&) = delete;
  JpegPool& operator=(const JpegPool&) = delete;

  // A picture to encode (or the error that stands in its place). Waits while a few are
  // already waiting, so pictures never pile up.
  void submit(Result<Picture> picture);
  // Waits until every submitted picture went to the sink.
  void wait_idle();

 private:
  struct Job {
    std::uint64_t seq;
    Result<Picture> picture;
  };
  void work();

  Sink sink_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Job> queue_;
  std::map<std::uint64_t, Result<Bytes>> done_;
  std::uint64_t next_seq_ = 0, next_out_ = 0;
  std::size_t capacity_;
  bool emitting_ = false, closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tk::decoder
