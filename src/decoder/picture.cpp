#include "decoder/picture.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <fmt/format.h>

namespace tk::decoder {

namespace {

std::size_t pad(std::size_t v, std::size_t block) { return (v + block - 1) / block * block; }

// Writes rows × cols 8-bit samples of the plane into `out` (rows `stride` apart), `fill`
// where the plane ends, then repeats the last column and row out to the block edges.
void convert_plane(const PlaneView& p, std::size_t cols, std::size_t rows, std::size_t block,
                   std::uint8_t fill, unsigned shift, Bytes& out, std::size_t& stride) {
  stride = pad(cols, block);
  std::size_t all_rows = pad(rows, block);
  out.resize(stride * all_rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint8_t* o = out.data() + r * stride;
    std::size_t base = r * p.stride;
    std::size_t held = p.data && base < p.size ? std::min(cols, p.size - base) : 0;
    if (!p.wide) {
      std::copy_n(p.data + (held ? base : 0), held, o);
    } else {
      const std::uint8_t* s = p.data + 2 * base;
      for (std::size_t c = 0; c < held; ++c)
        o[c] = static_cast<std::uint8_t>((s[2 * c] | (unsigned{s[2 * c + 1]} << 8)) >> shift);
    }
    std::fill(o + held, o + cols, fill);
    std::fill(o + cols, o + stride, cols ? o[cols - 1] : fill);
  }
  for (std::size_t r = rows; r < all_rows; ++r)
    if (rows) std::copy_n(out.data() + (rows - 1) * stride, stride, out.data() + r * stride);
}

bool holds(const PlaneView& p, std::size_t cols, std::size_t rows, std::size_t block) {
  return p.data && !p.wide && cols % block == 0 && rows % block == 0 && p.stride >= cols &&
         (rows - 1) * p.stride + cols <= p.size;
}

}  // namespace

void to_yuv420(const PictureView& pic, Yuv420& out) {
  unsigned shift = pic.bit_depth >= 8 ? pic.bit_depth - 8u : 0u;
  std::size_t cw = chroma_width(pic.width), ch = chroma_height(pic.height);
  out.width = pic.width;
  out.height = pic.height;
  convert_plane(pic.y, pic.width, pic.height, 16, 0, shift, out.y, out.y_stride);
  convert_plane(pic.cb, cw, ch, 8, 128, shift, out.cb, out.c_stride);
  convert_plane(pic.cr, cw, ch, 8, 128, shift, out.cr, out.c_stride);
}

bool encodable_as_is(const PictureView& pic) {
  if (pic.width == 0 || pic.height == 0) return false;
  std::size_t cw = chroma_width(pic.width), ch = chroma_height(pic.height);
  return holds(pic.y, pic.width, pic.height, 16) && holds(pic.cb, cw, ch, 8) && holds(pic.cr, cw, ch, 8);
}

struct JpegEncoder::Impl {
  tjhandle handle = nullptr;
  unsigned char* buf = nullptr;
  unsigned long capacity = 0;
  Yuv420 scratch;

  ~Impl() {
    if (buf) tjFree(buf);
    if (handle) tjDestroy(handle);
  }
};

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) { impl_->handle = tjInitCompress(); }
JpegEncoder::~JpegEncoder() = default;
JpegEncoder::JpegEncoder(JpegEncoder&&) noexcept = default;
JpegEncoder& JpegEncoder::operator=(JpegEncoder&&) noexcept = default;

Result<Bytes> JpegEncoder::encode(const PictureView& pic) {
  Impl& m = *impl_;
  if (!m.handle) return err(fmt::format("кодировщик JPEG не создался: {}", tjGetErrorStr2(nullptr)));
  if (pic.width == 0 || pic.height == 0 || pic.width > 65535 || pic.height > 65535)
    return err(fmt::format("размер {}x{} не годится для JPEG", pic.width, pic.height));
  int w = static_cast<int>(pic.width), h = static_cast<int>(pic.height);

  const unsigned char* planes[3];
  int strides[3];
  if (encodable_as_is(pic)) {
    // The decoder's own planes go straight to the encoder: no copy for 8-bit pictures.
    planes[0] = pic.y.data;
    planes[1] = pic.cb.data;
    planes[2] = pic.cr.data;
    strides[0] = static_cast<int>(pic.y.stride);
    strides[1] = static_cast<int>(pic.cb.stride);
    strides[2] = static_cast<int>(pic.cr.stride);
  } else {
    to_yuv420(pic, m.scratch);
    planes[0] = m.scratch.y.data();
    planes[1] = m.scratch.cb.data();
    planes[2] = m.scratch.cr.data();
    strides[0] = static_cast<int>(m.scratch.y_stride);
    strides[1] = strides[2] = static_cast<int>(m.scratch.c_stride);
  }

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

JpegPool::JpegPool(unsigned threads, Sink sink) : sink_(std::move(sink)), capacity_(2 * std::size_t{threads}) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

JpegPool::~JpegPool() {
  {
    std::lock_guard lk(m_);
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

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
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.erase(queue_.begin());
    lk.unlock();
    Result<Bytes> jpeg = err("");
    try {
      jpeg = job.picture ? encoder.encode(job.picture->view) : Result<Bytes>(err(job.picture.error()));
    } catch (const std::exception& e) {
      jpeg = err(e.what());
    }
    job.picture = err("");  // lets the decoder have the frame back
    lk.lock();
    done_.emplace(job.seq, std::move(jpeg));
    // One thread at a time hands out the results that are next in order.
    if (!emitting_) {
      emitting_ = true;
      for (auto it = done_.find(next_out_); it != done_.end(); it = done_.find(next_out_)) {
        Result<Bytes> next = std::move(it->second);
        done_.erase(it);
        lk.unlock();
        try {
          sink_(std::move(next));
        } catch (...) {
        }
        lk.lock();
        ++next_out_;
      }
      emitting_ = false;
    }
    cv_.notify_all();
  }
}

}  // namespace tk::decoder
