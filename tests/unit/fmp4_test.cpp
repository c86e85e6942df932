/*
 * Tests the cutting of an fMP4 byte stream into boxes and the reading and rewriting of what is
 * inside them. Streams made by ffmpeg go through BoxReader first; the moov box then yields tracks
 * and parameter sets, and neighbouring moof and mdat boxes are paired into fragments whose samples
 * are checked byte by byte. Hand-built boxes cover the layouts a real stream does not show: wrong
 * sizes, missing fields, cut records and huge counts. Builders that must write a data offset run
 * twice, because the offset depends on the length of the moof that contains it. Fragment pairs
 * borrow pointers from the box vector, so that vector has to outlive them.
 */
#include "fmp4/fmp4.hpp"

#include <gtest/gtest.h>

#include "mp4_build.hpp"

using namespace tk::fmp4;
using namespace mp4test;

namespace {

// Needs n to be at most b.size(); there is no check, and a larger n would step past the end
// iterator.
Bytes head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// Boxes come out in stream order whatever the chunk size, so two results can be compared index by
// index. The chunk must not be 0, since the loop advances by it. A stream of 10 bytes with chunk 7
// is pushed as 7 and then 3 bytes.
std::vector<Mp4Box> push_in_chunks(const Bytes& stream, std::size_t chunk) {
  BoxReader r;
  std::vector<Mp4Box> out;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    auto n = std::min(chunk, stream.size() - at);
    for (auto& b : r.push(ByteView(stream).subspan(at, n))) out.push_back(std::move(b));
  }
  // A stream that ends on a box boundary leaves nothing waiting, so leftover bytes here mean that
  // a box was cut wrongly or the input was incomplete.
  EXPECT_EQ(r.buffered(), 0u);
  EXPECT_FALSE(r.unusable());
  return out;
}

// Both pointers refer into the vector given to fragments() and dangle once that vector is
// destroyed or reallocated.
struct Fragment {
  const Mp4Box* moof;
  const Mp4Box* mdat;
};

std::vector<Fragment> fragments(const std::vector<Mp4Box>& boxes) {
  std::vector<Fragment> out;
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty vector. Only
  // direct neighbours pair up: a moof followed by some other box gives no fragment.
  for (std::size_t i = 0; i + 1 < boxes.size(); ++i)
    if (boxes[i].kind == Mp4BoxKind::Moof && boxes[i + 1].kind == Mp4BoxKind::Mdat)
      out.push_back({&boxes[i], &boxes[i + 1]});
  return out;
}

// Gives the first match or null; callers test for null with an ASSERT where the box might be
// absent.
const Mp4Box* find_box(const std::vector<Mp4Box>& boxes, const std::string& type) {
  for (const auto& b : boxes)
    if (b.type() == type) return &b;
  return nullptr;
}

// A sample of length-prefixed NAL units must be exactly covered by its units.
bool nal_units_fill(ByteView sample, unsigned length_size) {
  std::size_t at = 0;
  int units = 0;
  while (at < sample.size()) {
    // The loop keeps at <= sample.size(), so the subtraction cannot wrap. Writing it as at +
    // length_size > size would lose that guarantee for large values in the similar test on len
    // below.
    if (sample.size() - at < length_size) return false;
    std::size_t len = 0;
    // Big-endian: the prefix 00 00 01 02 builds up as 0, 0, 1 and then 258.
    for (unsigned i = 0; i < length_size; ++i) len = (len << 8) | sample[at + i];
    at += length_size;
    // A zero length is refused, so padding of zero bytes does not pass as a row of empty units.
    if (len == 0 || sample.size() - at < len) return false;
    at += len;
    ++units;
  }
  // An empty sample skips the loop and counts as a failure, not as trivially covered.
  return units > 0;
}

// The parameter is handed to ffmpeg_file() to choose the stream, and tests also search it for
// "265" to know which codec to expect.
class RealStream : public ::testing::TestWithParam<const char*> {};

}  // namespace

// ---- the box reader ----------------------------------------------------------------------

TEST_P(RealStream, CutsTheSameBoxesInAnyChunking) {
  Bytes stream = ffmpeg_file(GetParam());
  ASSERT_GT(stream.size(), 10000u) << "ffmpeg did not make the fixture";
  // One push of the whole stream gives the reference result that the chunked runs below are
  // compared with.
  auto whole = push_in_chunks(stream, stream.size());
  ASSERT_GE(whole.size(), 4u);
  EXPECT_EQ(whole[0].type(), "ftyp");
  EXPECT_EQ(whole[0].kind, Mp4BoxKind::Init);
  EXPECT_EQ(whole[1].type(), "moov");
  EXPECT_EQ(whole[1].kind, Mp4BoxKind::Init);
  EXPECT_GE(fragments(whole).size(), 5u);
  Bytes joined;
  for (const auto& b : whole) {
    if (b.type() != "moof" && b.type() != "mdat" && b.type() != "ftyp" && b.type() != "moov") {
      EXPECT_EQ(b.kind, Mp4BoxKind::Other) << b.type();
    }
    put(joined, b.data);
  }
  // Joining the boxes must give back the input, which shows that headers stay in data and that no
  // byte is lost, repeated or reordered.
  EXPECT_EQ(joined, stream);

  // Chunks of 1 and 7 bytes are shorter than the 8-byte box header, so headers arrive in pieces;
  // 4093 instead makes the cuts drift through the box bodies.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4093}}) {
    auto cut = push_in_chunks(stream, chunk);
    ASSERT_EQ(cut.size(), whole.size()) << "chunk " << chunk;
    for (std::size_t i = 0; i < cut.size(); ++i) {
      EXPECT_EQ(cut[i].kind, whole[i].kind);
      EXPECT_EQ(cut[i].data, whole[i].data);
    }
  }
}

TEST_P(RealStream, SampleRangesCoverEveryFrameAndSound) {
  Bytes stream = ffmpeg_file(GetParam());
  ASSERT_FALSE(stream.empty());
  auto boxes = push_in_chunks(stream, stream.size());
  const Mp4Box* moov = find_box(boxes, "moov");
  ASSERT_NE(moov, nullptr);
  auto audio = audio_track_id(moov->data);
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(*audio, 2u);  // ffmpeg numbers the tracks in input order: video 1, sound 2
  EXPECT_FALSE(audio_track_id(boxes[0].data).has_value()) << "ftyp";

  bool hevc = std::string_view(GetParam()).find("265") != std::string_view::npos;
  // Stays 4 for the H.264 stream, as hevc_config finds nothing there; the HEVC branch replaces it
  // with the size from the record.
  unsigned length_size = 4;
  auto cfg = hevc_config(moov->data);
  EXPECT_FALSE(hevc_config(boxes[0].data).has_value()) << "ftyp";
  if (hevc) {
    ASSERT_TRUE(cfg.has_value());
    length_size = cfg->length_size;
    // Three units must be present before the indexing below, hence ASSERT and not EXPECT.
    ASSERT_GE(cfg->nal_units.size(), 3u);
    // VPS, SPS, PPS by their NAL unit types, in record order.
    EXPECT_EQ((cfg->nal_units[0][0] >> 1) & 0x3F, 32);
    // The HEVC unit type is in bits 1 to 6 of the first byte: 0x42 >> 1 is 0x21, which is 33.
    EXPECT_EQ((cfg->nal_units[1][0] >> 1) & 0x3F, 33);
    EXPECT_EQ((cfg->nal_units[2][0] >> 1) & 0x3F, 34);
  } else {
    EXPECT_FALSE(cfg.has_value());
  }

  std::size_t frames = 0, sounds = 0;
  for (auto [moof, mdat] : fragments(boxes)) {
    ByteView m(mdat->data);
    auto video = track_samples(moof->data, m, 1);
    auto sound = track_samples(moof->data, m, *audio);
    ASSERT_FALSE(video.empty());
    std::size_t end = 8;  // the mdat header; samples follow in order, video then sound
    for (auto r : video) {
      ASSERT_LE(r.start + r.length, m.size());
      // A start at or behind the previous end rules out overlap but allows gaps between samples.
      EXPECT_GE(r.start, end);
      end = r.start + r.length;
      EXPECT_TRUE(nal_units_fill(m.subspan(r.start, r.length), length_size));
    }
    // The variable end carries over from the video loop, so the first sound sample must also lie
    // behind the last video sample.
    for (auto r : sound) {
      ASSERT_LE(r.start + r.length, m.size());
      EXPECT_GE(r.start, end);
      end = r.start + r.length;
      EXPECT_EQ(m[r.start], 0xFF);  // MP3 frame sync
      // The sync word is eleven set bits: the whole first byte and the top three bits of the
      // second, which the mask 0xE0 picks out.
      EXPECT_EQ(m[r.start + 1] & 0xE0, 0xE0);
    }
    frames += video.size();
    sounds += sound.size();
    // The stream has tracks 1 and 2, so an ID of 3 must match no traf.
    EXPECT_TRUE(track_samples(moof->data, m, 3).empty());
  }
  EXPECT_EQ(frames, 50u);  // 2 s at 25 frames/s
  EXPECT_GT(sounds, 50u);
}

TEST_P(RealStream, TruncatedBoxesGiveRangesInsideTheBytes) {
  Bytes stream = ffmpeg_file(GetParam());
  ASSERT_FALSE(stream.empty());
  auto boxes = push_in_chunks(stream, stream.size());
  // The pair is copied out of a temporary vector, which is fine because its pointers lead into
  // boxes, not into that vector. at() throws if there is no second fragment, which fails the test
  // instead of reading past the end.
  auto frag = fragments(boxes).at(1);
  ByteView moof(frag.moof->data), mdat(frag.mdat->data);
  auto full_ranges = track_samples(moof, mdat, 1);
  // Cuts the moof at every length, from empty to complete. A cut may lose samples but must not
  // invent more than the full moof has.
  for (std::size_t n = 0; n <= moof.size(); ++n) {
    auto got = track_samples(moof.first(n), mdat, 1);
    EXPECT_LE(got.size(), full_ranges.size());
  }
  // Here the moof is whole and the mdat is short, so a range taken from the moof alone would reach
  // past n. Steps of 97 bytes keep the number of runs down.
  for (std::size_t n = 0; n <= mdat.size(); n += 97) {
    for (auto r : track_samples(moof, mdat.first(n), 1)) EXPECT_LE(r.start + r.length, n);
  }
  const Mp4Box* moov = find_box(boxes, "moov");
  // For audio_track_id the test is that the call returns for each cut, so its result is dropped.
  // For hevc_config a result is allowed, but it must then contain units.
  for (std::size_t n = 0; n <= moov->data.size(); ++n) {
    ByteView cut = ByteView(moov->data).first(n);
    (void)audio_track_id(cut);
    if (auto c = hevc_config(cut)) {
      EXPECT_FALSE(c->nal_units.empty());
    }
  }
}

// The suffixes depend on the order of the values: index 0 is kH264 and the other is kH265. A value
// added in front or behind would get the wrong name or a duplicate one.
INSTANTIATE_TEST_SUITE_P(Ffmpeg, RealStream, ::testing::Values(kH264, kH265),
                         [](const auto& info) { return info.index == 0 ? std::string("H264") : std::string("H265"); });

TEST(BoxReader, HandMadeHeaders) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<std::string> types;  // boxes returned, in order
    // When this is set, the boxes in types are those cut before the bad header; they are still
    // returned by the same push.
    bool unusable;
    std::size_t buffered;
  };
  // With their 8-byte headers these are 28 and 38 bytes long.
  Bytes moof = box("moof", filler(20)), mdat = box("mdat", filler(30));
  // A header is judged as soon as it is complete. Twelve bytes of a 64-bit header are 4 short of
  // its 16, so they wait. A size of 5 cannot hold the 8-byte header and 15 cannot hold the 16-byte
  // one, so both end reading, as do size 0 and sizes above the reader's bound. Giving up also
  // empties the buffer, which is why those rows expect 0 buffered.
  std::vector<Case> cases = {
      {"64-bit size cut whole", cat({box64("mdat", filler(8)), box("free")}), {"mdat", "free"}, false, 0},
      {"64-bit header still arriving", head(box64("mdat", filler(8)), 12), {}, false, 12},
      {"empty box of 8 and of 16", cat({box("free"), box64("skip")}), {"free", "skip"}, false, 0},
      {"moof, mdat and the start of the next", cat({moof, mdat, head(moof, 10)}), {"moof", "mdat"}, false, 10},
      {"fewer than 8 bytes wait", filler(7), {}, false, 7},
      {"size 0 stops after the box before", cat({box("ftyp", filler(4)), header(0, "mdat"), moof}), {"ftyp"}, true, 0},
      {"size below 8", cat({header(5, "moof"), filler(20)}), {}, true, 0},
      {"64-bit size below 16", cat({header(1, "mdat"), words({0, 15}), filler(8)}), {}, true, 0},
      {"4 GiB declared", cat({moof, header(0xFFFFFFFFu, "mdat"), filler(100)}), {"moof"}, true, 0},
      {"64-bit size far past the bound", cat({header(1, "mdat"), words({0x80000000u, 0})}), {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoxReader r;
    std::vector<std::string> got;
    for (const auto& b : r.push(c.stream)) got.push_back(b.type());
    EXPECT_EQ(got, c.types);
    EXPECT_EQ(r.unusable(), c.unusable);
    EXPECT_EQ(r.buffered(), c.buffered);
    if (c.unusable) {
      // Two well-formed boxes are pushed to show that the state is final: the reader does not look
      // for a new starting point, and it does not collect the bytes either.
      EXPECT_TRUE(r.push(cat({moof, mdat})).empty()) << "nothing more once unusable";
      EXPECT_EQ(r.buffered(), 0u);
    }
  }
}

TEST(BoxReader, KeepsTheTailUntilItsLastByte) {
  // The three boxes take 28, 38 and 56 bytes, 122 in all. The first push stops at 121, so two
  // boxes come out and 55 bytes of the third stay behind.
  Bytes a = box("moof", filler(20)), b = box("mdat", filler(30)), c = box64("moof", filler(40));
  Bytes stream = cat({a, b, c});
  BoxReader r;
  auto first = r.push(ByteView(stream).first(stream.size() - 1));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].data, a);
  EXPECT_EQ(first[1].kind, Mp4BoxKind::Mdat);
  auto last = r.push(ByteView(stream).last(1));
  ASSERT_EQ(last.size(), 1u);
  // The box must be whole, joined from the bytes kept at the first push and the one byte of the
  // second.
  EXPECT_EQ(last[0].data, c);
  EXPECT_EQ(last[0].kind, Mp4BoxKind::Moof);
}

TEST(BoxReader, BoundOnOneBox) {
  // The bound counts the header too: 8 + 56 is 64 and passes, while a declared size of 65 fails.
  BoxReader r(64);
  EXPECT_EQ(r.push(box("mdat", filler(56))).size(), 1u);  // exactly the bound
  // No body follows this header, so the refusal comes from the declared size and does not wait for
  // 65 bytes to arrive.
  EXPECT_TRUE(r.push(header(65, "mdat")).empty());
  ASSERT_TRUE(r.unusable());
  // The message has to mention the size that was refused.
  EXPECT_NE(r.fault()->find("65"), std::string::npos);
}

TEST(BoxReader, KindsByType) {
  BoxReader r;
  // Type comparison is case-sensitive, so MOOV lands in Other together with sidx.
  auto got = r.push(cat({box("ftyp"), box("moov"), box("moof"), box("mdat"), box("sidx"), box("MOOV")}));
  std::vector<Mp4BoxKind> kinds;
  for (const auto& b : got) kinds.push_back(b.kind);
  EXPECT_EQ(kinds, (std::vector<Mp4BoxKind>{Mp4BoxKind::Init, Mp4BoxKind::Init, Mp4BoxKind::Moof,
                                             Mp4BoxKind::Mdat, Mp4BoxKind::Other, Mp4BoxKind::Other}));
}

// ---- hvcC --------------------------------------------------------------------------------

namespace {

// A decoder configuration record: 21 bytes of profile fields, byte 21 with the length size,
// byte 22 the array count, then the arrays of (type, units).
Bytes hvcc_record(std::uint8_t byte21, const std::vector<std::vector<Bytes>>& arrays, int cut = 0) {
  Bytes r = filler(21, 0x01);
  // The low two bits hold the length size minus one: 0xFF gives 4, 0xFD gives 2 and 0xFC gives 1.
  r.push_back(byte21);
  r.push_back(static_cast<std::uint8_t>(arrays.size()));
  // Types follow the position of the array, 32, 33, 34 and so on, whatever its units contain. An
  // SPS placed in the first array is therefore still labelled 32.
  std::uint8_t type = 32;
  for (const auto& units : arrays) {
    // The low six bits carry the unit type and the top bit marks the array as complete, so the
    // first array starts with 0xA0.
    r.push_back(0x80 | type++);
    r.push_back(static_cast<std::uint8_t>(units.size() >> 8));
    r.push_back(static_cast<std::uint8_t>(units.size()));
    for (const auto& u : units) {
      r.push_back(static_cast<std::uint8_t>(u.size() >> 8));
      r.push_back(static_cast<std::uint8_t>(u.size()));
      put(r, u);
    }
  }
  // Drops bytes from the end without correcting the counts and lengths already written, so the
  // record promises more than it holds. The cut must not exceed the record's size.
  r.resize(r.size() - cut);
  return r;
}

// The hvcC box lies beside hev1, not within it, and stsd has no version or entry count. That works
// because hevc_config finds the record by its type bytes and does not need a correct box tree.
Bytes moov_with(const Bytes& record) {
  return box("moov", box("trak", box("mdia", box("minf", box("stbl", box("stsd", cat({box("hev1", filler(78)), box("hvcC", record)})))))));
}

}  // namespace

TEST(HevcConfig, Records) {
  // The first bytes 0x40, 0x42 and 0x44 shifted right by one give the types 32, 33 and 34.
  Bytes vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01, 0x60}, pps = {0x44, 0x01};
  struct Case {
    const char* name;
    Bytes bytes;
    // Whether a result is expected at all; units and length_size are compared only when it is
    // true.
    bool some;
    std::vector<Bytes> units;
    unsigned length_size;
  };
  // A record without units is still a result, with an empty list, whereas a damaged one gives none
  // at all. With the 3-byte vps alone the record has 31 bytes: cutting 1 shortens the unit, and
  // cutting 4 removes the unit and half of its 2-byte length. A record of 22 bytes ends just
  // before the array count at index 22.
  std::vector<Case> cases = {
      {"three arrays in record order", moov_with(hvcc_record(0xFF, {{vps}, {sps}, {pps}})), true, {vps, sps, pps}, 4},
      {"two units in one array, length size 2", moov_with(hvcc_record(0xFD, {{vps, sps}})), true, {vps, sps}, 2},
      {"an empty unit is kept", moov_with(hvcc_record(0xFC, {{Bytes{}, pps}})), true, {Bytes{}, pps}, 1},
      {"found by a plain search", cat({filler(3), Bytes{'h', 'v', 'c', 'C'}, hvcc_record(0xFF, {{sps}})}), true, {sps}, 4},
      {"zero arrays: parameter sets in band", moov_with(hvcc_record(0xFD, {})), true, {}, 2},
      {"only arrays without units", moov_with(hvcc_record(0xFF, {{}, {}})), true, {}, 4},
      {"last unit one byte short", cat({box("hvcC", Bytes{}), hvcc_record(0xFF, {{vps}, {sps}, {pps}}, 1)}), false, {}, 0},
      {"unit bytes past the end", cat({Bytes{'h', 'v', 'c', 'C'}, hvcc_record(0xFF, {{vps}}, 1)}), false, {}, 0},
      {"unit length past the end", cat({Bytes{'h', 'v', 'c', 'C'}, hvcc_record(0xFF, {{vps}}, 4)}), false, {}, 0},
      {"more arrays than the record holds", cat({Bytes{'h', 'v', 'c', 'C'}, [&] {
         Bytes r = hvcc_record(0xFF, {{vps}});
         // Claims a second array although the record ends after the first, so reading must fail
         // instead of returning the one good unit.
         r[22] = 2;
         return r;
       }()}), false, {}, 0},
      {"record of 22 bytes", cat({Bytes{'h', 'v', 'c', 'C'}, filler(22)}), false, {}, 0},
      {"no hvcC", box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0}), false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = hevc_config(c.bytes);
    ASSERT_EQ(got.has_value(), c.some);
    if (!got) continue;
    EXPECT_EQ(got->nal_units, c.units);
    EXPECT_EQ(got->length_size, c.length_size);
  }
}

// ---- track samples -----------------------------------------------------------------------

namespace {

// The defaults describe a traf of track 1 whose samples start right behind an 8-byte mdat header.
// Flags, fields and counts are set separately and not checked against each other, so a test can
// make them disagree.
struct TrafSpec {
  std::uint32_t track = 1;
  std::uint32_t tfhd_flags = 0x020000;  // default-base-is-moof
  // Has to match the optional fields announced in tfhd_flags, in their order in the box; a
  // mismatch is how the "too short" cases are made.
  Bytes tfhd_fields;                    // after the track ID
  std::uint32_t trun_flags = 0x000201;  // data offset, sample sizes
  // Written as it is, independent of how many records trun_records holds.
  std::uint32_t count = 0;
  Bytes trun_records;
  // Signed, so that -1 can point at the last byte of the moof. A value of 8 passes a 32-bit mdat
  // header and 16 passes a 64-bit one.
  std::int64_t offset_delta = 8;  // data offset = moof length + this
  std::uint64_t decode_time = 0;
  std::uint8_t tfdt_version = 1;
};

// Version 0 stores the time in 32 bits and drops the upper half of t; version 1 stores all 64.
Bytes tfdt(std::uint8_t version, std::uint64_t t) {
  Bytes f;
  if (version == 1) put64(f, t);
  else put32(f, static_cast<std::uint32_t>(t));
  return box("tfdt", full(version, 0, f));
}

Bytes traf(const TrafSpec& t, std::uint32_t data_offset) {
  Bytes trun_fields = words({t.count});
  // Flag bit 0 announces the data offset. First sample flags have no parameter of their own, so a
  // test that sets their flag puts the word at the front of trun_records.
  if (t.trun_flags & 1) put32(trun_fields, data_offset);
  put(trun_fields, t.trun_records);
  return box("traf", cat({box("tfhd", full(0, t.tfhd_flags, cat({words({t.track}), t.tfhd_fields}))),
                          tfdt(t.tfdt_version, t.decode_time), box("trun", full(0, t.trun_flags, trun_fields))}));
}

// A moof of these trafs whose data offsets point `offset_delta` past the moof's start.
Bytes moof_of(const std::vector<TrafSpec>& trafs, const Bytes& extra = {}) {
  // The offset field has a fixed width, so the moof is equally long whatever is written in it. The
  // first build, with length 0, measures the moof and the second writes the real offset: a moof of
  // 92 bytes with the default delta gets 100, which is byte 8 of the mdat behind it.
  auto build = [&](std::size_t moof_len) {
    Bytes kids = box("mfhd", full(0, 0, words({1})));
    // The sum is made in signed 64-bit so that a negative delta works. In the measuring build it
    // may wrap in the cast, which does no harm as just the length is used.
    for (const auto& t : trafs) put(kids, traf(t, static_cast<std::uint32_t>(static_cast<std::int64_t>(moof_len) + t.offset_delta)));
    // Extra bytes go behind the trafs, so a broken child placed here is met after the good ones.
    put(kids, extra);
    return box("moof", kids);
  };
  return build(build(0).size());
}

// The default trun flags 0x201 fit these records of one size word each; changing the flags
// afterwards changes how the same bytes are read.
TrafSpec sized(std::uint32_t track, std::vector<std::uint32_t> sizes) {
  TrafSpec t;
  t.track = track;
  t.count = static_cast<std::uint32_t>(sizes.size());
  for (auto s : sizes) put32(t.trun_records, s);
  return t;
}

using Ranges = std::vector<SampleRange>;

}  // namespace

TEST(TrackSamples, Fragments) {
  // With its header this mdat is 68 bytes long, the limit for the end of a range below.
  Bytes mdat60 = box("mdat", filler(60));
  // Takes its TrafSpec by value, so the edit does not reach the original, and returns it for use
  // inside an initializer.
  auto with = [](TrafSpec t, auto f) {
    f(t);
    return t;
  };
  struct Case {
    const char* name;
    Bytes moof;
    Bytes mdat;
    Ranges want;
  };
  // Ranges count from the mdat's first byte, header included, so sizes 10, 20 and 30 start at 8,
  // 18 and 38. A sample that would cross the mdat's end stops the list: in a 53-byte mdat the
  // third 20-byte sample would end at 68. With a default size of 25 the samples end at 33 and 58,
  // and a third would end at 83, past 68. That limit also stops a count of 0xFFFFFFFF early, and a
  // default size of 0, which would not advance, gives nothing.
  std::vector<Case> cases = {
      {"sizes from the trun, right after the mdat header", moof_of({sized(1, {10, 20, 30})}), mdat60, {{8, 10}, {18, 20}, {38, 30}}},
      {"another track", moof_of({sized(2, {10})}), mdat60, {}},
      {"base data offset in the tfhd", moof_of({with(sized(1, {10}), [](auto& t) { t.tfhd_flags |= 1; t.tfhd_fields = filler(8, 0); })}), mdat60, {}},
      {"trun without a data offset", moof_of({with(sized(1, {10}), [](auto& t) { t.trun_flags = 0x200; })}), mdat60, {}},
      {"data offset before the mdat", moof_of({with(sized(1, {10}), [](auto& t) { t.offset_delta = -1; })}), mdat60, {}},
      {"data offset at the mdat's first byte", moof_of({with(sized(1, {10}), [](auto& t) { t.offset_delta = 0; })}), mdat60, {{0, 10}}},
      {"mdat holds two of three samples", moof_of({sized(1, {20, 20, 20})}), box("mdat", filler(45)), {{8, 20}, {28, 20}}},
      {"trun announces more records than it holds", moof_of({with(sized(1, {10, 10}), [](auto& t) { t.count = 1000000; })}), mdat60, {{8, 10}, {18, 10}}},
      {"sample count 0", moof_of({with(sized(1, {10}), [](auto& t) { t.count = 0; })}), mdat60, {}},
      {"records with duration, flags and composition offset",
       moof_of({with(TrafSpec{}, [](auto& t) {
         t.trun_flags = 0x000F05;  // data offset, first sample flags, all four record fields
         t.count = 2;
         // The first word is the first sample flags. Two records of duration, size, flags and
         // composition offset follow, so the sizes are 12 and 14.
         t.trun_records = words({0x02000000, 1000, 12, 0, 7, 1000, 14, 0, 7});
       })}),
       mdat60, {{8, 12}, {20, 14}}},
      {"default size after description index and duration",
       moof_of({with(TrafSpec{}, [](auto& t) {
         // Adds description index (0x2), duration (0x8) and size (0x10) to the base flag. The size
         // is the third field, 16, and is found only by stepping over the two before it.
         t.tfhd_flags = 0x02001A;
         t.tfhd_fields = words({1, 512, 16});
         t.trun_flags = 0x000001;
         t.count = 3;
       })}),
       mdat60, {{8, 16}, {24, 16}, {40, 16}}},
      {"default size runs past the mdat",
       moof_of({with(TrafSpec{}, [](auto& t) {
         t.tfhd_flags = 0x020010;
         t.tfhd_fields = words({25});
         t.trun_flags = 0x000001;
         t.count = 0xFFFFFFFFu;
       })}),
       mdat60, {{8, 25}, {33, 25}}},
      {"default size 0 with a huge count",
       moof_of({with(TrafSpec{}, [](auto& t) { t.trun_flags = 1; t.count = 0xFFFFFFFFu; })}), mdat60, {}},
      {"tfhd too short for its default size",
       moof_of({with(TrafSpec{}, [](auto& t) { t.tfhd_flags = 0x020010; t.trun_flags = 1; t.count = 1; })}), mdat60, {}},
      {"two trafs of the track, in order", moof_of({sized(1, {10}), with(sized(1, {5}), [](auto& t) { t.offset_delta = 30; })}), mdat60, {{8, 10}, {30, 5}}},
      {"sound traf between video trafs is skipped", moof_of({sized(1, {10}), sized(2, {4}), with(sized(1, {5}), [](auto& t) { t.offset_delta = 40; })}), mdat60, {{8, 10}, {40, 5}}},
      {"an invalid child ends the walk, earlier ranges stay", moof_of({sized(1, {10})}, header(3, "traf")), mdat60, {{8, 10}}},
      {"moof without traf", box("moof", box("mfhd", full(0, 0, words({1})))), mdat60, {}},
      {"moof of 3 bytes", Bytes{0, 0, 0}, mdat60, {}},
      {"moof with a 64-bit header", [] {
         Bytes kids = cat({box("mfhd", full(0, 0, words({1})))});
         // moof_of writes a 32-bit header, so the two-pass build is repeated here by hand. The
         // probe measures the moof with its 16-byte header, and the second build puts the samples
         // 8 bytes behind its end.
         Bytes probe = box64("moof", cat({kids, traf(sized(1, {10}), 0)}));
         return box64("moof", cat({kids, traf(sized(1, {10}), static_cast<std::uint32_t>(probe.size() + 8))}));
       }(), mdat60, {{8, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Track 1 is asked for in each case, which is why a traf of track 2 must contribute nothing.
    EXPECT_EQ(track_samples(c.moof, c.mdat, 1), c.want);
  }
}

TEST(TrackSamples, LastTfhdDecides) {
  // A good tfhd followed by one too short to read: the traf counts as having none.
  Bytes good = box("tfhd", full(0, 0x020000, words({1})));
  // Two bytes follow the version and flags where the track ID needs four.
  Bytes bad = box("tfhd", full(0, 0, Bytes{0, 0}));
  auto moof = [&](const Bytes& first, const Bytes& second) {
    auto build = [&](std::uint32_t off) {
      return box("moof", box("traf", cat({first, second, box("trun", full(0, 0x201, words({1, off, 10})))})));
    };
    // The same measure-then-build step as in moof_of; the order of the two tfhd boxes does not
    // change the length.
    return build(static_cast<std::uint32_t>(build(0).size() + 8));
  };
  Bytes mdat = box("mdat", filler(10));
  EXPECT_TRUE(track_samples(moof(good, bad), mdat, 1).empty());
  // With the order reversed the readable tfhd comes last and the sample is found, so a bad tfhd
  // does not spoil the traf for good.
  EXPECT_EQ(track_samples(moof(bad, good), mdat, 1), (Ranges{{8, 10}}));
}

// ---- the sound track ---------------------------------------------------------------------

namespace {

Bytes tkhd(std::uint8_t version, std::uint32_t id) {
  // creation and modification times (4 or 8 bytes each), then the track ID.
  Bytes f = filler(version == 1 ? 16 : 8, 0);
  put32(f, id);
  put(f, filler(version == 1 ? 68 : 64, 0));
  return box("tkhd", full(version, 7, f));
}
// The handler has to be exactly four characters, since it is written without a length or padding.
Bytes hdlr(std::string_view handler) {
  Bytes f = words({0});
  put(f, handler);
  put(f, filler(13, 0));
  return box("hdlr", full(0, 0, f));
}
Bytes trak(const Bytes& kids) { return box("trak", kids); }
// The mdhd content is all zero, so its timescale is 0. That suits tests of the handler; mdia_of
// below writes a real timescale.
Bytes mdia(std::string_view handler) { return box("mdia", cat({box("mdhd", full(0, 0, filler(20, 0))), hdlr(handler)})); }

}  // namespace

TEST(AudioTrackId, Moovs) {
  Bytes mvhd = box("mvhd", full(0, 0, filler(96, 0)));
  struct Case {
    const char* name;
    Bytes moov;
    std::optional<std::uint32_t> want;
  };
  // The first trak with a sound handler settles the answer, even when it has no usable tkhd and a
  // later one does. Within a trak the last tkhd and the last hdlr count: 11 bytes cannot hold two
  // 4-byte times and an ID, so that second tkhd wipes out the 5 read before. A child with size 4,
  // or one reaching past the moov, ends the walk.
  std::vector<Case> cases = {
      {"video then sound, tkhd version 0", box("moov", cat({mvhd, trak(cat({tkhd(0, 1), mdia("vide")})), trak(cat({tkhd(0, 2), mdia("soun")}))})), 2},
      {"tkhd version 1", box("moov", cat({mvhd, trak(cat({tkhd(1, 7), mdia("soun")}))})), 7},
      {"tkhd after mdia", box("moov", trak(cat({mdia("soun"), tkhd(0, 9)}))), 9},
      {"64-bit moov header", box64("moov", trak(cat({tkhd(0, 4), mdia("soun")}))), 4},
      {"first sound trak without tkhd ends the search", box("moov", cat({trak(mdia("soun")), trak(cat({tkhd(0, 3), mdia("soun")}))})), std::nullopt},
      {"short tkhd clears the ID", box("moov", trak(cat({tkhd(0, 5), box("tkhd", full(0, 0, filler(11))), mdia("soun")}))), std::nullopt},
      {"the last hdlr decides", box("moov", trak(cat({tkhd(0, 1), box("mdia", cat({hdlr("soun"), hdlr("vide")}))}))), std::nullopt},
      {"no sound trak", box("moov", cat({mvhd, trak(cat({tkhd(0, 1), mdia("vide")}))})), std::nullopt},
      {"invalid child before the sound trak", box("moov", cat({header(4, "free"), trak(cat({tkhd(0, 2), mdia("soun")}))})), std::nullopt},
      {"child past the moov's end", box("moov", cat({trak(cat({tkhd(0, 1), mdia("vide")})), header(500, "trak")})), std::nullopt},
      {"ftyp", box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm'}), std::nullopt},
      {"moov with content under 8 bytes", box("moov", filler(7)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audio_track_id(c.moov), c.want);
  }
}

// ---- tracks, fragment timing and in-band parameter sets ------------------------------------

namespace {

// As in tkhd, version 1 widens the two times to 8 bytes each and so moves the timescale from byte
// 8 to byte 16. The zeros behind it stand for duration and language.
Bytes mdia_of(std::string_view handler, std::uint32_t timescale, std::uint8_t mdhd_version = 0) {
  Bytes f = filler(mdhd_version == 1 ? 16 : 8, 0);
  put32(f, timescale);
  put(f, filler(mdhd_version == 1 ? 12 : 8, 0));
  return box("mdia", cat({box("mdhd", full(mdhd_version, 0, f)), hdlr(handler)}));
}
// After the ID come the description index and then the default duration; the default size and
// flags are left at 0.
Bytes trex(std::uint32_t id, std::uint32_t duration) { return box("trex", full(0, 0, words({id, 1, duration, 0, 0}))); }

// Samples of a fragment as bytes, so a fragment and its rewrite can be compared.
std::vector<Bytes> sample_bytes(ByteView fragment, std::uint32_t track) {
  BoxReader r;
  auto boxes = r.push(fragment);
  std::vector<Bytes> out;
  // A fragment that does not split into exactly two boxes gives an empty list. Two broken
  // fragments would therefore compare as equal, so callers also check the result with has_value()
  // or test the list for content.
  if (boxes.size() != 2) return out;
  ByteView mdat(boxes[1].data);
  // The samples are copied because the mdat they lie in belongs to boxes, which is gone after the
  // return.
  for (auto s : track_samples(boxes[0].data, mdat, track)) out.emplace_back(mdat.begin() + s.start, mdat.begin() + s.start + s.length);
  return out;
}

Bytes prefixed(const std::vector<Bytes>& units, unsigned length_size) {
  Bytes out;
  for (const auto& u : units) {
    // Writes the prefix from its highest byte down; i is unsigned, so it is tested before the
    // decrement. A unit of 3 bytes with length size 4 gets 00 00 00 03.
    for (unsigned i = length_size; i-- > 0;) out.push_back(static_cast<std::uint8_t>(u.size() >> (8 * i)));
    put(out, u);
  }
  return out;
}

}  // namespace

TEST_P(RealStream, TracksTimingAndParameterSets) {
  Bytes stream = ffmpeg_file(GetParam());
  ASSERT_FALSE(stream.empty());
  auto boxes = push_in_chunks(stream, stream.size());
  const Mp4Box* moov = find_box(boxes, "moov");
  ASSERT_NE(moov, nullptr);
  auto found = tracks(moov->data);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, 1u);
  EXPECT_TRUE(found[0].video);
  // At 25 frames a second this makes 12800 / 25 = 512 ticks a frame, the figure used for the total
  // duration below.
  EXPECT_EQ(found[0].timescale, 12800u);  // ffmpeg's for 25 frames/s
  EXPECT_EQ(found[1].id, 2u);
  EXPECT_FALSE(found[1].video);
  EXPECT_EQ(found[1].timescale, 44100u);
  EXPECT_TRUE(tracks(boxes[0].data).empty()) << "ftyp";

  // On both tracks each fragment that has the track starts where the one before ended; the
  // video's durations add up to its 50 frames (ffmpeg may stretch the last one to the sound's end).
  for (const auto& t : found) {
    SCOPED_TRACE(t.id);
    std::optional<std::uint64_t> end;
    std::uint64_t total = 0;
    for (auto [moof, mdat] : fragments(boxes)) {
      auto timing = fragment_timing(moof->data, t.id, t.default_duration);
      // A fragment without this track has no decode time and is passed over, leaving end as it was
      // for the next one that has it.
      if (!timing.decode_time) continue;
      ASSERT_TRUE(timing.duration.has_value());
      if (end) {
        EXPECT_EQ(*timing.decode_time, *end);
      }
      end = *timing.decode_time + *timing.duration;
      total += *timing.duration;
    }
    if (t.video) {
      // Fifty frames of 512 ticks are 25600. The tolerance of 511 is one tick less than a frame,
      // so a missing or doubled frame would fail.
      EXPECT_NEAR(static_cast<double>(total), 50.0 * 512, 511);
    }
    EXPECT_GT(total, 0u);
  }

  auto sets = parameter_sets(moov->data, 1);
  ASSERT_TRUE(sets.has_value());
  EXPECT_FALSE(parameter_sets(moov->data, 2).has_value()) << "the sound track has none";
  if (std::string_view(GetParam()).find("265") != std::string_view::npos) {
    EXPECT_EQ(sets->nal_units, hevc_config(moov->data)->nal_units);
  } else {
    ASSERT_EQ(sets->nal_units.size(), 2u);
    // H.264 keeps the unit type in the low five bits of the first byte, unlike the shifted HEVC
    // field.
    EXPECT_EQ(sets->nal_units[0][0] & 0x1F, 7);  // sequence, then picture parameter set
    EXPECT_EQ(sets->nal_units[1][0] & 0x1F, 8);
    EXPECT_EQ(sets->length_size, 4u);
  }

  // Put in front of the first frame, the rest of the fragment unchanged.
  auto [moof, mdat] = fragments(boxes).at(1);
  Bytes fragment = cat({moof->data, mdat->data});
  auto with = with_parameter_sets(fragment, 1, *sets);
  ASSERT_TRUE(with.has_value());
  Bytes units = prefixed(sets->nal_units, sets->length_size);
  // The fragment grows by exactly the prefixed units: sizes and offsets are rewritten in place and
  // no field is added.
  EXPECT_EQ(with->size(), fragment.size() + units.size());
  auto before = sample_bytes(fragment, 1), after = sample_bytes(*with, 1);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0], cat({units, before[0]}));
  EXPECT_TRUE(nal_units_fill(after[0], sets->length_size));
  for (std::size_t i = 1; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
  EXPECT_EQ(sample_bytes(*with, 2), sample_bytes(fragment, 2)) << "the sound behind it moved along";
  // Guards the comparison above, which would also hold if both lists were empty.
  EXPECT_FALSE(sample_bytes(fragment, 2).empty());
  // The calls pass the whole fragment, so the timing must be readable with the mdat still behind
  // the moof. Adding bytes to a sample must not change its time or duration.
  EXPECT_EQ(fragment_timing(*with, 1, 0), fragment_timing(fragment, 1, 0));
}

TEST(Tracks, Moovs) {
  struct Case {
    const char* name;
    Bytes moov;
    std::vector<Track> want;
  };
  // A missing or short box costs only its own value: without mdhd the timescale is 0 and without
  // trex the default duration is 0. The tkhd is different, since a track without an ID is left
  // out. The result follows the order of the traks, not that of the trex boxes.
  std::vector<Case> cases = {
      {"video and sound with trex defaults, trex in any order",
       box("moov", cat({trak(cat({tkhd(0, 1), mdia_of("vide", 90000)})), trak(cat({tkhd(1, 2), mdia_of("soun", 8000, 1)})),
                        box("mvex", cat({trex(2, 1024), trex(1, 3600)}))})),
       {{1, true, 90000, 3600}, {2, false, 8000, 1024}}},
      {"no mvex, no mdhd", box("moov", trak(cat({tkhd(0, 5), box("mdia", hdlr("vide"))}))), {{5, true, 0, 0}}},
      {"a trak without tkhd is left out", box("moov", cat({trak(mdia_of("vide", 1000)), trak(cat({tkhd(0, 3), mdia_of("soun", 16000)}))})),
       {{3, false, 16000, 0}}},
      {"short mdhd and trex", box("moov", cat({trak(cat({tkhd(0, 1), box("mdia", cat({box("mdhd", full(0, 0, filler(11, 0))), hdlr("vide")}))})),
                                               box("mvex", box("trex", full(0, 0, words({1, 1}))))})),
       {{1, true, 0, 0}}},
      {"64-bit moov header", box64("moov", trak(cat({tkhd(0, 4), mdia_of("vide", 25)}))), {{4, true, 25, 0}}},
      {"cut short", head(box("moov", trak(cat({tkhd(0, 4), mdia_of("vide", 25)}))), 40), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tracks(c.moov), c.want);
  }
}

TEST(FragmentTiming, Durations) {
  auto with = [](TrafSpec t, auto f) {
    f(t);
    return t;
  };
  auto timed = [](std::uint32_t track, std::uint64_t at, std::vector<std::uint32_t> durations) {
    TrafSpec t;
    t.track = track;
    t.decode_time = at;
    // With 0x100 and 0x200 set, a record is the duration followed by the size, matching the pairs
    // written below; the size of 1 has no part in the sums.
    t.trun_flags = 0x301;  // data offset, durations and sizes
    t.count = static_cast<std::uint32_t>(durations.size());
    for (auto d : durations) put(t.trun_records, words({d, 1}));
    return t;
  };
  // Its trun holds no records, so the duration must come from the count times a default: the one
  // in the tfhd or, failing that, the one passed by the caller.
  auto counted = [](std::uint32_t count, std::uint32_t tfhd_flags, Bytes tfhd_fields) {
    TrafSpec t;
    t.decode_time = 7;
    t.tfhd_flags = tfhd_flags;
    t.tfhd_fields = std::move(tfhd_fields);
    t.trun_flags = 0x001;
    t.count = count;
    return t;
  };
  struct Case {
    const char* name;
    Bytes moof;
    // Without a value the first traf is used, whatever its track.
    std::optional<std::uint32_t> track;
    FragmentTiming want;
  };
  // Recorded durations are added up, 3000 + 3000 + 3001 = 9001, and defaults are multiplied, 4 *
  // 512 = 2048. A tfhd too short for its default falls back to the caller's 40, giving 120.
  // Records that run out leave the duration unknown but keep the decode time. The largest count
  // times the largest default still fits in 64 bits, so the product must be formed in that width.
  std::vector<Case> cases = {
      {"durations of the trun's records", moof_of({timed(1, 9000, {3000, 3000, 3001})}), 1, {9000, 9001}},
      {"the track's traf, after another", moof_of({timed(2, 5, {1}), timed(1, 9000, {10, 20})}), 1, {9000, 30}},
      {"no track given: the first traf", moof_of({timed(2, 5, {1}), timed(1, 9000, {10, 20})}), std::nullopt, {5, 1}},
      {"no such track", moof_of({timed(2, 5, {1})}), 1, {}},
      {"tfhd default", moof_of({counted(4, 0x020008, words({512}))}), 1, {7, 2048}},
      {"tfhd default after a description index", moof_of({counted(4, 0x02000A, words({1, 512}))}), 1, {7, 2048}},
      {"tfhd default after a base data offset", moof_of({counted(2, 0x000009, cat({filler(8, 0), words({100})}))}), 1, {7, 200}},
      {"trex default without a tfhd one", moof_of({counted(3, 0x020000, {})}), 1, {7, 3 * 40}},
      {"tfhd too short for its default", moof_of({counted(3, 0x020008, {})}), 1, {7, 3 * 40}},
      {"records cut short", moof_of({with(timed(1, 9000, {10, 10}), [](auto& t) { t.count = 1000000; })}), 1, {9000, std::nullopt}},
      {"tfdt version 0", moof_of({with(timed(1, 0xFFFFFFF0u, {16}), [](auto& t) { t.tfdt_version = 0; })}), 1, {0xFFFFFFF0u, 16}},
      {"a huge count of default durations", moof_of({counted(0xFFFFFFFFu, 0x020008, words({0xFFFFFFFFu}))}), 1,
       {7, std::uint64_t{0xFFFFFFFFu} * 0xFFFFFFFFu}},
      {"moof of 5 bytes", Bytes{0, 0, 0, 5, 'm'}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fragment_timing(c.moof, c.track, 40), c.want);
  }
  // Without any default, only the decode time is known.
  EXPECT_EQ(fragment_timing(moof_of({counted(3, 0x020000, {})}), 1, 0), (FragmentTiming{7, std::nullopt}));
}

TEST(ParameterSets, HandMadeRecords) {
  // Unlike the hvcC helper of the same name, which it hides, this builds a proper tree: stsd has
  // its entry count, and the record is a child of avc1 behind 78 bytes of fixed fields. The tkhd
  // gives the track the ID 1.
  auto moov_with = [](const Bytes& entry_kids) {
    Bytes avc1 = box("avc1", cat({filler(78, 0), entry_kids}));
    return box("moov", trak(cat({tkhd(0, 1), box("mdia", cat({hdlr("vide"), box("minf", box("stbl", box("stsd", cat({full(0, 0, words({1})), avc1}))))}))})));
  };
  // The low five bits of 0x67 and 0x68 are 7 and 8. In the record, 0xFD means 2-byte lengths and
  // 0xE1 one SPS, while the bytes 0, 4 and 0, 2 are the lengths of these two units.
  Bytes sps{0x67, 0x42, 0x00, 0x1e}, pps{0x68, 0xce};
  // version, profile, compatibility, level, 2-byte lengths, one SPS, one PPS.
  Bytes record = cat({Bytes{1, 0x42, 0, 0x1e, 0xFD, 0xE1, 0, 4}, sps, Bytes{1, 0, 2}, pps});
  auto good = parameter_sets(moov_with(box("avcC", record)), 1);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->nal_units, (std::vector<Bytes>{sps, pps}));
  EXPECT_EQ(good->length_size, 2u);
  EXPECT_FALSE(parameter_sets(moov_with(box("avcC", record)), 2)) << "another track";
  EXPECT_FALSE(parameter_sets(moov_with(box("avcC", head(record, record.size() - 1))), 1)) << "PPS cut short";
  // Five bytes end just before the SPS count, so there is nothing to read the sets from.
  EXPECT_FALSE(parameter_sets(moov_with(box("avcC", head(record, 5))), 1)) << "record of 5 bytes";
  EXPECT_FALSE(parameter_sets(moov_with(box("pasp", words({1, 1}))), 1)) << "no record";
  // 0xE0 has zero in its low five bits, so there is no SPS, and the last byte says no PPS. That is
  // a valid record with an empty list, unlike a missing or damaged one.
  auto none = parameter_sets(moov_with(box("avcC", Bytes{1, 0x42, 0, 0x1e, 0xFF, 0xE0, 0})), 1);
  ASSERT_TRUE(none.has_value()) << "a record without parameter sets";
  EXPECT_TRUE(none->nal_units.empty());
}

TEST(WithParameterSets, Layouts) {
  ParameterSets sets{{{0x67, 1, 2}, {0x68, 3}}, 4};
  // Units of 3 and 2 bytes with 4-byte prefixes come to 7 + 6 = 13 bytes, the amount by which
  // sample, mdat and later offsets must shift.
  const Bytes units = prefixed(sets.nal_units, 4);
  auto with = [](TrafSpec t, auto f) {
    f(t);
    return t;
  };
  auto at = [&](TrafSpec t, std::int64_t delta) { return with(std::move(t), [&](auto& x) { x.offset_delta = delta; }); };
  Bytes mdat60 = box("mdat", filler(60));
  struct Case {
    const char* name;
    Bytes moof;
    Bytes mdat;
    bool done;
  };
  // The rewrite must enlarge one sample and move what lies behind it, so it is refused where it
  // lacks the per-sample size or the data offset to edit. A base data offset refuses the whole
  // fragment even in the other track's traf. A 61-byte sample from byte 8 would end at 69, one
  // past the 68-byte mdat.
  std::vector<Case> refused = {
      {"no such track", moof_of({sized(2, {10})}), mdat60, false},
      {"base data offset in a tfhd", moof_of({sized(1, {10}), with(sized(2, {4}), [](auto& t) { t.tfhd_flags |= 1; t.tfhd_fields = filler(8, 0); })}), mdat60, false},
      {"trun without sizes", moof_of({with(TrafSpec{}, [](auto& t) { t.tfhd_flags = 0x020010; t.tfhd_fields = words({10}); t.trun_flags = 1; t.count = 2; })}), mdat60, false},
      {"trun without a data offset", moof_of({with(sized(1, {10}), [](auto& t) { t.trun_flags = 0x200; })}), mdat60, false},
      {"data offset inside the mdat header", moof_of({at(sized(1, {10}), 4)}), mdat60, false},
      {"first sample past the mdat", moof_of({sized(1, {61})}), mdat60, false},
      {"no samples", moof_of({with(sized(1, {}), [](auto&) {})}), mdat60, false},
      {"mdat missing", moof_of({sized(1, {10})}), {}, false},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(with_parameter_sets(cat({c.moof, c.mdat}), 1, sets));
  }
  // A 1-byte prefix reaches 255, so a unit of 256 bytes cannot be described.
  EXPECT_FALSE(with_parameter_sets(cat({moof_of({sized(1, {10})}), mdat60}), 1, ParameterSets{{filler(256)}, 1}))
      << "a unit longer than its length prefix tells";
  EXPECT_FALSE(with_parameter_sets(cat({moof_of({sized(1, {10})}), mdat60}), 1, ParameterSets{{}, 4})) << "nothing to put";

  // Sound before the video keeps its place; sound after it moves along; so do the video's
  // later samples and a second video traf.
  struct Layout {
    const char* name;
    std::vector<TrafSpec> trafs;
  };
  // In the first layout sound takes bytes 8 to 12 and must stay there, while the second video
  // sample moves from 22 to 35. In the other two the sound lies behind the insertion and moves by
  // 13. The third leaves gaps between its samples, so offsets must be shifted and not recomputed
  // from the sizes.
  for (const auto& l : std::vector<Layout>{
           {"sound first", {sized(2, {4}), at(sized(1, {10, 20}), 12)}},
           {"sound last", {sized(1, {10, 20}), at(sized(2, {4}), 38)}},
           {"two video trafs", {sized(1, {10}), at(sized(1, {5}), 30), at(sized(2, {4}), 40)}},
       }) {
    SCOPED_TRACE(l.name);
    Bytes fragment = cat({moof_of(l.trafs), mdat60});
    auto got = with_parameter_sets(fragment, 1, sets);
    ASSERT_TRUE(got.has_value());
    auto before = sample_bytes(fragment, 1), after = sample_bytes(*got, 1);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0], cat({units, before[0]}));
    for (std::size_t i = 1; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]);
    // Equal bytes show that the sound's offset was adjusted, or left alone, to match where its
    // data now lies.
    EXPECT_EQ(sample_bytes(*got, 2), sample_bytes(fragment, 2));
    BoxReader r;
    auto boxes = r.push(*got);
    // Reading the result with a new BoxReader proves that both box sizes fit the bytes; a wrong
    // mdat size would leave a partial or extra box.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].data.size(), mdat60.size() + units.size()) << "the mdat's size grew";
  }

  // A 64-bit mdat header grows too.
  Bytes moof = moof_of({at(sized(1, {10}), 16)});
  Bytes fragment = cat({moof, box64("mdat", filler(20))});
  auto got = with_parameter_sets(fragment, 1, sets);
  ASSERT_TRUE(got.has_value());
  BoxReader r;
  auto boxes = r.push(*got);
  ASSERT_EQ(boxes.size(), 2u);
  // The 36 bytes are the 16-byte header and 20 of content; with the 13 added bytes the mdat comes
  // to 49.
  EXPECT_EQ(boxes[1].data.size(), 36 + units.size());
}
