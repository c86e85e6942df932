#include "decoder/stream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"

namespace tk::decoder {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

unsigned nal_type(ByteView unit) { return unit.empty() ? 64 : (unit[0] >> 1) & 0x3F; }

// Whether the first picture among the units is a random access point (IRAP).
bool starts_at_random_access(const std::vector<ByteView>& units) {
  for (auto u : units)
    if (unsigned t = nal_type(u); t < 32) return t >= 16 && t <= 23;
  return false;
}

// Whether the units hold pictures that lead a random access point and refer to pictures
// before it (RASL).
bool has_skipped_leading(const std::vector<ByteView>& units) {
  return std::any_of(units.begin(), units.end(), [](ByteView u) { return nal_type(u) == 8 || nal_type(u) == 9; });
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
  // After a drain the parser starts afresh and needs the record's parameter sets again to
  // read the slice headers (the stream itself carries them only for "hev1").
  if (drained_)
    for (const auto& unit : parameter_sets_) h265_->feed(unit, sink);
  drained_ = false;
  for (auto u : units) h265_->feed(u, sink);
  // Frame threads hold back the last pictures of a fragment until more input comes. The
  // server starts every fragment at a key frame, so a finished fragment can be drained at
  // once, unless the stream does otherwise or has pictures that lead a key frame and refer
  // back past it (a drain would cost them): then the decoder keeps its own pace. While the
  // reader is ahead there is no wait to cut short, and a drain would only idle the threads.
  drains_ = drains_ && starts_at_random_access(units) && !has_skipped_leading(units);
  if (drains_ && !more_waiting) {
    h265_->drain(sink);
    jpeg_->wait_idle();
    drained_ = true;
  }
}

Status StreamDecoder::push(ByteView chunk, bool more_waiting) {
  for (auto& box : reader_.push(chunk)) {
    switch (box.kind) {
      case fmp4::Mp4BoxKind::Init:
        if (auto config = fmp4::hevc_config(box.data)) {
          length_size_ = config->length_size;
          parameter_sets_ = config->nal_units;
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
