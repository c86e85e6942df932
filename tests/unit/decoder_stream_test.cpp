// The decoding path of one connection: mdat walks, picture conversion, JPEG encoding, and
// real H.265 clips decoded into JPEGs that read back as ffmpeg's own decode.
#include "decoder/stream.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}
#include <sys/mman.h>
#include <unistd.h>

#include "decoder/picture.hpp"
#include "h265_clips.hpp"
#include "jpeg_check.hpp"
#include "mp4_build.hpp"

using namespace tk;
using namespace tk::decoder;

namespace {

Bytes be(std::uint64_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kMdat = {'m', 'd', 'a', 't'};

std::vector<Bytes> units_of(const Bytes& mdat, unsigned length_size) {
  std::vector<Bytes> out;
  for (auto u : mdat_nal_units(mdat, length_size)) out.emplace_back(u.begin(), u.end());
  return out;
}

}  // namespace

TEST(DecoderMdat, WalksLengthPrefixedUnits) {
  Bytes a = {0x40, 0x01, 0xAA}, b = {0x26, 0x01};
  struct Case {
    const char* what;
    Bytes mdat;
    unsigned length_size;
    std::vector<Bytes> want;
  };
  std::vector<Case> cases = {
      {"32-bit size: walked from byte 8", cat({be(8 + 4 + 3 + 4 + 2, 4), kMdat, be(3, 4), a, be(2, 4), b}), 4, {a, b}},
      {"64-bit size: walked from byte 16", cat({be(1, 4), kMdat, be(16 + 2 + 3, 8), be(3, 2), a}), 2, {a}},
      {"second length 0 ends the walk", cat({be(0, 4), kMdat, be(3, 1), a, be(0, 1), be(2, 1), b}), 1, {a}},
      {"a length past the end ends the walk", cat({be(0, 4), kMdat, be(3, 3), a, be(3, 3), b}), 3, {a}},
      {"only the length field left", cat({be(0, 4), kMdat, be(3, 4), a, be(9, 4)}), 4, {a}},
      {"a unit that ends the box exactly", cat({be(0, 4), kMdat, be(2, 2), b}), 2, {b}},
      {"header only", cat({be(8, 4), kMdat}), 4, {}},
      {"no length size yet", cat({be(0, 4), kMdat, be(3, 4), a}), 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(units_of(c.mdat, c.length_size), c.want) << c.what;
}

namespace {

// The planes read as interleaved pixels: (Y, Cb, Cr) of the pixel at (x, y).
std::array<int, 3> pixel(const Yuv420& p, std::size_t x, std::size_t y) {
  std::size_t c = x / 2 + p.c_stride * (y / 2);
  return {p.y[y * p.y_stride + x], p.cb[c], p.cr[c]};
}

Bytes wide(std::initializer_list<unsigned> samples) {
  Bytes b;
  for (unsigned s : samples) {
    b.push_back(static_cast<std::uint8_t>(s & 0xFF));
    b.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return b;
}

PlaneView view(const Bytes& b, std::size_t stride, bool is_wide) {
  return PlaneView{b.data(), is_wide ? b.size() / 2 : b.size(), stride, is_wide};
}

}  // namespace

TEST(DecoderConversion, ShiftsWideSamplesAndFillsWhatPlanesLack) {
  struct Case {
    const char* what;
    std::uint8_t depth;
    bool is_wide;
    Bytes y, cb, cr;
    std::uint32_t w, h;
    std::vector<std::tuple<int, int, std::array<int, 3>>> want;  // x, y, (Y, Cb, Cr)
  };
  std::vector<Case> cases = {
      {"8-bit copied", 8, false, {10, 20, 30, 40}, {50}, {60}, 2, 2,
       {{0, 0, {10, 50, 60}}, {1, 1, {40, 50, 60}}}},
      {"10-bit shifted right by 2", 10, true, wide({1023, 512, 7, 3}), wide({516}), wide({64}), 2, 2,
       {{0, 0, {255, 129, 16}}, {1, 0, {128, 129, 16}}, {0, 1, {1, 129, 16}}, {1, 1, {0, 129, 16}}}},
      {"12-bit shifted right by 4", 12, true, wide({4095, 2048}), wide({16}), wide({4080}), 2, 1,
       {{0, 0, {255, 1, 255}}, {1, 0, {128, 1, 255}}}},
      {"16-bit samples of depth 8 keep their low byte", 8, true, wide({300, 255}), wide({256}), wide({1}), 2, 1,
       {{0, 0, {44, 0, 1}}, {1, 0, {255, 0, 1}}}},
      {"a depth below 8 is not shifted", 6, true, wide({63, 1}), wide({32}), wide({2}), 2, 1,
       {{0, 0, {63, 32, 2}}, {1, 0, {1, 32, 2}}}},
      {"5 pixels wide: chroma rows of 3", 8, false,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {100, 101, 102, 103, 104, 105}, {200, 201, 202, 203, 204, 205},
       5, 3, {{4, 0, {5, 102, 202}}, {3, 1, {9, 101, 201}}, {0, 2, {11, 103, 203}}, {4, 2, {15, 105, 205}}}},
      {"no chroma: 128", 8, false, {10, 20}, {}, {}, 2, 1, {{1, 0, {20, 128, 128}}}},
      {"short planes: Y 0, chroma 128", 8, false, {10, 20, 30}, {70}, {80}, 2, 3,
       {{0, 1, {30, 70, 80}}, {1, 1, {0, 70, 80}}, {0, 2, {0, 128, 128}}}},
  };
  for (const auto& c : cases) {
    PictureView pic;
    pic.width = c.w;
    pic.height = c.h;
    pic.bit_depth = c.depth;
    pic.y = view(c.y, c.w, c.is_wide);
    pic.cb = view(c.cb, chroma_width(c.w), c.is_wide);
    pic.cr = view(c.cr, chroma_width(c.w), c.is_wide);
    Yuv420 out;
    to_yuv420(pic, out);
    for (const auto& [x, y, px] : c.want) EXPECT_EQ(pixel(out, x, y), px) << c.what << " at " << x << "," << y;
  }
}

// Every 8-bit value, at places the vector loop takes and at the rows' tails (250 and 125
// samples: 10 and 13 left over after whole runs of 16), against the exact stretch.
TEST(DecoderConversion, StretchesVideoRangeToFullRange) {
  const std::uint32_t w = 250, h = 52;
  const std::size_t cw = chroma_width(w), ch = chroma_height(h);
  Bytes y(w * h), cb(cw * ch), cr(cw * ch);
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t c = 0; c < w; ++c) y[r * w + c] = static_cast<std::uint8_t>(r * 10 + c);
  for (std::size_t r = 0; r < ch; ++r)
    for (std::size_t c = 0; c < cw; ++c) cb[r * cw + c] = cr[r * cw + c] = static_cast<std::uint8_t>(r * 20 + c);
  PictureView pic{w, h, 8, view(y, w, false), view(cb, cw, false), view(cr, cw, false), true};
  EXPECT_FALSE(encodable_as_is(pic));
  Yuv420 out;
  to_yuv420(pic, out);

  auto check = [](const Bytes& in, std::size_t cols, std::size_t rows, const Bytes& got, std::size_t stride,
                  bool chroma) {
    std::array<int, 256> seen;
    seen.fill(-1);
    int off = 0, unlike = 0;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) {
        int v = in[r * cols + c], o = got[r * stride + c];
        double exact = chroma ? (v - 128) * 255.0 / 224 + 128 : (v - 16) * 255.0 / 219;
        off += std::abs(o - std::clamp(exact, 0.0, 255.0)) > 1.0;
        unlike += seen[v] >= 0 && seen[v] != o;  // the same value, wherever in a row
        seen[v] = o;
      }
    EXPECT_EQ(off, 0) << (chroma ? "chroma" : "luma");
    EXPECT_EQ(unlike, 0) << (chroma ? "chroma" : "luma");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), -1), 0);
    return seen;
  };
  auto luma = check(y, w, h, out.y, out.y_stride, false);
  auto chroma = check(cb, cw, ch, out.cb, out.c_stride, true);
  check(cr, cw, ch, out.cr, out.c_stride, true);
  EXPECT_EQ(luma[16], 0);
  EXPECT_EQ(luma[235], 255);
  EXPECT_EQ(luma[0], 0);
  EXPECT_EQ(luma[255], 255);
  EXPECT_EQ(chroma[128], 128);
  EXPECT_EQ(chroma[240], 255);
  EXPECT_LE(chroma[16], 1);

  // 10-bit samples are brought to 8 bits first: 64 and 940 are the range's black and white.
  Bytes y10 = wide({64, 940, 504, 1023}), c10 = wide({512, 960});
  PictureView deep{4, 1, 10, view(y10, 4, true), view(c10, 2, true), view(c10, 2, true), true};
  to_yuv420(deep, out);
  EXPECT_EQ(pixel(out, 0, 0), (std::array<int, 3>{0, 128, 128}));
  EXPECT_EQ(pixel(out, 1, 0), (std::array<int, 3>{255, 128, 128}));
  EXPECT_EQ(pixel(out, 2, 0)[0], 128);
  EXPECT_EQ(pixel(out, 3, 0), (std::array<int, 3>{255, 255, 255}));
}

// Bytes that end right at an unreadable page: a read past them faults.
class Guarded {
 public:
  explicit Guarded(const Bytes& content) {
    long page = sysconf(_SC_PAGESIZE);
    pages_ = (content.size() + page - 1) / page + 1;
    map_ = static_cast<std::uint8_t*>(mmap(nullptr, (pages_ + 1) * page, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(map_ + pages_ * page, page, PROT_NONE);
    data_ = map_ + pages_ * page - content.size();
    std::copy(content.begin(), content.end(), data_);
    size_ = content.size();
  }
  ~Guarded() { munmap(map_, (pages_ + 1) * sysconf(_SC_PAGESIZE)); }
  PlaneView view(std::size_t stride) const { return {data_, size_, stride, false}; }

 private:
  std::uint8_t* map_;
  std::uint8_t* data_;
  std::size_t pages_, size_;
};

TEST(DecoderJpeg, EncodesAnySizeWithoutReadingPastThePlanes) {
  for (auto [w, h] : {std::pair{1u, 1u}, {9u, 5u}, {17u, 17u}, {33u, 31u}, {32u, 48u}}) {
    std::size_t cw = chroma_width(w), ch = chroma_height(h);
    Guarded y(Bytes(w * h, 70)), cb(Bytes(cw * ch, 100)), cr(Bytes(cw * ch, 160));
    PictureView pic{w, h, 8, y.view(w), cb.view(cw), cr.view(cw)};
    JpegEncoder enc;
    auto jpeg = enc.encode(pic);
    ASSERT_TRUE(jpeg) << w << "x" << h << ": " << jpeg.error();
    auto back = test::jpeg_planes(*jpeg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, int(w));
    EXPECT_EQ(back->height, int(h));
    Bytes want_y(w * h, 70), want_cb(cw * ch, 100);
    EXPECT_LT(test::mean_diff(back->y.data(), want_y.data(), want_y.size()), 2.0) << w << "x" << h;
    EXPECT_LT(test::mean_diff(back->cb.data(), want_cb.data(), want_cb.size()), 2.0) << w << "x" << h;
  }
}

TEST(DecoderJpeg, ReadsWholeBlocksInPlaceAndCopiesTheRest) {
  // 32×16 with rows padded to 48 samples, as a decoder hands them out.
  const std::uint32_t w = 32, h = 16;
  Bytes y(48 * h), cb(48 * 8), cr(48 * 8);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < cb.size(); ++i) cb[i] = static_cast<std::uint8_t>(90 + i), cr[i] = static_cast<std::uint8_t>(200 - i);
  PictureView in_place{w, h, 8, view(y, 48, false), view(cb, 48, false), view(cr, 48, false)};
  EXPECT_TRUE(encodable_as_is(in_place));
  Yuv420 packed;
  to_yuv420(in_place, packed);
  EXPECT_EQ(packed.y_stride, 32u);
  EXPECT_EQ(packed.c_stride, 16u);
  PictureView copied{w, h, 8, view(packed.y, w, false), view(packed.cb, 16, false), view(packed.cr, 16, false)};
  // The same picture with 16-bit luma of depth 8 takes the copying path.
  PictureView wide_y = copied;
  Bytes y16;
  for (auto v : packed.y) y16.push_back(v), y16.push_back(0);
  wide_y.y = view(y16, w, true);
  EXPECT_FALSE(encodable_as_is(wide_y));

  JpegEncoder enc;
  auto a = enc.encode(in_place), b = enc.encode(copied), c = enc.encode(wide_y);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  // Edges of a picture that is not made of whole blocks are repeated, not read from beyond.
  PictureView odd = in_place;
  odd.width = 30;
  EXPECT_FALSE(encodable_as_is(odd));

  for (auto [bw, bh] : {std::pair{0u, 4u}, std::pair{70000u, 4u}}) {
    PictureView bad = copied;
    bad.width = bw;
    bad.height = bh;
    EXPECT_FALSE(enc.encode(bad)) << bw;
  }
}

namespace {

// Counts what libavcodec reports at level error or worse while it lives.
struct AvErrors {
  static inline std::atomic<int> count{0};
  AvErrors() {
    count = 0;
    av_log_set_callback([](void*, int level, const char*, va_list) {
      if (level <= AV_LOG_ERROR) ++count;
    });
  }
  ~AvErrors() { av_log_set_callback(av_log_default_callback); }
};

struct Decoded {
  std::vector<Bytes> jpegs;
  std::vector<std::size_t> after_mdat;  // pictures out when each mdat had been pushed
  std::vector<std::size_t> samples;     // pictures each fragment holds
  Status status;
};

// Pushes the file box by box (or in chunks of `chunk` bytes) through one StreamDecoder.
Decoded decode_file(const Bytes& file, std::size_t chunk = 0) {
  Decoded d;
  auto dec = StreamDecoder::create([&](Bytes jpeg) { d.jpegs.push_back(std::move(jpeg)); });
  if (!dec) {
    d.status = err(dec.error());
    return d;
  }
  if (chunk) {
    for (std::size_t pos = 0; pos < file.size() && d.status; pos += chunk)
      d.status = dec->push(ByteView(file).subspan(pos, std::min(chunk, file.size() - pos)));
    dec->finish();
    return d;
  }
  fmp4::BoxReader boxes;
  Bytes moof;
  for (auto& box : boxes.push(file)) {
    d.status = dec->push(box.data);
    if (box.kind == fmp4::Mp4BoxKind::Moof) moof = box.data;
    if (box.kind != fmp4::Mp4BoxKind::Mdat) continue;
    d.after_mdat.push_back(d.jpegs.size());
    d.samples.push_back(fmp4::track_samples(moof, box.data, 1).size());
  }
  dec->finish();
  return d;
}

// Decodes the file (the clip's own, or one made from it) and holds each picture against
// ffmpeg's decode of the clip: as many pictures, each the same but for the JPEG's loss, and
// nothing libavcodec complains about (a reference it lacks, say).
void expect_pictures_of(const test::Clip& clip, const Bytes& file) {
  std::string what = clip.name();
  Bytes ref = test::reference_yuv(clip);
  ASSERT_FALSE(file.empty()) << what;
  const std::size_t luma = std::size_t(clip.width) * clip.height, frame = luma * 3 / 2;
  const std::size_t frames = std::size_t(clip.seconds) * clip.fps;
  ASSERT_EQ(ref.size(), frames * frame) << what;

  AvErrors errors;
  Decoded d = decode_file(file);
  EXPECT_EQ(errors.count, 0) << what;
  ASSERT_TRUE(d.status) << what;
  ASSERT_EQ(d.jpegs.size(), frames) << what;
  // Without reordering, every fragment's pictures are out as soon as its mdat is in.
  if (clip.live) {
    for (std::size_t i = 0, sum = 0; i < d.after_mdat.size(); ++i)
      EXPECT_EQ(d.after_mdat[i], sum += d.samples[i]) << what << " fragment " << i;
  }

  for (std::size_t i = 0; i < frames; ++i) {
    auto p = test::jpeg_planes(d.jpegs[i]);
    ASSERT_TRUE(p) << what << " picture " << i;
    ASSERT_EQ(p->width, clip.width);
    ASSERT_EQ(p->height, clip.height);
    const std::uint8_t* r = ref.data() + i * frame;
    EXPECT_LT(test::mean_diff(p->y.data(), r, luma), 3.0) << what << " picture " << i;
    EXPECT_LT(test::mean_diff(p->cb.data(), r + luma, luma / 4), 3.0) << what << " picture " << i;
    EXPECT_LT(test::mean_diff(p->cr.data(), r + luma * 5 / 4, luma / 4), 3.0) << what << " picture " << i;
  }
  // Chunks cut anywhere make the same pictures.
  Decoded chunked = decode_file(file, 997);
  EXPECT_TRUE(chunked.status) << what;
  EXPECT_EQ(chunked.jpegs, d.jpegs) << what;
}

}  // namespace

TEST(DecoderStream, DecodesClipsIntoJpegsOfTheSamePictures) {
  std::vector<test::Clip> clips;
  for (bool ten_bit : {false, true})
    for (const char* tag : {"hvc1", "hev1"}) clips.push_back({.ten_bit = ten_bit, .tag = tag});
  clips.push_back({.live = true});
  for (const auto& clip : clips) expect_pictures_of(clip, test::read_bytes(test::clip_file(clip)));
}

// Fragments need not start at key frames: no picture may be made from references thrown
// away at a fragment's end, and the pictures that lead an open key frame are shown too.
TEST(DecoderStream, DecodesAnyFragmentingAsFfmpegDoes) {
  using test::Fragments;
  std::vector<test::Clip> clips = {
      {.live = true, .seconds = 8, .key_every = 100, .fragments = Fragments::Seconds},
      {.live = true, .fragments = Fragments::EachFrame},
      {.fragments = Fragments::EachFrame},
      {.open_gop = true, .seconds = 3},
      {.open_gop = true, .seconds = 4, .key_every = 50, .fragments = Fragments::Seconds},
  };
  for (const auto& clip : clips) expect_pictures_of(clip, test::read_bytes(test::clip_file(clip)));
}

// An "hvcC" may list no parameter sets: the stream then carries them in band.
TEST(DecoderStream, RecordWithoutParameterSetsTakesThemFromTheStream) {
  test::Clip clip{.tag = "hev1", .live = true, .in_band = true};
  Bytes file = mp4test::strip_hvcc_arrays(test::read_bytes(test::clip_file(clip)));
  fmp4::BoxReader boxes;
  auto all = boxes.push(file);
  ASSERT_GE(all.size(), 2u);
  auto config = fmp4::hevc_config(all[1].data);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->nal_units.empty());
  expect_pictures_of(clip, file);
}

// Black and white of the video range come out as the JPEG's black and white.
TEST(DecoderStream, JpegsAreFullRange) {
  test::Clip clip{.live = true,
                  .width = 64,
                  .height = 64,
                  .seconds = 1,
                  .source = "color=c=black:s=64x32:r=25[a];color=c=white:s=64x32:r=25[b];[a][b]vstack,format=yuv420p"};
  expect_pictures_of(clip, test::read_bytes(test::clip_file(clip)));
  Decoded d = decode_file(test::read_bytes(test::clip_file(clip)));
  ASSERT_FALSE(d.jpegs.empty());
  auto p = test::jpeg_planes(d.jpegs.back());
  ASSERT_TRUE(p);
  const std::size_t half = p->y.size() / 2;
  Bytes black(half, 0), white(half, 255);
  EXPECT_LT(test::mean_diff(p->y.data(), black.data(), half), 2.0);
  EXPECT_LT(test::mean_diff(p->y.data() + half, white.data(), half), 2.0);
}

// A camera whose samples are not square (a D1 camera: 704 × 576 samples of 12:11, a 4:3
// picture) gives JPEGs of the picture's true shape in square pixels: web engines draw JPEG
// pixels square whatever the JFIF density says.
TEST(DecoderStream, SamplesThatAreNotSquareComeOutSquare) {
  struct Case {
    int width, height;
    const char* sar;
    int jpeg_width, jpeg_height;
  };
  for (auto c : {Case{704, 576, "12/11", 768, 576}, Case{352, 288, "10/11", 352, 317}, Case{96, 64, "1/1", 96, 64}}) {
    SCOPED_TRACE(fmt::format("{}x{} at {}", c.width, c.height, c.sar));
    std::string source = fmt::format("testsrc2=s={}x{}:r=25,setsar={},format=yuv420p", c.width, c.height, c.sar);
    test::Clip clip{.live = true, .width = c.width, .height = c.height, .seconds = 1, .source = source.c_str()};
    Decoded d = decode_file(test::read_bytes(test::clip_file(clip)));
    ASSERT_EQ(d.jpegs.size(), 25u);
    auto p = test::jpeg_planes(d.jpegs.back());
    ASSERT_TRUE(p);
    EXPECT_EQ(std::pair(p->width, p->height), std::pair(c.jpeg_width, c.jpeg_height));
    // JFIF says square pixels: aspect-ratio units (0) at a density of 1:1.
    const Bytes& jpeg = d.jpegs.back();
    ASSERT_GT(jpeg.size(), 18u);
    EXPECT_EQ(Bytes(jpeg.begin() + 6, jpeg.begin() + 18),
              (Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1}));

    // The same picture as ffmpeg's own decode scaled to that shape, but for the JPEG's loss.
    test::TempDir dir;
    ASSERT_EQ(std::system(fmt::format("ffmpeg -hide_banner -loglevel error -nostdin -y -i {} -vf "
                                      "'select=eq(n\\,24),scale={}:{}:flags=bilinear:out_range=full' -f rawvideo "
                                      "-pix_fmt yuv420p {}",
                                      test::clip_file(clip).string(), c.jpeg_width, c.jpeg_height,
                                      (dir / "ref").string())
                              .c_str()),
              0);
    Bytes ref = test::read_bytes(dir / "ref");
    ASSERT_GE(ref.size(), p->y.size());
    EXPECT_LT(test::mean_diff(p->y.data(), ref.data(), p->y.size()), 4.0);
  }
}

TEST(DecoderStream, H264GivesNoPicture) {
  test::Clip clip;
  clip.codec = "libx264";
  Bytes file = test::read_bytes(test::clip_file(clip));
  ASSERT_FALSE(file.empty());
  Decoded d = decode_file(file);
  EXPECT_TRUE(d.status);
  EXPECT_TRUE(d.jpegs.empty());
}

TEST(DecoderStream, DamagedFragmentCostsOnlyItself) {
  test::Clip clip;
  Bytes file = test::read_bytes(test::clip_file(clip));
  fmp4::BoxReader boxes;
  auto all = boxes.push(file);
  // Scramble the first fragment's picture data behind the first NAL unit's header.
  for (auto& box : all) {
    if (box.kind != fmp4::Mp4BoxKind::Mdat) continue;
    for (std::size_t i = 8 + 4 + 2; i < box.data.size(); ++i) box.data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    break;
  }
  Bytes damaged;
  for (auto& box : all) damaged.insert(damaged.end(), box.data.begin(), box.data.end());
  Decoded d = decode_file(damaged);
  EXPECT_TRUE(d.status);
  ASSERT_EQ(d.after_mdat.size(), 2u);
  EXPECT_EQ(d.jpegs.size() - d.after_mdat[0], d.samples[1]);
}

TEST(DecoderStream, UncuttableBoxEndsTheConnection) {
  auto dec = StreamDecoder::create([](Bytes) {});
  ASSERT_TRUE(dec);
  Bytes bad = cat({be(4, 4), kMdat, be(0, 8)});
  EXPECT_FALSE(dec->push(bad));
}

// An end of sequence at a fragment's end: the next key frame starts anew (its leading
// pictures, which refer to the ended sequence, are skipped), though the pictures in flight
// were pushed out between the two.
TEST(DecoderH265, EndOfSequenceAtAFragmentsEndKeepsItsMeaning) {
  test::Clip clip{.open_gop = true, .seconds = 3};
  fmp4::BoxReader boxes;
  std::vector<Bytes> parameter_sets;
  std::vector<std::vector<Bytes>> fragments;
  for (auto& box : boxes.push(test::read_bytes(test::clip_file(clip)))) {
    if (auto cfg = box.kind == fmp4::Mp4BoxKind::Init ? fmp4::hevc_config(box.data) : std::nullopt)
      parameter_sets = cfg->nal_units;
    if (box.kind != fmp4::Mp4BoxKind::Mdat) continue;
    fragments.emplace_back();
    for (auto u : mdat_nal_units(box.data, 4)) fragments.back().emplace_back(u.begin(), u.end());
  }
  ASSERT_EQ(fragments.size(), 3u);
  ASSERT_FALSE(parameter_sets.empty());
  fragments[0].push_back(Bytes{36 << 1, 0x01});

  // ffmpeg's decode of the same units as one Annex B stream.
  Bytes annexb;
  auto put = [&](const Bytes& u) { annexb.insert(annexb.end(), {0, 0, 0, 1}), annexb.insert(annexb.end(), u.begin(), u.end()); };
  for (const auto& u : parameter_sets) put(u);
  for (const auto& f : fragments)
    for (const auto& u : f) put(u);
  auto es = test::clip_dir() / "end-of-sequence.hevc", yuv = test::clip_dir() / "end-of-sequence.yuv";
  test::write_text(es, std::string(annexb.begin(), annexb.end()));
  ASSERT_EQ(std::system(fmt::format("ffmpeg -hide_banner -loglevel error -nostdin -y -f hevc -i {} -vsync passthrough "
                                    "-f rawvideo -pix_fmt yuv420p {}",
                                    es.string(), yuv.string())
                            .c_str()),
            0);
  Bytes ref = test::read_bytes(yuv);
  const std::size_t luma = std::size_t(clip.width) * clip.height, frame = luma * 3 / 2;
  ASSERT_EQ(ref.size() % frame, 0u);
  ASSERT_LT(ref.size() / frame, std::size_t(clip.seconds) * clip.fps) << "the leading pictures are skipped";

  auto h265 = H265Decoder::create();
  ASSERT_TRUE(h265);
  std::vector<Bytes> lumas;
  PictureSink sink = [&](Result<Picture> p) {
    ASSERT_TRUE(p) << p.error();
    Bytes y;
    for (std::size_t r = 0; r < p->view.height; ++r)
      y.insert(y.end(), p->view.y.data + r * p->view.y.stride, p->view.y.data + r * p->view.y.stride + p->view.width);
    lumas.push_back(std::move(y));
  };
  AvErrors errors;
  for (const auto& u : parameter_sets) (*h265)->feed(u, sink);
  for (const auto& f : fragments) {
    for (const auto& u : f) (*h265)->feed(u, sink);
    (*h265)->drain(sink);
  }
  (*h265)->finish(sink);
  EXPECT_EQ(errors.count, 0);
  ASSERT_EQ(lumas.size(), ref.size() / frame);
  for (std::size_t i = 0; i < lumas.size(); ++i)
    EXPECT_EQ(lumas[i], Bytes(ref.begin() + i * frame, ref.begin() + i * frame + luma)) << "picture " << i;
}
