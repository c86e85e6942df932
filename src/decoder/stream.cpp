#include "decoder/stream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"

namespace tk::decoder {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::vector<ByteView> mdat_nal_units(ByteView mdat, unsigned length_size) {
  std::vector<ByteView> units;
  if (length_size < 1 || length_size > 4 || mdat.size() < 8) return units;
  std::size_t pos = be32(mdat.data()) == 1 ? 16 : 8;
  while (pos < mdat.size() && mdat.size() - pos > length_size) {
    std::size_t len = 0;
    for (unsigned i = 0; i < length_size; ++i) len = (len << 8) | mdat[pos + i];
    pos += length_size;
    if (len == 0 || len > mdat.size() - pos) break;
    units.push_back(mdat.subspan(pos, len));
    pos += len;
  }
  return units;
}

// Two encoders keep up with the decoder's threads at 1080p (a picture takes about 4 ms).
constexpr unsigned kEncoders = 2;

StreamDecoder::StreamDecoder(std::unique_ptr<H265Decoder> h265, JpegSink sink)
    : h265_(std::move(h265)), jpeg_(std::make_unique<JpegPool>(kEncoders, [sink = std::move(sink)](Result<Bytes> jpeg) {
        if (!jpeg) {
          log::write("error", fmt::format("декодер: {}", fmt::format("не удалось сжать кадр: {}", jpeg.error())));
          return;
        }
        sink(std::move(*jpeg));
      })) {}

Result<StreamDecoder> StreamDecoder::create(JpegSink sink) {
  auto h265 = H265Decoder::create();
  if (!h265) return err(h265.error());
  return StreamDecoder(std::move(*h265), std::move(sink));
}

PictureSink StreamDecoder::to_pool() {
  return [pool = jpeg_.get()](Result<Picture> p) { pool->submit(std::move(p)); };
}

void StreamDecoder::handle_mdat(ByteView mdat, bool more_waiting) {
  auto units = mdat_nal_units(mdat, length_size_);
  if (units.empty()) return;
  auto sink = to_pool();
  for (auto u : units) h265_->feed(u, sink);
  // Frame threads hold back the last pictures of a fragment until more input comes: the
  // drain gets them out now and keeps the references, so the next fragment may start
  // anywhere. While the reader is ahead there is no wait to cut short, and a drain would
  // only idle the threads.
  if (!more_waiting) {
    h265_->drain(sink);
    jpeg_->wait_idle();
  }
}

void StreamDecoder::finish() {
  h265_->finish(to_pool());
  jpeg_->wait_idle();
}

Status StreamDecoder::push(ByteView chunk, bool more_waiting) {
  for (auto& box : reader_.push(chunk)) {
    switch (box.kind) {
      case fmp4::Mp4BoxKind::Init:
        if (auto config = fmp4::hevc_config(box.data)) {
          length_size_ = config->length_size;
          auto sink = to_pool();
          for (const auto& unit : config->nal_units) h265_->feed(unit, sink);
        }
        break;
      case fmp4::Mp4BoxKind::Mdat:
        if (length_size_ != 0) handle_mdat(box.data, more_waiting);
        break;
      default:
        break;
    }
  }
  if (reader_.unusable()) return err(*reader_.fault());
  return {};
}

}  // namespace tk::decoder
