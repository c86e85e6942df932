#include "decoder/h265.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>

#include <fmt/format.h>

#include "fmp4/fmp4.hpp"
#include "log/log.hpp"

namespace tk::decoder {

namespace {

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

void log_rejected(int code) {
  log::write("error", fmt::format("декодер: кадр не разобрался ({})", av_error_text(code)));
}

PlaneView plane(const AVFrame& f, int i, std::size_t cols, std::size_t rows, bool wide) {
  PlaneView p;
  p.data = f.data[i];
  p.wide = wide;
  p.stride = static_cast<std::size_t>(f.linesize[i]) / (wide ? 2 : 1);
  p.size = rows == 0 ? 0 : (rows - 1) * p.stride + cols;
  return p;
}

// The frame as a 4:2:0 picture (or one without colour); other layouts are refused. The
// picture takes over the frame's reference to its planes.
Result<Picture> picture_of(AVFrame* frame) {
  std::shared_ptr<AVFrame> held(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });
  if (!held) return err("нет памяти под кадр");
  av_frame_move_ref(held.get(), frame);
  const AVFrame& f = *held;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
  if (!d) return err("кадр без формата");
  auto refused = [&] { return err(fmt::format("формат кадра {} не поддерживается", d->name)); };
  constexpr auto kOdd = AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                        AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_FLOAT;
  if (d->flags & kOdd) return refused();
  bool colour = d->nb_components >= 3;
  if (colour && (d->log2_chroma_w != 1 || d->log2_chroma_h != 1 || !(d->flags & AV_PIX_FMT_FLAG_PLANAR)))
    return refused();
  if (!colour && d->nb_components != 1) return refused();
  if (f.width <= 0 || f.height <= 0) return err("кадр без размера");
  for (int i = 0; i < (colour ? 3 : 1); ++i)
    if (!f.data[i] || f.linesize[i] <= 0) return refused();

  Picture out;
  out.hold = held;
  PictureView& pic = out.view;
  pic.width = static_cast<std::uint32_t>(f.width);
  pic.height = static_cast<std::uint32_t>(f.height);
  pic.bit_depth = static_cast<std::uint8_t>(d->comp[0].depth);
  pic.limited = f.color_range != AVCOL_RANGE_JPEG;
  if (f.sample_aspect_ratio.num > 0 && f.sample_aspect_ratio.den > 0) {
    pic.sar_width = static_cast<std::uint32_t>(f.sample_aspect_ratio.num);
    pic.sar_height = static_cast<std::uint32_t>(f.sample_aspect_ratio.den);
  }
  bool wide = d->comp[0].step > 1;
  pic.y = plane(f, 0, pic.width, pic.height, wide);
  if (colour) {
    pic.cb = plane(f, 1, chroma_width(pic.width), chroma_height(pic.height), wide);
    pic.cr = plane(f, 2, chroma_width(pic.width), chroma_height(pic.height), wide);
  }
  return out;
}

// NAL unit types that matter for gathering access units.
constexpr unsigned kVps = 32, kEos = 36, kEob = 37, kAud = 35, kPrefixSei = 39;

unsigned nal_type(std::span<const std::uint8_t> nal) { return nal.empty() ? 64 : (nal[0] >> 1) & 0x3F; }

// Whether the unit opens the next access unit once the current one holds a picture.
bool opens_unit(std::span<const std::uint8_t> nal) {
  unsigned t = nal_type(nal);
  if (t < 32) return nal.size() > 2 && (nal[2] & 0x80);  // first_slice_segment_in_pic_flag
  return (t >= kVps && t <= kAud) || t == kPrefixSei || (t >= 41 && t <= 44) || (t >= 48 && t <= 55);
}

// An access unit without a picture, to push the pictures in flight out of the frame
// threads. libavcodec carries an end of sequence over to the next access unit only, so after
// one the fillers end a sequence as well (behind the delimiter, not at their start): the
// next random access point still starts anew, as it would right after the real end.
// libavcodec may read a few bytes past a packet's end: the arrays hold its padding.
constexpr std::size_t kAudSize = 7, kEosSize = 13;

// An access unit cannot be larger than the box that carries it.
constexpr std::size_t kLargestUnit = fmp4::BoxReader::kDefaultLimit;
constexpr std::uint8_t kAudFiller[kAudSize + AV_INPUT_BUFFER_PADDING_SIZE] = {0, 0, 0, 1, kAud << 1, 0x01, 0x50};
constexpr std::uint8_t kEosFiller[kEosSize + AV_INPUT_BUFFER_PADDING_SIZE] = {0, 0, 0, 1, kAud << 1, 0x01, 0x50,
                                                                              0, 0, 0, 1, kEos << 1, 0x01};

}  // namespace

struct H265Decoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<std::uint8_t> unit;  // the access unit being gathered, in Annex B form
  bool unit_has_picture = false;
  bool unit_ends_sequence = false;
  bool ended_sequence = false;  // the last access unit sent ended with an end of sequence
  int owed = 0;                 // sends still needed before the last picture sent is out

  ~Impl() {
    avcodec_free_context(&ctx);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }

  void receive(const PictureSink& sink) {
    for (;;) {
      int r = avcodec_receive_frame(ctx, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) {
        log_rejected(r);
        return;
      }
      sink(picture_of(frame));
    }
  }

  void send(const std::uint8_t* data, int size, const PictureSink& sink) {
    packet->data = const_cast<std::uint8_t*>(data);
    packet->size = size;
    int r = avcodec_send_packet(ctx, packet);
    if (r == AVERROR(EAGAIN)) {
      receive(sink);
      r = avcodec_send_packet(ctx, packet);
    }
    if (r < 0 && !(size == 0 && r == AVERROR_EOF)) log_rejected(r);
    receive(sink);
  }

  // Frame threads hand a picture back only when as many more sends have followed as there
  // are threads beyond the first.
  int pipeline_depth() const {
    return (ctx->active_thread_type & FF_THREAD_FRAME) ? std::max(ctx->thread_count - 1, 0) : 0;
  }

  void send_unit(const PictureSink& sink) {
    if (!unit_has_picture) return;
    if (unit.size() <= static_cast<std::size_t>(INT32_MAX)) {
      std::size_t size = unit.size();
      unit.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      send(unit.data(), static_cast<int>(size), sink);
    }
    ended_sequence = unit_ends_sequence;
    unit.clear();
    unit_has_picture = unit_ends_sequence = false;
    owed = pipeline_depth();
  }

  void add(std::span<const std::uint8_t> nal, const PictureSink& sink) {
    if (unit_has_picture && opens_unit(nal)) send_unit(sink);
    unit.insert(unit.end(), {0, 0, 0, 1});
    unit.insert(unit.end(), nal.begin(), nal.end());
    unsigned t = nal_type(nal);
    if (t < 32) unit_has_picture = true;
    if (t == kEos || t == kEob) unit_ends_sequence = true;
    // A stream that never opens a next unit must not grow the gathered one without end.
    if (unit.size() > kLargestUnit) {
      if (unit_has_picture) {
        send_unit(sink);
      } else {
        unit.clear();
        unit_ends_sequence = false;
      }
    }
  }
};

H265Decoder::H265Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H265Decoder::~H265Decoder() = default;

Result<std::unique_ptr<H265Decoder>> H265Decoder::create() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec) return err("в libavcodec нет декодера H.265");
  auto m = std::make_unique<Impl>();
  m->ctx = avcodec_alloc_context3(codec);
  m->packet = av_packet_alloc();
  m->frame = av_frame_alloc();
  if (!m->ctx || !m->packet || !m->frame) return err("нет памяти под декодер H.265");
  m->ctx->thread_count = 0;  // one per core
  m->ctx->thread_type = FF_THREAD_FRAME;
  if (int r = avcodec_open2(m->ctx, codec, nullptr); r < 0)
    return err(fmt::format("декодер H.265 не открылся: {}", av_error_text(r)));
  return std::unique_ptr<H265Decoder>(new H265Decoder(std::move(m)));
}

void H265Decoder::feed(std::span<const std::uint8_t> nal, const PictureSink& sink) {
  if (nal.size() > static_cast<std::size_t>(INT32_MAX)) return;
  impl_->add(nal, sink);
}

void H265Decoder::drain(const PictureSink& sink) {
  Impl& m = *impl_;
  m.send_unit(sink);
  const std::uint8_t* filler = m.ended_sequence ? kEosFiller : kAudFiller;
  int size = static_cast<int>(m.ended_sequence ? kEosSize : kAudSize);
  for (; m.owed > 0; --m.owed) m.send(filler, size, sink);
}

void H265Decoder::finish(const PictureSink& sink) {
  Impl& m = *impl_;
  m.send_unit(sink);
  m.send(nullptr, 0, sink);
  m.owed = 0;
}

}  // namespace tk::decoder
