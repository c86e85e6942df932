#pragma once
// Fragmented MP4 as the server streams it: a cutter of top-level boxes for a byte stream
// that arrives in chunks of any size, and small readers over box bytes. The readers never
// fail loudly: bad or truncated input gives nothing (or fewer ranges), never a read past
// the given bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tk::fmp4 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Mp4BoxKind { Init, Moof, Mdat, Other };

struct Mp4Box {
  Bytes data;  // the whole box, header included
  Mp4BoxKind kind = Mp4BoxKind::Other;

  // The four type bytes ("moov", "mdat", ...).
  std::string type() const;
};

// Cuts a byte stream into complete top-level boxes. One per stream connection.
class BoxReader {
 public:
  // The largest box a connection may buffer. The largest fragments seen on real streams
  // are about 20 MB (4K H.265 at 16 Mbit/s with a 10 s key-frame interval); 64 MiB leaves
  // room for heavier cameras and still bounds what a broken or hostile stream can pin.
  static constexpr std::size_t kDefaultLimit = 64u << 20;

  explicit BoxReader(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Appends a chunk and returns every box now complete, in stream order. Once the stream
  // is unusable (see fault), nothing more is buffered or returned.
  std::vector<Mp4Box> push(ByteView chunk);

  // Why the stream cannot be cut any further: a box header that cannot be cut, or a box
  // larger than the limit. The caller drops the connection and reconnects.
  const std::optional<std::string>& fault() const { return fault_; }
  bool unusable() const { return fault_.has_value(); }

  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  Bytes buf_;
  std::size_t start_ = 0;  // bytes before this were already cut
  std::size_t limit_;
  std::optional<std::string> fault_;
};

struct HevcConfig {
  std::vector<Bytes> nal_units;  // every unit of every parameter-set array, in record order
  unsigned length_size = 4;      // bytes of the length prefix of each NAL unit in the samples
};

// A view into the mdat bytes given to track_samples.
struct SampleRange {
  std::size_t start = 0;
  std::size_t length = 0;
  bool operator==(const SampleRange&) const = default;
};

// The decoder configuration of the first "hvcC" record in the bytes (a whole "moov"). A
// record may list no parameter sets (they then come in band); a truncated one gives none.
std::optional<HevcConfig> hevc_config(ByteView bytes);

// The byte ranges of the samples of one track within the mdat that follows the moof.
std::vector<SampleRange> track_samples(ByteView moof, ByteView mdat, std::uint32_t track_id);

// The track ID of the first sound track of a "moov".
std::optional<std::uint32_t> audio_track_id(ByteView moov);

// The first sample entry of the first sound track of a "moov" (the track audio_track_id
// names): what the sound is coded as.
struct AudioEntry {
  std::string format;                       // the entry's four characters: "mp4a", "alaw", ".mp3", ...
  std::optional<std::uint8_t> object_type;  // the esds's objectTypeIndication (0x40: MPEG-4 audio)
  Bytes decoder_config;                     // the esds's decoder-specific info (AAC: AudioSpecificConfig)
};
std::optional<AudioEntry> audio_entry(ByteView moov);

// Offset of the first occurrence of the four bytes `tag` in `bytes`.
std::optional<std::size_t> find_tag(ByteView bytes, const char (&tag)[5]);

// ---- tracks, fragment timing and in-band parameter sets ------------------------------------

// One track of a "moov" that has a track header.
struct Track {
  std::uint32_t id = 0;
  bool video = false;                  // its handler is "vide"
  std::uint32_t timescale = 0;         // ticks per second ("mdhd"); 0 when absent
  std::uint32_t default_duration = 0;  // of a sample, from the track's "trex"; 0 when absent
  bool operator==(const Track&) const = default;
};

// The tracks of a whole "moov", in order.
std::vector<Track> tracks(ByteView moov);

// When one track's samples in a "moof" start and how long they last, in the track's ticks.
struct FragmentTiming {
  std::optional<std::uint64_t> decode_time;  // "tfdt"
  std::optional<std::uint64_t> duration;     // the samples' durations summed
  bool operator==(const FragmentTiming&) const = default;
};

// The timing of the first "traf" of the track (of the first "traf" when `track_id` is none).
// A sample's duration comes from its "trun" record, else the "tfhd" default, else
// `default_duration` (the track's "trex"); with none of them, or records cut short, the
// duration is none.
FragmentTiming fragment_timing(ByteView moof, std::optional<std::uint32_t> track_id,
                               std::uint32_t default_duration);

// A video track's decoder parameter sets, as its samples carry NAL units.
struct ParameterSets {
  std::vector<Bytes> nal_units;  // every unit of the "avcC" or "hvcC" record, in record order
  unsigned length_size = 4;      // bytes of each unit's length prefix in the samples
  bool operator==(const ParameterSets&) const = default;
};

// The parameter sets of the first "avcC" or "hvcC" record of the track's "trak" in a whole
// "moov"; none without a record or when the record is cut short.
std::optional<ParameterSets> parameter_sets(ByteView moov, std::uint32_t track_id);

// A fragment (a "moof" with its "mdat" right after it) with the parameter sets put in front
// of the track's first sample, so a decoder that kept an earlier configuration takes the new
// one; the sample's size, the "mdat" size and the data offsets behind the insertion grow to
// match. None when the layout does not allow it: no such track, a "tfhd" base data offset,
// a first "trun" without a data offset or per-sample sizes, or offsets outside the bytes.
std::optional<Bytes> with_parameter_sets(ByteView fragment, std::uint32_t track_id, const ParameterSets& sets);

}  // namespace tk::fmp4
