#include "decoder/stream.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace tk::decoder {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Whether the first picture among the units is an IDR or BLA picture: pictures from there
// on never refer to anything before it. (Pictures that lead a CRA picture may.)
bool starts_closed(const std::vector<ByteView>& units) {
  for (auto u : units) {
    if (u.empty()) continue;
    unsigned type = (u[0] >> 1) & 0x3F;
    if (type < 32) return type >= 16 && type <= 20;
  }
  return false;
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

StreamDecoder::StreamDecoder(std::unique_ptr<H265Decoder> h265, JpegSink sink)
    : h265_(std::move(h265)), sink_(std::move(sink)) {}

Result<StreamDecoder> StreamDecoder::create(JpegSink sink) {
  auto h265 = H265Decoder::create();
  if (!h265) return err(h265.error());
  return StreamDecoder(std::move(*h265), std::move(sink));
}

void StreamDecoder::on_picture(const Result<PictureView>& picture) {
  auto jpeg = picture ? jpeg_.encode(*picture) : Result<Bytes>(err(picture.error()));
  if (!jpeg) {
    log::write("error", fmt::format("декодер: {}", fmt::format("не удалось сжать кадр: {}", jpeg.error())));
    return;
  }
  ++pictures_;
  sink_(std::move(*jpeg));
}

void StreamDecoder::handle_mdat(ByteView mdat) {
  auto units = mdat_nal_units(mdat, length_size_);
  if (units.empty()) return;
  auto sink = [this](const Result<PictureView>& p) { on_picture(p); };
  for (auto u : units) h265_->feed(u, sink);
  // The server cuts a fragment at every key frame. When fragments begin with a closed key
  // frame nothing later refers back into a finished one, so its last pictures can come out
  // now instead of a fragment later. Fragments that begin otherwise keep the decoder's own
  // pace from then on (draining would cost the next fragment its leading pictures).
  drains_ = drains_ && starts_closed(units);
  if (drains_) h265_->drain(sink);
}

Status StreamDecoder::push(ByteView chunk) {
  for (auto& box : reader_.push(chunk)) {
    switch (box.kind) {
      case fmp4::Mp4BoxKind::Init:
        if (auto config = fmp4::hevc_config(box.data)) {
          length_size_ = config->length_size;
          auto sink = [this](const Result<PictureView>& p) { on_picture(p); };
          for (const auto& unit : config->nal_units) h265_->feed(unit, sink);
        }
        break;
      case fmp4::Mp4BoxKind::Mdat:
        if (length_size_ != 0) handle_mdat(box.data);
        break;
      default:
        break;
    }
  }
  if (reader_.unusable()) return err(*reader_.fault());
  return {};
}

}  // namespace tk::decoder
