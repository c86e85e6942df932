/*
 * Turns decoded 4:2:0 pictures into JPEGs. Each JpegPool worker owns a JpegEncoder, whose encode
 * hands the decoder's planes straight to TurboJPEG when encodable_as_is allows, and otherwise goes
 * through to_yuv420 and, for samples that are not square, resample. Jobs carry a sequence number,
 * and finished results wait in done_ until their number is next, so the sink sees them in the
 * order submitted. The pool's mutex guards that state and is let go while a thread encodes or runs
 * the sink.
 */
#include "decoder/picture.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tk::decoder {

namespace {

std::size_t pad(std::size_t v, std::size_t block) { return (v + block - 1) / block * block; }

enum class Stretch { None, Luma, Chroma };

// Video range to full range: luma (v - 16) × 255 / 219, chroma (v - 128) × 255 / 224 + 128,
// in 16-bit fixed point (298 / 256 and 291 / 256), clamped. The vector form and the one
// for the row's tail give the same values. `in` may be `out`.
std::uint8_t stretch_luma(unsigned v) {
  unsigned s = v > 16 ? v - 16 : 0;
  return static_cast<std::uint8_t>(std::min(((s * 256 + 128) * 298) >> 16, 255u));
}
std::uint8_t stretch_chroma(unsigned v) {
  int d = static_cast<int>(v) - 128;
  int t = ((d * 256 + 128) * 291) >> 16;
  return static_cast<std::uint8_t>(std::clamp(t + 128, 0, 255));
}

void stretch_row(const std::uint8_t* in, std::uint8_t* out, std::size_t n, Stretch kind) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // `half` fills the low byte that the shift or unpack left at zero, so the OR does the work of +
  // 128 in the scalar functions.
  const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128);
  if (kind == Stretch::Luma) {
    const __m128i black = _mm_set1_epi8(16), mul = _mm_set1_epi16(298);
    for (; i + 16 <= n; i += 16) {
      __m128i v = _mm_subs_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), black);
      __m128i lo = _mm_or_si128(_mm_slli_epi16(_mm_unpacklo_epi8(v, zero), 8), half);
      __m128i hi = _mm_or_si128(_mm_slli_epi16(_mm_unpackhi_epi8(v, zero), 8), half);
      // The multiply is unsigned because lanes reach 61312, past signed 16 bits; the products'
      // high halves reach only 278, which the saturating pack clamps to 255.
      __m128i r = _mm_packus_epi16(_mm_mulhi_epu16(lo, mul), _mm_mulhi_epu16(hi, mul));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), r);
    }
  } else if (kind == Stretch::Chroma) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80)), mul = _mm_set1_epi16(291);
    for (; i + 16 <= n; i += 16) {
      // v - 128 as signed bytes, then placed in the high byte of each 16-bit lane.
      __m128i d = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), flip);
      __m128i lo = _mm_or_si128(_mm_unpacklo_epi8(zero, d), half);
      __m128i hi = _mm_or_si128(_mm_unpackhi_epi8(zero, d), half);
      __m128i r = _mm_packus_epi16(_mm_add_epi16(_mm_mulhi_epi16(lo, mul), half),
                                   _mm_add_epi16(_mm_mulhi_epi16(hi, mul), half));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), r);
    }
  }
#endif
  // Finishes the last n % 16 samples, or the whole row without SSE2. Stretch::None writes nothing,
  // so a caller passing it must already have the samples in `out`.
  if (kind == Stretch::Luma)
    for (; i < n; ++i) out[i] = stretch_luma(in[i]);
  else if (kind == Stretch::Chroma)
    for (; i < n; ++i) out[i] = stretch_chroma(in[i]);
}

// Writes rows × cols 8-bit samples of the plane into `out` (rows `stride` apart), `fill`
// where the plane ends, then repeats the last column and row out to the block edges.
void convert_plane(const PlaneView& p, std::size_t cols, std::size_t rows, std::size_t block,
                   std::uint8_t fill, unsigned shift, Stretch stretch, Bytes& out, std::size_t& stride) {
  stride = pad(cols, block);
  std::size_t all_rows = pad(rows, block);
  out.resize(stride * all_rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint8_t* o = out.data() + r * stride;
    std::size_t base = r * p.stride;
    // How many samples of this row the plane holds: 0 for a missing plane or a row past its end.
    // Testing base first keeps p.size - base from wrapping.
    std::size_t held = p.data && base < p.size ? std::min(cols, p.size - base) : 0;
    if (!p.wide && stretch != Stretch::None) {
      stretch_row(p.data + (held ? base : 0), o, held, stretch);
    } else if (!p.wide) {
      std::copy_n(p.data + (held ? base : 0), held, o);
    } else {
      const std::uint8_t* s = p.data + 2 * base;
      for (std::size_t c = 0; c < held; ++c)
        o[c] = static_cast<std::uint8_t>((s[2 * c] | (unsigned{s[2 * c + 1]} << 8)) >> shift);
      stretch_row(o, o, held, stretch);
    }
    // Filled after the stretch, because 0 and 128 are already full-range values.
    std::fill(o + held, o + cols, fill);
    std::fill(o + cols, o + stride, cols ? o[cols - 1] : fill);
  }
  for (std::size_t r = rows; r < all_rows; ++r)
    if (rows) std::copy_n(out.data() + (rows - 1) * stride, stride, out.data() + r * stride);
}

// The last row needs only its `cols` samples, not a whole stride. `rows` must be at least 1, or
// rows - 1 wraps.
bool holds(const PlaneView& p, std::size_t cols, std::size_t rows, std::size_t block) {
  return p.data && !p.wide && cols % block == 0 && rows % block == 0 && p.stride >= cols &&
         (rows - 1) * p.stride + cols <= p.size;
}

}  // namespace

void to_yuv420(const PictureView& pic, Yuv420& out) {
  // At depth 10 the shift is 2: a wide luma sample of 940 becomes 235, which the stretch takes to
  // 255.
  unsigned shift = pic.bit_depth >= 8 ? pic.bit_depth - 8u : 0u;
  std::size_t cw = chroma_width(pic.width), ch = chroma_height(pic.height);
  out.width = pic.width;
  out.height = pic.height;
  Stretch luma = pic.limited ? Stretch::Luma : Stretch::None;
  Stretch chroma = pic.limited ? Stretch::Chroma : Stretch::None;
  convert_plane(pic.y, pic.width, pic.height, 16, 0, shift, luma, out.y, out.y_stride);
  convert_plane(pic.cb, cw, ch, 8, 128, shift, chroma, out.cb, out.c_stride);
  convert_plane(pic.cr, cw, ch, 8, 128, shift, chroma, out.cr, out.c_stride);
}

// At most one side grows, rounded to the nearest sample: 704 × 576 at 12:11 gives (704 × 12 + 5) /
// 11 = 768, so 768 × 576. The 64-bit values hold the product of two 32-bit ones.
std::pair<std::uint32_t, std::uint32_t> square_size(const PictureView& pic) {
  std::uint64_t w = pic.width, h = pic.height, sw = pic.sar_width, sh = pic.sar_height;
  if (sw == 0 || sh == 0) return {pic.width, pic.height};
  if (sw > sh) w = (w * sw + sh / 2) / sh;
  if (sh > sw) h = (h * sh + sw / 2) / sw;
  if (w > 65535 || h > 65535) return {pic.width, pic.height};
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

namespace {

// Where each output sample takes its two source samples from, and the second one's weight
// out of 256.
struct Tap {
  std::size_t a, b;
  unsigned weight;
};

// From 2 samples to 4 the positions are -64, 64, 192 and 320, clamped to 0 to 256; output 1 thus
// mixes 192 parts of sample 0 with 64 of sample 1. Equal sizes give weight 0 throughout, a plain
// copy. `from` must be at least 1.
std::vector<Tap> taps(std::size_t from, std::size_t to) {
  std::vector<Tap> out(to);
  for (std::size_t i = 0; i < to; ++i) {
    // Sample centres line up: (i + 1/2) × from / to - 1/2, in 1/256 steps.
    std::int64_t at = (static_cast<std::int64_t>(2 * i + 1) * static_cast<std::int64_t>(from) * 128) /
                          static_cast<std::int64_t>(to) - 128;
    at = std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(from - 1) * 256);
    std::size_t a = static_cast<std::size_t>(at / 256);
    out[i] = {a, std::min(a + 1, from - 1), static_cast<unsigned>(at % 256)};
  }
  return out;
}

void resample_plane(const Bytes& in, std::size_t in_stride, std::size_t cols, std::size_t rows, std::size_t to_cols,
                    std::size_t to_rows, std::size_t block, Bytes& out, std::size_t& stride) {
  stride = pad(to_cols, block);
  std::size_t all_rows = pad(to_rows, block);
  out.resize(stride * all_rows);
  if (cols == 0 || rows == 0 || to_cols == 0 || to_rows == 0) return;
  auto across = taps(cols, to_cols), down = taps(rows, to_rows);
  for (std::size_t r = 0; r < to_rows; ++r) {
    const std::uint8_t* top = in.data() + down[r].a * in_stride;
    const std::uint8_t* bottom = in.data() + down[r].b * in_stride;
    unsigned wy = down[r].weight;
    std::uint8_t* o = out.data() + r * stride;
    // The result is the same as the longer form's, since (upper × 256 + 32768) >> 16 equals (upper
    // + 128) >> 8; the lower row is just not read.
    if (wy == 0) {  // on a source row: as in a picture made only wider
      for (std::size_t c = 0; c < to_cols; ++c) {
        const Tap& t = across[c];
        o[c] = static_cast<std::uint8_t>((top[t.a] * (256 - t.weight) + top[t.b] * t.weight + 128) >> 8);
      }
    } else {
      for (std::size_t c = 0; c < to_cols; ++c) {
        const Tap& t = across[c];
        unsigned upper = top[t.a] * (256 - t.weight) + top[t.b] * t.weight;
        unsigned lower = bottom[t.a] * (256 - t.weight) + bottom[t.b] * t.weight;
        o[c] = static_cast<std::uint8_t>((upper * (256 - wy) + lower * wy + 32768) >> 16);
      }
    }
    std::fill(o + to_cols, o + stride, o[to_cols - 1]);
  }
  for (std::size_t r = to_rows; r < all_rows; ++r)
    std::copy_n(out.data() + (to_rows - 1) * stride, stride, out.data() + r * stride);
}

}  // namespace

// `in` and `out` must be different objects: each output plane is resized and written while its
// source is still being read.
void resample(const Yuv420& in, std::uint32_t width, std::uint32_t height, Yuv420& out) {
  out.width = width;
  out.height = height;
  resample_plane(in.y, in.y_stride, in.width, in.height, width, height, 16, out.y, out.y_stride);
  std::size_t cw = chroma_width(in.width), ch = chroma_height(in.height);
  std::size_t to_cw = chroma_width(width), to_ch = chroma_height(height);
  resample_plane(in.cb, in.c_stride, cw, ch, to_cw, to_ch, 8, out.cb, out.c_stride);
  resample_plane(in.cr, in.c_stride, cw, ch, to_cw, to_ch, 8, out.cr, out.c_stride);
}

// Empty pictures are refused first, as holds needs at least one row. A full-range 1280 × 720
// picture can pass, while 1920 × 1080 cannot: 1080 is not a multiple of 16.
bool encodable_as_is(const PictureView& pic) {
  if (pic.width == 0 || pic.height == 0 || pic.limited) return false;
  if (square_size(pic) != std::pair{pic.width, pic.height}) return false;
  std::size_t cw = chroma_width(pic.width), ch = chroma_height(pic.height);
  return holds(pic.y, pic.width, pic.height, 16) && holds(pic.cb, cw, ch, 8) && holds(pic.cr, cw, ch, 8);
}

// Kept from picture to picture so that memory is reused. `buf` comes from tjAlloc and must go back
// through tjFree; `capacity` is 0 whenever `buf` is null.
struct JpegEncoder::Impl {
  tjhandle handle = nullptr;
  unsigned char* buf = nullptr;
  unsigned long capacity = 0;
  Yuv420 scratch, square;

  ~Impl() {
    if (buf) tjFree(buf);
    if (handle) tjDestroy(handle);
  }
};

// A failed tjInitCompress leaves a null handle, which encode reports as an error.
JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) { impl_->handle = tjInitCompress(); }
JpegEncoder::~JpegEncoder() = default;
JpegEncoder::JpegEncoder(JpegEncoder&&) noexcept = default;
JpegEncoder& JpegEncoder::operator=(JpegEncoder&&) noexcept = default;

Result<Bytes> JpegEncoder::encode(const PictureView& pic) {
  Impl& m = *impl_;
  if (!m.handle) return err(fmt::format("кодировщик JPEG не создался: {}", tjGetErrorStr2(nullptr)));
  if (pic.width == 0 || pic.height == 0 || pic.width > 65535 || pic.height > 65535)
    return err(fmt::format("размер {}x{} не годится для JPEG", pic.width, pic.height));
  auto [sw, sh] = square_size(pic);
  int w = static_cast<int>(sw), h = static_cast<int>(sh);

  const unsigned char* planes[3];
  int strides[3];
  if (encodable_as_is(pic)) {
    // The decoder's own planes go straight to the encoder: no copy for 8-bit full-range
    // pictures.
    planes[0] = pic.y.data;
    planes[1] = pic.cb.data;
    planes[2] = pic.cr.data;
    strides[0] = static_cast<int>(pic.y.stride);
    strides[1] = static_cast<int>(pic.cb.stride);
    strides[2] = static_cast<int>(pic.cr.stride);
  } else {
    to_yuv420(pic, m.scratch);
    const Yuv420* planar = &m.scratch;
    if (sw != pic.width || sh != pic.height) {
      resample(m.scratch, sw, sh, m.square);
      planar = &m.square;
    }
    planes[0] = planar->y.data();
    planes[1] = planar->cb.data();
    planes[2] = planar->cr.data();
    strides[0] = static_cast<int>(planar->y_stride);
    strides[1] = strides[2] = static_cast<int>(planar->c_stride);
  }

  // tjBufSize is the largest a JPEG of this size can get. TJFLAG_NOREALLOC depends on that: the
  // compressor may not replace the buffer, so `buf` stays ours and only grows here.
  unsigned long need = tjBufSize(w, h, TJSAMP_420);
  if (need > m.capacity) {
    if (m.buf) tjFree(m.buf);
    m.buf = tjAlloc(static_cast<int>(need));
    m.capacity = m.buf ? need : 0;
    if (!m.buf) return err("нет памяти под JPEG");
  }
  unsigned char* out = m.buf;
  unsigned long size = m.capacity;
  if (tjCompressFromYUVPlanes(m.handle, planes, w, strides, h, TJSAMP_420, &out, &size, kJpegQuality,
                              TJFLAG_NOREALLOC) != 0)
    return err(tjGetErrorStr2(m.handle));
  return Bytes(out, out + size);
}

// `threads` must be at least 1: with none the capacity is 0 and submit would wait forever.
JpegPool::JpegPool(unsigned threads, Sink sink) : sink_(std::move(sink)), capacity_(2 * std::size_t{threads}) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

JpegPool::~JpegPool() {
  {
    // Set under the lock, so a worker between testing closing_ and going to sleep cannot miss the
    // wake-up.
    std::lock_guard lk(m_);
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

// The limit counts pictures queued, being encoded and waiting for their turn at the sink: with 4
// threads, 8 in all. The sink must not call wait_idle, which waits for that very sink call to end.
void JpegPool::submit(Result<Picture> picture) {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return next_seq_ - next_out_ < capacity_; });
  queue_.push_back(Job{next_seq_++, std::move(picture)});
  cv_.notify_all();
}

void JpegPool::wait_idle() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return next_out_ == next_seq_ && !emitting_; });
}

void JpegPool::work() {
  JpegEncoder encoder;
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
    // Reached with an empty queue only when closing, so the destructor's join lets queued jobs
    // finish first.
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.erase(queue_.begin());
    lk.unlock();
    Result<Bytes> jpeg = err("");
    // A failed picture still yields a result under its number; a gap in the sequence would hold
    // back all later ones.
    try {
      jpeg = job.picture ? encoder.encode(job.picture->view) : Result<Bytes>(err(job.picture.error()));
    } catch (const std::exception& e) {
      jpeg = err(e.what());
    }
    job.picture = err("");  // lets the decoder have the frame back
    lk.lock();
    // If picture 1 is done before picture 0, it stays here and its thread moves on; the thread
    // that brings picture 0 then hands out both.
    done_.emplace(job.seq, std::move(jpeg));
    // One thread at a time hands out the results that are next in order.
    if (!emitting_) {
      emitting_ = true;
      for (auto it = done_.find(next_out_); it != done_.end(); it = done_.find(next_out_)) {
        Result<Bytes> next = std::move(it->second);
        done_.erase(it);
        lk.unlock();
        // An exception leaving the thread's function would end the process, so one from the sink
        // is dropped and the next result follows.
        try {
          sink_(std::move(next));
        } catch (...) {
        }
        lk.lock();
        // Counted only after the sink returns, so wait_idle cannot finish while a result is still
        // being handled.
        ++next_out_;
      }
      emitting_ = false;
    }
    // Workers, submit and wait_idle all sleep on this one variable, so waking a single thread
    // could pick one that cannot go on.
    cv_.notify_all();
  }
}

}  // namespace tk::decoder
