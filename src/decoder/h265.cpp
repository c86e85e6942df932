#include "decoder/h265.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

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
  bool wide = d->comp[0].step > 1;
  pic.y = plane(f, 0, pic.width, pic.height, wide);
  if (colour) {
    pic.cb = plane(f, 1, chroma_width(pic.width), chroma_height(pic.height), wide);
    pic.cr = plane(f, 2, chroma_width(pic.width), chroma_height(pic.height), wide);
  }
  return out;
}

}  // namespace

struct H265Decoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVCodecParserContext* parser = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<std::uint8_t> annexb;

  ~Impl() {
    if (parser) av_parser_close(parser);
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

  void decode(const std::uint8_t* data, int size, const PictureSink& sink) {
    packet->data = const_cast<std::uint8_t*>(data);
    packet->size = size;
    int r = avcodec_send_packet(ctx, packet);
    if (r == AVERROR(EAGAIN)) {
      receive(sink);
      r = avcodec_send_packet(ctx, packet);
    }
    if (r < 0) log_rejected(r);
    receive(sink);
  }

  // The parser gathers NAL units into whole pictures, which is what frame threads decode.
  void parse(const std::uint8_t* data, int size, const PictureSink& sink) {
    if (!parser) return;
    do {
      std::uint8_t* out = nullptr;
      int out_size = 0;
      int used = av_parser_parse2(parser, ctx, &out, &out_size, data, size, AV_NOPTS_VALUE,
                                  AV_NOPTS_VALUE, 0);
      if (used < 0) return;
      data += used;
      size -= used;
      if (out_size > 0) decode(out, out_size, sink);
    } while (size > 0);
  }
};

H265Decoder::H265Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H265Decoder::~H265Decoder() = default;

Result<std::unique_ptr<H265Decoder>> H265Decoder::create() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec) return err("в libavcodec нет декодера H.265");
  auto m = std::make_unique<Impl>();
  m->ctx = avcodec_alloc_context3(codec);
  m->parser = av_parser_init(AV_CODEC_ID_HEVC);
  m->packet = av_packet_alloc();
  m->frame = av_frame_alloc();
  if (!m->ctx || !m->parser || !m->packet || !m->frame) return err("нет памяти под декодер H.265");
  m->ctx->thread_count = 0;  // one per core
  m->ctx->thread_type = FF_THREAD_FRAME;
  if (int r = avcodec_open2(m->ctx, codec, nullptr); r < 0)
    return err(fmt::format("декодер H.265 не открылся: {}", av_error_text(r)));
  return std::unique_ptr<H265Decoder>(new H265Decoder(std::move(m)));
}

void H265Decoder::feed(std::span<const std::uint8_t> nal, const PictureSink& sink) {
  auto& buf = impl_->annexb;
  buf.assign({0, 0, 0, 1});
  buf.insert(buf.end(), nal.begin(), nal.end());
  if (buf.size() > static_cast<std::size_t>(INT32_MAX)) return;
  impl_->parse(buf.data(), static_cast<int>(buf.size()), sink);
}

void H265Decoder::drain(const PictureSink& sink) {
  Impl& m = *impl_;
  // An empty input makes the parser give up the picture it is still gathering. A fresh
  // parser then starts cleanly at the next start code.
  m.parse(nullptr, 0, sink);
  av_parser_close(m.parser);
  m.parser = av_parser_init(AV_CODEC_ID_HEVC);
  if (int r = avcodec_send_packet(m.ctx, nullptr); r < 0 && r != AVERROR_EOF) log_rejected(r);
  m.receive(sink);
  avcodec_flush_buffers(m.ctx);
}

}  // namespace tk::decoder
