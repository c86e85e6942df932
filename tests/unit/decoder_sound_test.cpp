// The camera's sound as the page gets it from the decoder: what the init's sound entry says,
// AAC's ADTS headers from its AudioSpecificConfig, and a whole clip's AAC framed as ffmpeg
// frames it.
#include "decoder/sound_format.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fmp4/fmp4.hpp"
#include "mp4_build.hpp"
#include "test_env.hpp"

using namespace tk;
using namespace tk::decoder;
using mp4test::box;
using mp4test::Bytes;
using mp4test::cat;
using mp4test::filler;
using mp4test::full;

// Runs each case in two steps, reading the config and then building a header from it, so that a
// wrong header can be told from a wrong reading.
TEST(AacConfig, AdtsHeadersFromConfigs) {
  using Header = std::array<std::uint8_t, kAdtsHeader>;
  struct Case {
    const char* name;
    // The fields are packed by bits: five for the object type, four for the rate index, four for
    // the channels. 0x15 0x88 is 00010 1011 0001 000, hence type 2, index 11 and one channel.
    // Index 15 means that the rate follows as a 24-bit number, which is 16000 in the case given as
    // a number and maps back to index 8.
    Bytes asc;
    // Object type, rate index and channel count, in that order; none where the bytes run out or an
    // ADTS header cannot express the sound.
    std::optional<AacConfig> config;
    std::size_t frame = 100;
    Header header{};
  };
  // The length in the header includes its own seven bytes. A frame of 100 gives 107: 107 >> 3 is
  // 0x0D in the fifth byte, and the remaining 3 fills the top bits of 0x7F in the sixth. 8184 is
  // the limit, as 8184 + 7 = 8191 = 0x1FFF.
  const std::vector<Case> cases = {
      {"LC, 8 kHz, mono", {0x15, 0x88}, AacConfig{2, 11, 1}, 100, {0xFF, 0xF1, 0x6C, 0x40, 0x0D, 0x7F, 0xFC}},
      {"LC, 16 kHz, mono", {0x14, 0x08}, AacConfig{2, 8, 1}, 300, {0xFF, 0xF1, 0x60, 0x40, 0x26, 0x7F, 0xFC}},
      // The largest frame fills the 13-bit length.
      {"LC, 48 kHz, stereo", {0x11, 0x90}, AacConfig{2, 3, 2}, 8184, {0xFF, 0xF1, 0x4C, 0x83, 0xFF, 0xFF, 0xFC}},
      // Six channels: the channel field spans two bytes.
      {"LC, 48 kHz, 5.1", {0x11, 0xB0}, AacConfig{2, 3, 6}, 100, {0xFF, 0xF1, 0x4D, 0x80, 0x0D, 0x7F, 0xFC}},
      {"LC, 16 kHz given as a number", {0x17, 0x80, 0x1F, 0x40, 0x08}, AacConfig{2, 8, 1}, 300,
       {0xFF, 0xF1, 0x60, 0x40, 0x26, 0x7F, 0xFC}},
      // HE-AAC at 48 kHz: its 24 kHz AAC core goes into the header.
      {"HE-AAC signalled explicitly", {0x2B, 0x11, 0x88}, AacConfig{2, 6, 2}, 100,
       {0xFF, 0xF1, 0x58, 0x80, 0x0D, 0x7F, 0xFC}},
      {"AAC-LD: no ADTS profile", {0xB9, 0x88}, std::nullopt},
      {"an escaped object type", {0xF9, 0x46, 0x40}, std::nullopt},
      {"channels only in a PCE", {0x11, 0x80}, std::nullopt},
      {"a rate off the table", {0x17, 0x80, 0x18, 0x1C, 0x88}, std::nullopt},
      {"cut short", {0x11}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = aac_config(c.asc);
    EXPECT_EQ(config, c.config);
    // Nothing to build for a refused config; if only one side has a value, the comparison above
    // has already failed.
    if (config && c.config) {
      EXPECT_EQ(adts_header(*config, c.frame), c.header);
    }
  }
}

namespace {

// Everything of the clip's sound as the decoder sends it to the page, and the format it found.
struct PageSound {
  SoundFormat format;
  Bytes bytes;
};

// Takes a whole fragmented file through the steps in their needed order: the moov gives the format
// and the track, a moof describes the samples, and the mdat after it holds their bytes. Media data
// that came before the moov would be skipped.
PageSound page_sound_of(const Bytes& file) {
  PageSound out;
  fmp4::BoxReader reader;
  // Stays empty for a clip without a sound track, so each mdat is then passed over and no bytes
  // are collected.
  std::optional<std::uint32_t> track;
  Bytes moof;
  for (auto& b : reader.push(file)) {
    if (b.type() == "moov") {
      out.format = sound_format(b.data);
      track = fmp4::audio_track_id(b.data);
    } else if (b.kind == fmp4::Mp4BoxKind::Moof) {
      // Kept until its mdat arrives, because the sample positions needed to cut the sound out of
      // that box are in here.
      moof = b.data;
    } else if (b.kind == fmp4::Mp4BoxKind::Mdat && track) {
      auto part = page_sound(out.format, b.data, fmp4::track_samples(moof, b.data, *track));
      out.bytes.insert(out.bytes.end(), part.begin(), part.end());
    }
  }
  return out;
}

}  // namespace

// Makes real clips with ffmpeg, which therefore has to be installed with the encoders named below.
TEST(SoundFormat, OfTheSoundCamerasSend) {
  struct Case {
    const char* sound;
    const char* container;
    SoundKind kind;
    std::string name;
    // Compared for AAC only, so the other cases leave it at its default.
    AacConfig aac{};
  };
  // Sound of kind Other is recognised well enough to be named, yet no bytes of it go to the page.
  const std::vector<Case> cases = {
      {"-c:a aac -ar 8000 -ac 1", "mp4", SoundKind::Aac, "aac", {2, 11, 1}},
      {"-c:a aac -ar 16000 -ac 1", "mp4", SoundKind::Aac, "aac", {2, 8, 1}},
      {"-c:a aac -ar 48000 -ac 2", "mp4", SoundKind::Aac, "aac", {2, 3, 2}},
      // QuickTime keeps the esds in a "wave" box of a version 1 entry.
      {"-c:a aac -ar 16000 -ac 1", "mov", SoundKind::Aac, "aac", {2, 8, 1}},
      {"-c:a libmp3lame -ar 44100 -ac 1", "mp4", SoundKind::Mp3, "mp3"},
      {"-c:a pcm_alaw -ar 8000 -ac 1", "mov", SoundKind::Other, "G.711 A-law"},
      {"-c:a pcm_mulaw -ar 8000 -ac 1", "mov", SoundKind::Other, "G.711 µ-law"},
      {"-c:a libopus -ar 48000 -ac 1", "mp4", SoundKind::Other, "Opus"},
      {"-an", "mp4", SoundKind::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sound);
    Bytes file = mp4test::ffmpeg_sound_file(c.sound, c.container);
    ASSERT_FALSE(file.empty());
    PageSound got = page_sound_of(file);
    EXPECT_EQ(got.format.kind, c.kind);
    EXPECT_EQ(got.format.name, c.name);
    if (c.kind == SoundKind::Aac) {
      EXPECT_EQ(got.format.aac, c.aac);
      EXPECT_STREQ(content_type(got.format), "audio/aac");
      // Frame for frame what ffmpeg's own ADTS writer makes of the clip.
      test::TempDir dir;
      test::write_text(dir / "clip.mp4", std::string(file.begin(), file.end()));
      // Copying leaves the AAC frames untouched and adds only headers, so the two results agree
      // only if frame borders, order and header fields all do.
      ASSERT_EQ(std::system(fmt::format("ffmpeg -hide_banner -loglevel error -nostdin -y -i {} -map 0:a -c:a copy "
                                        "-f adts {}",
                                        (dir / "clip.mp4").string(), (dir / "adts").string())
                                .c_str()),
                0);
      std::string want = test::read_text(dir / "adts");
      ASSERT_FALSE(want.empty());
      // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the binary
      // contents.
      EXPECT_TRUE(std::string(got.bytes.begin(), got.bytes.end()) == want)
          << got.bytes.size() << " bytes against ffmpeg's " << want.size();
    } else if (c.kind == SoundKind::Mp3) {
      EXPECT_STREQ(content_type(got.format), "audio/mpeg");
      EXPECT_FALSE(got.bytes.empty());
    } else {
      EXPECT_TRUE(got.bytes.empty());
    }
  }
}

// Damaged or unknown entries must still yield a format with a name fit for the log, instead of
// being taken for AAC or for no sound at all.
TEST(SoundFormat, EntriesCutShortOrUnknown) {
  // Builds only the boxes on the way to the sample entry. The handler "soun" marks the track as
  // sound. The stsd declares one entry whatever it is given, so an empty argument makes a count
  // that the data does not back up.
  auto moov_with = [](const Bytes& entry) {
    Bytes stsd = box("stsd", full(0, 0, cat({mp4test::words({1}), entry})));
    Bytes hdlr = box("hdlr", full(0, 0, cat({filler(4, 0), Bytes{'s', 'o', 'u', 'n'}, filler(12, 0)})));
    Bytes tkhd = box("tkhd", full(0, 0, cat({filler(8, 0), mp4test::words({2}), filler(64, 0)})));
    return box("moov", box("trak", cat({tkhd, box("mdia", cat({hdlr, box("minf", box("stbl", stsd))}))})));
  };
  // The 28 bytes of fixed fields in a plain sound entry; child boxes such as the esds start after
  // them.
  auto fields = filler(28, 0);
  // An esds whose ES descriptor claims more bytes than it has.
  Bytes torn_esds = box("esds", full(0, 0, Bytes{0x03, 0x7F, 0x00, 0x01, 0x00, 0x04}));
  struct Case {
    const char* name;
    Bytes moov;
    SoundKind kind;
    // A byte that cannot be printed appears as "?" and the padding space at the end is dropped, so
    // "\x01zz " becomes "?zz".
    std::string name_logged;
  };
  // An mp4a entry counts as AAC only with a readable config in its esds, since without one there
  // is nothing to build ADTS headers from.
  const std::vector<Case> cases = {
      {"mp4a without an esds", moov_with(box("mp4a", fields)), SoundKind::Other, "mp4a"},
      {"mp4a with a torn esds", moov_with(box("mp4a", cat({fields, torn_esds}))), SoundKind::Other, "mp4a"},
      {"an entry shorter than its fields", moov_with(box("mp4a", filler(10, 0))), SoundKind::Other, "mp4a"},
      {"a sound track without entries", moov_with({}), SoundKind::Other, "без описания"},
      {"a code that is no text", moov_with(box(std::string_view("\x01zz ", 4), fields)), SoundKind::Other, "?zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoundFormat f = sound_format(c.moov);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.name, c.name_logged);
  }
}
