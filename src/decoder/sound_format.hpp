#pragma once
// What the camera's sound track holds and how it reaches the page: MP3 frames go out as they
// are, AAC frames each behind an ADTS header made from the track's AudioSpecificConfig (MP4
// keeps them bare, and no player can frame them then), anything else cannot be played there.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fmp4/fmp4.hpp"

namespace tk::decoder {

// What ADTS needs of an AudioSpecificConfig (ISO/IEC 14496-3).
struct AacConfig {
  unsigned object_type = 2;      // 1 to 4: Main, LC, SSR, LTP (the ADTS profile is one less)
  unsigned frequency_index = 4;  // 0 to 12 (96 kHz to 7.35 kHz)
  unsigned channels = 2;         // 1 to 7
  bool operator==(const AacConfig&) const = default;
};

// The config when ADTS can carry it: HE-AAC gives its AAC core (the SBR is found in the
// frames); an object type ADTS has no profile for, a rate off the table and a channel layout
// given only in the config (0) give none.
std::optional<AacConfig> aac_config(std::span<const std::uint8_t> audio_specific_config);

inline constexpr std::size_t kAdtsHeader = 7;
// The largest raw frame one ADTS header can carry: its length field has 13 bits.
inline constexpr std::size_t kLargestAdtsFrame = 8191 - kAdtsHeader;

// The 7-byte ADTS header (no CRC) of a raw frame of `frame_size` bytes.
std::array<std::uint8_t, kAdtsHeader> adts_header(const AacConfig& config, std::size_t frame_size);

enum class SoundKind {
  None,   // the stream has no sound track
  Mp3,    // MPEG-1/2 audio: its frames carry their own headers
  Aac,    // AAC with a config ADTS can carry
  Other,  // a codec the page cannot play (G.711 and the rest)
};

struct SoundFormat {
  SoundKind kind = SoundKind::None;
  AacConfig aac;     // for Aac
  std::string name;  // what the track holds, for the log ("G.711 A-law", "mp4a/0xdd", ...)
  bool operator==(const SoundFormat&) const = default;
};

// The format of the first sound track of a "moov".
SoundFormat sound_format(fmp4::ByteView moov);

// The Content-Type "/decoded.mp3" is served with.
const char* content_type(const SoundFormat& format);

// The bytes of one fragment's samples as they go to the page: MP3 frames joined, AAC frames
// each behind its header (a frame too large for one is dropped). Nothing for other formats.
std::vector<std::uint8_t> page_sound(const SoundFormat& format, fmp4::ByteView mdat,
                                     const std::vector<fmp4::SampleRange>& samples);

}  // namespace tk::decoder
