/*
 * Works out what sound an fMP4 stream carries and turns its samples into bytes a page can play.
 * sound_format classifies the track from the moov, using aac_config to parse the AAC decoder
 * configuration. page_sound then takes that SoundFormat with a fragment's mdat and sample ranges:
 * MP3 frames pass unchanged, AAC frames each get a header from adts_header, and other kinds give
 * nothing.
 */
#include "decoder/sound_format.hpp"

#include <fmt/format.h>

namespace tk::decoder {

namespace {

// Reads bits from the front, most significant first; reading past the end gives none.
class Bits {
 public:
  explicit Bits(std::span<const std::uint8_t> b) : b_(b) {}
  std::optional<unsigned> read(unsigned n) {
    // at_ never passes the end, so the subtraction cannot wrap. A refused read leaves the position
    // where it was.
    if (n > b_.size() * 8 - at_) return std::nullopt;
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i, ++at_) v = (v << 1) | ((b_[at_ / 8] >> (7 - at_ % 8)) & 1u);
    return v;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
};

// The position in this table is the index that goes into the ADTS header, so the order must stay.
constexpr unsigned kFrequencies[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

std::optional<unsigned> object_type(Bits& bits) {
  auto t = bits.read(5);
  // 31 is the escape value: the real type is 32 plus the next six bits.
  if (t && *t == 31) {
    auto ext = bits.read(6);
    if (!ext) return std::nullopt;
    return 32 + *ext;
  }
  return t;
}

// A frequency index; an explicit frequency (index 15) only when it is one of the table's.
std::optional<unsigned> frequency_index(Bits& bits) {
  auto i = bits.read(4);
  if (!i || *i != 15) return i;
  auto hz = bits.read(24);
  if (!hz) return std::nullopt;
  for (unsigned k = 0; k < std::size(kFrequencies); ++k)
    if (kFrequencies[k] == *hz) return k;
  // Not nullopt, because the two callers differ: aac_config refuses 13 as the core's rate, but an
  // SBR rate off the table only has to be read past.
  return 13;  // off the table
}

bool is_aac(std::optional<std::uint8_t> object_type) {
  // MPEG-4 audio, and MPEG-2 AAC's Main, LC and SSR.
  return object_type && (*object_type == 0x40 || (*object_type >= 0x66 && *object_type <= 0x68));
}

bool is_mp3(std::optional<std::uint8_t> object_type) {
  // MPEG-1 audio and MPEG-2 audio (its lower rates).
  return object_type && (*object_type == 0x6B || *object_type == 0x69);
}

std::string printable(const std::string& fourcc) {
  std::string out;
  for (char c : fourcc) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

// The bytes 12 10 (hex) split into 00010, 0100 and 0010: object type 2, index 4 (44100 Hz), 2
// channels.
std::optional<AacConfig> aac_config(std::span<const std::uint8_t> asc) {
  Bits bits(asc);
  auto type = object_type(bits);
  auto index = frequency_index(bits);
  auto channels = bits.read(4);
  if (!type || !index || !channels) return std::nullopt;
  if (*type == 5 || *type == 29) {
    // SBR or PS signalled explicitly: the core's object type follows the SBR's rate, and the
    // core's rate is the one given first.
    if (!frequency_index(bits)) return std::nullopt;
    type = object_type(bits);
    if (!type) return std::nullopt;
  }
  // These are the limits of the ADTS fields: two bits for object type - 1, an index into the
  // table, and three bits for channels, where 0 would mean a layout described elsewhere.
  if (*type < 1 || *type > 4 || *index > 12 || *channels < 1 || *channels > 7) return std::nullopt;
  return AacConfig{*type, *index, *channels};
}

std::array<std::uint8_t, kAdtsHeader> adts_header(const AacConfig& c, std::size_t frame_size) {
  // The length counts the header too and has 13 bits, spread over three bytes. A 200-byte frame
  // with the 7-byte header gives 207, stored as 0, 0x19 and the top three bits of 0xFF.
  unsigned length = static_cast<unsigned>(frame_size + kAdtsHeader) & 0x1FFFu;
  unsigned profile = c.object_type - 1;
  return {0xFF,
          0xF1,  // MPEG-4, layer 0, no CRC
          static_cast<std::uint8_t>((profile << 6) | (c.frequency_index << 2) | (c.channels >> 2)),
          static_cast<std::uint8_t>(((c.channels & 3u) << 6) | (length >> 11)),
          static_cast<std::uint8_t>((length >> 3) & 0xFFu),
          static_cast<std::uint8_t>(((length & 7u) << 5) | 0x1Fu),  // buffer fullness 0x7FF: variable rate
          0xFC};                                                   // one raw data block
}

SoundFormat sound_format(fmp4::ByteView moov) {
  SoundFormat f;
  auto entry = fmp4::audio_entry(moov);
  if (!entry) {
    // A track whose entry cannot be read is still reported, as Other; without any audio track `f`
    // keeps its defaults.
    if (fmp4::audio_track_id(moov)) {
      f.kind = SoundKind::Other;
      f.name = "без описания";
    }
    return f;
  }
  const std::string& fourcc = entry->format;
  if (fourcc == "mp4a" && is_aac(entry->object_type)) {
    if (auto config = aac_config(entry->decoder_config)) {
      f.kind = SoundKind::Aac;
      f.aac = *config;
      f.name = "aac";
    } else {
      f.kind = SoundKind::Other;
      f.name = "AAC, которого не передать в ADTS";
    }
  } else if ((fourcc == "mp4a" && is_mp3(entry->object_type)) || fourcc == ".mp3") {
    f.kind = SoundKind::Mp3;
    f.name = "mp3";
  } else {
    f.kind = SoundKind::Other;
    if (fourcc == "alaw")
      f.name = "G.711 A-law";
    else if (fourcc == "ulaw")
      f.name = "G.711 µ-law";
    else if (fourcc == "mp4a" && entry->object_type)
      f.name = fmt::format("mp4a/0x{:02x}", *entry->object_type);
    else
      f.name = printable(fourcc);
  }
  return f;
}

// Every kind but AAC gets the MP3 type, so callers must turn Other away first, as serve_mp3 does.
const char* content_type(const SoundFormat& format) {
  return format.kind == SoundKind::Aac ? "audio/aac" : "audio/mpeg";
}

std::vector<std::uint8_t> page_sound(const SoundFormat& format, fmp4::ByteView mdat,
                                     const std::vector<fmp4::SampleRange>& samples) {
  std::vector<std::uint8_t> out;
  if (format.kind != SoundKind::Mp3 && format.kind != SoundKind::Aac) return out;
  bool aac = format.kind == SoundKind::Aac;
  std::size_t total = 0;
  // An upper bound for the reservation, since oversized AAC frames are skipped below.
  for (const auto& s : samples) total += s.length + (aac ? kAdtsHeader : 0);
  out.reserve(total);
  for (const auto& s : samples) {
    // Starts count from the front of mdat, and each range must lie inside it.
    auto frame = mdat.subspan(s.start, s.length);
    if (aac) {
      // Dropped whole: a length cut to 13 bits would send the player to the wrong place for the
      // next header.
      if (frame.size() > kLargestAdtsFrame) continue;
      auto head = adts_header(format.aac, frame.size());
      out.insert(out.end(), head.begin(), head.end());
    }
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

}  // namespace tk::decoder
