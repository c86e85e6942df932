#include "fmp4/fmp4.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tk::fmp4 {

namespace {

std::uint32_t be32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

std::uint64_t be64(ByteView b, std::size_t at) {
  return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

std::uint16_t be16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

bool type_is(ByteView b, std::size_t at, const char (&tag)[5]) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

Mp4BoxKind kind_of(ByteView header) {
  if (type_is(header, 4, "ftyp") || type_is(header, 4, "moov")) return Mp4BoxKind::Init;
  if (type_is(header, 4, "moof")) return Mp4BoxKind::Moof;
  if (type_is(header, 4, "mdat")) return Mp4BoxKind::Mdat;
  return Mp4BoxKind::Other;
}

// One child box inside a parent's span: where its content starts and where it ends.
struct Child {
  std::size_t content;  // offset of the first byte after the header
  std::size_t end;      // offset one past the box
  ByteView bytes;       // the whole parent span, for type_is
  std::size_t at;       // offset of the box
  bool is(const char (&tag)[5]) const { return type_is(bytes, at + 4, tag); }
  std::size_t content_size() const { return end - content; }
  ByteView body() const { return bytes.subspan(content, end - content); }
};

// Reads the child at `at` within [at, end) of `b`; none when it is invalid: a size below its
// header (0, 2 to 7, a 64-bit size below 16) or an end past `end`. The caller checks that at
// least 8 bytes remain.
std::optional<Child> child_at(ByteView b, std::size_t at, std::size_t end) {
  std::uint64_t size = be32(b, at);
  std::size_t header = 8;
  if (size == 1) {
    if (end - at < 16) return std::nullopt;
    size = be64(b, at + 8);
    header = 16;
  }
  if (size < header) return std::nullopt;
  if (size > end - at) return std::nullopt;
  return Child{at + header, at + static_cast<std::size_t>(size), b, at};
}

// Calls f(child) for each valid child of b[begin, end) while at least 8 bytes remain.
// f returns false to stop early. Returns false when an invalid child ended the walk.
template <typename F>
bool walk(ByteView b, std::size_t begin, std::size_t end, F&& f) {
  std::size_t at = begin;
  while (end - at >= 8) {
    auto c = child_at(b, at, end);
    if (!c) return false;
    if (!f(*c)) return true;
    at = c->end;
  }
  return true;
}

// The length of a top-level box's header from its 32-bit size field.
std::size_t top_header(ByteView b) { return be32(b, 0) == 1 ? 16 : 8; }

}  // namespace

std::string Mp4Box::type() const {
  if (data.size() < 8) return {};
  return std::string(reinterpret_cast<const char*>(data.data()) + 4, 4);
}

std::optional<std::size_t> find_tag(ByteView bytes, const char (&tag)[5]) {
  auto it = std::search(bytes.begin(), bytes.end(), tag, tag + 4);
  if (it == bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - bytes.begin());
}

std::vector<Mp4Box> BoxReader::push(ByteView chunk) {
  std::vector<Mp4Box> out;
  if (fault_) return out;
  buf_.insert(buf_.end(), chunk.begin(), chunk.end());
  ByteView b(buf_);
  std::size_t at = 0;
  while (b.size() - at >= 8) {
    std::uint64_t size = be32(b, at);
    if (size == 1) {
      if (b.size() - at < 16) break;
      size = be64(b, at + 8);
      if (size < 16) {
        fault_ = fmt::format("размер бокса {} меньше его заголовка", size);
        break;
      }
    } else if (size < 8) {
      fault_ = fmt::format("размер бокса {} меньше его заголовка", size);
      break;
    }
    if (size > limit_) {
      fault_ = fmt::format("бокс в {} байт больше предела в {} байт", size, limit_);
      break;
    }
    if (b.size() - at < size) {
      // Incomplete: make room for the whole box once rather than growing step by step.
      if (at == 0 && buf_.capacity() < size) buf_.reserve(static_cast<std::size_t>(size));
      break;
    }
    auto box = b.subspan(at, static_cast<std::size_t>(size));
    out.push_back(Mp4Box{Bytes(box.begin(), box.end()), kind_of(box)});
    at += static_cast<std::size_t>(size);
  }
  if (fault_) {
    Bytes().swap(buf_);
  } else if (at > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
    // The tail is a fresh incomplete box; give back the room the one just cut needed.
    if (buf_.capacity() > (1u << 20) && buf_.size() < buf_.capacity() / 4) Bytes(buf_).swap(buf_);
  }
  return out;
}

namespace {

// Appends `count` units, each behind a 16-bit length, from rec at p; false when one is cut short.
bool read_units(ByteView rec, std::size_t& p, unsigned count, std::vector<Bytes>& out) {
  for (unsigned u = 0; u < count; ++u) {
    if (rec.size() - p < 2) return false;
    std::size_t len = be16(rec, p);
    p += 2;
    if (rec.size() - p < len) return false;
    out.emplace_back(rec.begin() + static_cast<std::ptrdiff_t>(p), rec.begin() + static_cast<std::ptrdiff_t>(p + len));
    p += len;
  }
  return true;
}

}  // namespace

std::optional<HevcConfig> hevc_config(ByteView bytes) {
  auto at = find_tag(bytes, "hvcC");
  if (!at) return std::nullopt;
  ByteView rec = bytes.subspan(*at + 4);
  if (rec.size() < 23) return std::nullopt;
  HevcConfig cfg;
  cfg.length_size = (rec[21] & 3u) + 1;
  unsigned arrays = rec[22];
  std::size_t p = 23;
  for (unsigned a = 0; a < arrays; ++a) {
    if (rec.size() - p < 3) return std::nullopt;
    unsigned units = be16(rec, p + 1);
    p += 3;
    if (!read_units(rec, p, units, cfg.nal_units)) return std::nullopt;
  }
  // A record without parameter sets is still a record: its length size holds, and the
  // stream then carries the parameter sets in band.
  return cfg;
}

namespace {

struct Tfhd {
  std::uint32_t flags;
  std::uint32_t track_id;
  std::uint32_t default_size;
};

std::optional<Tfhd> read_tfhd(ByteView c) {
  if (c.size() < 8) return std::nullopt;
  Tfhd t{be32(c, 0) & 0xFFFFFFu, be32(c, 4), 0};
  if (t.flags & 0x10u) {
    std::size_t at = 8;
    if (t.flags & 0x01u) at += 8;
    if (t.flags & 0x02u) at += 4;
    if (t.flags & 0x08u) at += 4;
    if (c.size() < at + 4) return std::nullopt;
    t.default_size = be32(c, at);
  }
  return t;
}

// Appends the ranges of one trun; stops at the first sample that does not fit.
void read_trun(ByteView c, std::size_t moof_len, std::size_t mdat_len, std::uint32_t default_size,
               std::vector<SampleRange>& out) {
  if (c.size() < 8) return;
  std::uint32_t flags = be32(c, 0) & 0xFFFFFFu;
  std::uint32_t count = be32(c, 4);
  std::int64_t pos = -1;
  std::size_t fixed = 8;
  if (flags & 0x01u) {
    if (c.size() < 12) return;
    pos = static_cast<std::int64_t>(static_cast<std::int32_t>(be32(c, 8))) -
          static_cast<std::int64_t>(moof_len);
    fixed += 4;
  }
  if (pos < 0 || count == 0) return;
  if (flags & 0x04u) fixed += 4;
  auto fits = [&](std::uint64_t size) {
    return static_cast<std::uint64_t>(pos) + size <= mdat_len;
  };
  if (flags & 0x200u) {
    std::size_t size_at = (flags & 0x100u) ? 4 : 0;
    std::size_t stride = 4 + size_at + ((flags & 0x400u) ? 4 : 0) + ((flags & 0x800u) ? 4 : 0);
    std::size_t rec = fixed;
    for (std::uint32_t i = 0; i < count; ++i, rec += stride) {
      if (rec + size_at + 4 > c.size()) return;
      std::uint32_t size = be32(c, rec + size_at);
      if (!fits(size)) return;
      out.push_back({static_cast<std::size_t>(pos), size});
      pos += size;
    }
  } else {
    // Samples of size 0 carry nothing, and their count is not bounded by the bytes.
    if (default_size == 0) return;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!fits(default_size)) return;
      out.push_back({static_cast<std::size_t>(pos), default_size});
      pos += default_size;
    }
  }
}

}  // namespace

std::vector<SampleRange> track_samples(ByteView moof, ByteView mdat, std::uint32_t track_id) {
  std::vector<SampleRange> out;
  if (moof.size() < 4 || moof.size() < top_header(moof)) return out;
  walk(moof, top_header(moof), moof.size(), [&](const Child& traf) {
    if (!traf.is("traf") || traf.content_size() < 8) return true;
    std::optional<Tfhd> tfhd;
    std::optional<ByteView> trun;
    walk(moof, traf.content, traf.end, [&](const Child& c) {
      if (c.is("tfhd")) tfhd = read_tfhd(c.body());
      if (c.is("trun")) trun = c.body();
      return true;
    });
    if (tfhd && tfhd->track_id == track_id && !(tfhd->flags & 0x01u) && trun)
      read_trun(*trun, moof.size(), mdat.size(), tfhd->default_size, out);
    return true;
  });
  return out;
}

namespace {

// The first sound trak of a "moov" with the track ID of its last usable tkhd; none when there
// is no sound trak, or an invalid box comes before it.
struct SoundTrak {
  Child trak;
  std::optional<std::uint32_t> id;
};

std::optional<SoundTrak> first_sound_trak(ByteView moov) {
  if (moov.size() < 4 || moov.size() < top_header(moov)) return std::nullopt;
  std::size_t begin = top_header(moov);
  if (moov.size() - begin < 8) return std::nullopt;
  std::optional<SoundTrak> found;
  bool ok = walk(moov, begin, moov.size(), [&](const Child& trak) {
    if (!trak.is("trak") || trak.content_size() < 8) return true;
    bool sound = false;
    std::optional<std::uint32_t> id;
    walk(moov, trak.content, trak.end, [&](const Child& c) {
      if (c.is("mdia") && c.content_size() >= 8) {
        walk(moov, c.content, c.end, [&](const Child& h) {
          if (h.is("hdlr")) sound = h.content_size() >= 12 && type_is(moov, h.content + 8, "soun");
          return true;
        });
      } else if (c.is("tkhd")) {
        ByteView t = c.body();
        std::size_t need = (!t.empty() && t[0] == 1) ? 24 : 16;
        if (!t.empty() && t.size() >= need)
          id = be32(t, need - 4);
        else
          id.reset();
      }
      return true;
    });
    if (sound) {
      found = SoundTrak{trak, id};
      return false;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return found;
}

// The first child of the span with the type, or none.
std::optional<Child> first_child(ByteView b, std::size_t begin, std::size_t end, const char (&tag)[5]) {
  std::optional<Child> found;
  walk(b, begin, end, [&](const Child& c) {
    if (!c.is(tag)) return true;
    found = c;
    return false;
  });
  return found;
}

// An MPEG-4 descriptor (ISO/IEC 14496-1): a tag byte, then a size in up to four bytes of
// seven bits each.
struct Descriptor {
  std::uint8_t tag;
  ByteView body;
  std::size_t end;  // offset one past it in the bytes read
};

std::optional<Descriptor> descriptor_at(ByteView b, std::size_t at) {
  if (at >= b.size()) return std::nullopt;
  std::uint8_t tag = b[at++];
  std::size_t size = 0;
  for (int i = 0;; ++i) {
    if (i == 4 || at >= b.size()) return std::nullopt;
    std::uint8_t v = b[at++];
    size = (size << 7) | (v & 0x7Fu);
    if (!(v & 0x80u)) break;
  }
  if (size > b.size() - at) return std::nullopt;
  return Descriptor{tag, b.subspan(at, size), at + size};
}

// The first descriptor with the tag among those that follow one another from `at`.
std::optional<Descriptor> find_descriptor(ByteView b, std::size_t at, std::uint8_t tag) {
  while (auto d = descriptor_at(b, at)) {
    if (d->tag == tag) return d;
    at = d->end;
  }
  return std::nullopt;
}

// The esds's ES descriptor: its decoder configuration's object type and decoder-specific info.
void read_esds(ByteView esds, AudioEntry& entry) {
  if (esds.size() < 4) return;
  auto es = find_descriptor(esds, 4, 0x03);
  if (!es || es->body.size() < 3) return;
  ByteView e = es->body;
  std::uint8_t flags = e[2];
  std::size_t at = 3;
  if (flags & 0x80u) at += 2;  // depends on another stream
  if (flags & 0x40u) {         // a URL
    if (at >= e.size()) return;
    at += 1 + e[at];
  }
  if (flags & 0x20u) at += 2;  // OCR stream
  if (at > e.size()) return;
  auto config = find_descriptor(e, at, 0x04);
  if (!config || config->body.size() < 13) return;
  entry.object_type = config->body[0];
  if (auto info = find_descriptor(config->body, 13, 0x05))
    entry.decoder_config.assign(info->body.begin(), info->body.end());
}

}  // namespace

std::optional<std::uint32_t> audio_track_id(ByteView moov) {
  auto trak = first_sound_trak(moov);
  if (!trak) return std::nullopt;
  return trak->id;
}

std::optional<AudioEntry> audio_entry(ByteView moov) {
  auto trak = first_sound_trak(moov);
  if (!trak) return std::nullopt;
  auto down = [&](const std::optional<Child>& c, const char(&tag)[5]) -> std::optional<Child> {
    if (!c) return std::nullopt;
    return first_child(moov, c->content, c->end, tag);
  };
  auto stsd = down(down(down(down(trak->trak, "mdia"), "minf"), "stbl"), "stsd");
  // stsd: version and flags, the entry count, then the entries.
  if (!stsd || stsd->content_size() < 16) return std::nullopt;
  auto sample = child_at(moov, stsd->content + 8, stsd->end);
  if (!sample) return std::nullopt;
  AudioEntry entry;
  entry.format.assign(reinterpret_cast<const char*>(moov.data()) + sample->at + 4, 4);
  // The fixed fields of a sound sample entry: 28 bytes, 16 or 36 more in QuickTime's
  // versions 1 and 2 (the version is the first field after the data reference index).
  ByteView fields = sample->body();
  if (fields.size() < 28) return entry;
  std::uint16_t version = be16(fields, 8);
  std::size_t children = sample->content + 28 + (version == 1 ? 16 : version == 2 ? 36 : 0);
  if (children > sample->end) return entry;
  auto esds = first_child(moov, children, sample->end, "esds");
  // QuickTime may keep it inside a "wave" box.
  if (!esds)
    if (auto wave = first_child(moov, children, sample->end, "wave"))
      esds = first_child(moov, wave->content, wave->end, "esds");
  if (esds) read_esds(esds->body(), entry);
  return entry;
}

// ---- tracks, fragment timing and in-band parameter sets ------------------------------------

namespace {

void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The box's own span, when it is a valid top-level box of at least a header.
std::optional<Child> top_box(ByteView b) {
  if (b.size() < 8) return std::nullopt;
  return child_at(b, 0, b.size());
}

std::optional<std::uint32_t> tkhd_id(ByteView t) {
  if (t.empty()) return std::nullopt;
  std::size_t at = t[0] == 1 ? 20 : 12;
  if (t.size() < at + 4) return std::nullopt;
  return be32(t, at);
}

std::uint32_t mdhd_timescale(ByteView m) {
  if (m.empty()) return 0;
  std::size_t at = m[0] == 1 ? 20 : 12;
  return m.size() < at + 4 ? 0 : be32(m, at);
}

// The "trak" of the track, by its "tkhd".
std::optional<Child> find_trak(ByteView moov, std::uint32_t track_id) {
  auto top = top_box(moov);
  if (!top) return std::nullopt;
  std::optional<Child> found;
  walk(moov, top->content, top->end, [&](const Child& trak) {
    if (!trak.is("trak")) return true;
    std::optional<std::uint32_t> id;
    walk(moov, trak.content, trak.end, [&](const Child& c) {
      if (c.is("tkhd")) id = tkhd_id(c.body());
      return true;
    });
    if (id != track_id) return true;
    found = trak;
    return false;
  });
  return found;
}

// The sum of one trun's sample durations; `fallback` stands for records without one.
std::optional<std::uint64_t> trun_duration(ByteView c, std::uint32_t fallback) {
  if (c.size() < 8) return std::nullopt;
  std::uint32_t flags = be32(c, 0) & 0xFFFFFFu;
  std::uint64_t count = be32(c, 4);
  if (!(flags & 0x100u)) {
    if (fallback == 0) return std::nullopt;
    return count * fallback;
  }
  std::size_t fixed = 8 + ((flags & 0x01u) ? 4 : 0) + ((flags & 0x04u) ? 4 : 0);
  std::size_t stride = 4 * static_cast<std::size_t>(std::popcount(flags & 0xF00u));
  if (c.size() < fixed || count > (c.size() - fixed) / stride) return std::nullopt;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += be32(c, fixed + i * stride);
  return sum;
}

}  // namespace

std::vector<Track> tracks(ByteView moov) {
  std::vector<Track> out;
  auto top = top_box(moov);
  if (!top) return out;
  struct Trex {
    std::uint32_t id, duration;
  };
  std::vector<Trex> trexes;
  walk(moov, top->content, top->end, [&](const Child& c) {
    if (c.is("trak")) {
      Track t;
      std::optional<std::uint32_t> id;
      walk(moov, c.content, c.end, [&](const Child& k) {
        if (k.is("tkhd")) id = tkhd_id(k.body());
        if (!k.is("mdia")) return true;
        walk(moov, k.content, k.end, [&](const Child& m) {
          if (m.is("mdhd")) t.timescale = mdhd_timescale(m.body());
          if (m.is("hdlr")) t.video = m.content_size() >= 12 && type_is(moov, m.content + 8, "vide");
          return true;
        });
        return true;
      });
      if (id) {
        t.id = *id;
        out.push_back(t);
      }
    } else if (c.is("mvex")) {
      walk(moov, c.content, c.end, [&](const Child& x) {
        if (x.is("trex") && x.content_size() >= 16)
          trexes.push_back({be32(moov, x.content + 4), be32(moov, x.content + 12)});
        return true;
      });
    }
    return true;
  });
  for (auto& t : out) {
    auto x = std::find_if(trexes.begin(), trexes.end(), [&](const Trex& r) { return r.id == t.id; });
    if (x != trexes.end()) t.default_duration = x->duration;
  }
  return out;
}

FragmentTiming fragment_timing(ByteView moof, std::optional<std::uint32_t> track_id, std::uint32_t default_duration) {
  FragmentTiming out;
  auto top = top_box(moof);
  if (!top) return out;
  walk(moof, top->content, top->end, [&](const Child& traf) {
    if (!traf.is("traf")) return true;
    // Plain fields rather than optionals: GCC's -Wmaybe-uninitialized misreads these.
    bool has_tfhd = false, has_default = false;
    std::uint32_t id = 0, tfhd_duration = 0;
    std::optional<std::uint64_t> decode_time;
    std::vector<ByteView> truns;
    walk(moof, traf.content, traf.end, [&](const Child& c) {
      ByteView b = c.body();
      if (c.is("tfhd")) {
        has_tfhd = b.size() >= 8;
        has_default = false;
        if (!has_tfhd) return true;
        std::uint32_t flags = be32(b, 0) & 0xFFFFFFu;
        id = be32(b, 4);
        std::size_t at = 8 + ((flags & 0x01u) ? 8 : 0) + ((flags & 0x02u) ? 4 : 0);
        has_default = (flags & 0x08u) && b.size() >= at + 4;
        if (has_default) tfhd_duration = be32(b, at);
      } else if (c.is("tfdt") && !b.empty()) {
        if (b[0] == 1 && b.size() >= 12) decode_time = be64(b, 4);
        else if (b[0] != 1 && b.size() >= 8) decode_time = be32(b, 4);
      } else if (c.is("trun")) {
        truns.push_back(b);
      }
      return true;
    });
    if (track_id && (!has_tfhd || id != *track_id)) return true;
    out.decode_time = decode_time;
    std::uint32_t fallback = has_default ? tfhd_duration : default_duration;
    std::optional<std::uint64_t> sum = truns.empty() ? std::nullopt : std::optional<std::uint64_t>(0);
    for (auto t : truns) {
      auto d = trun_duration(t, fallback);
      if (!d || *d > UINT64_MAX - *sum) {
        sum.reset();
        break;
      }
      *sum += *d;
    }
    out.duration = sum;
    return false;
  });
  return out;
}

std::optional<ParameterSets> parameter_sets(ByteView moov, std::uint32_t track_id) {
  auto trak = find_trak(moov, track_id);
  if (!trak) return std::nullopt;
  ByteView t = trak->body();
  auto avc = find_tag(t, "avcC"), hvc = find_tag(t, "hvcC");
  if (!avc && !hvc) return std::nullopt;
  std::size_t at = avc && (!hvc || *avc < *hvc) ? *avc : *hvc;
  if (at < 4) return std::nullopt;
  std::size_t size = be32(t, at - 4);
  if (size < 8 || size > t.size() - (at - 4)) return std::nullopt;
  ByteView record = t.subspan(at - 4, size);
  if (!avc || at != *avc) {
    auto cfg = hevc_config(record);
    if (!cfg) return std::nullopt;
    return ParameterSets{std::move(cfg->nal_units), cfg->length_size};
  }
  // An AVC decoder configuration record: its sequence, then its picture parameter sets.
  ByteView r = record.subspan(8);
  if (r.size() < 6) return std::nullopt;
  ParameterSets out;
  out.length_size = (r[4] & 3u) + 1;
  std::size_t p = 5;
  for (int list = 0; list < 2; ++list) {
    if (p >= r.size()) return std::nullopt;
    unsigned units = list == 0 ? (r[p] & 0x1Fu) : r[p];
    ++p;
    if (!read_units(r, p, units, out.nal_units)) return std::nullopt;
  }
  return out;
}

std::optional<Bytes> with_parameter_sets(ByteView f, std::uint32_t track_id, const ParameterSets& sets) {
  if (sets.length_size < 1 || sets.length_size > 4) return std::nullopt;
  auto moof = top_box(f);
  if (!moof || !moof->is("moof") || f.size() - moof->end < 8) return std::nullopt;
  auto mdat = child_at(f, moof->end, f.size());
  if (!mdat || !mdat->is("mdat")) return std::nullopt;

  Bytes units;
  for (const auto& u : sets.nal_units) {
    if (u.empty() || (sets.length_size < 4 && u.size() >> (8 * sets.length_size))) return std::nullopt;
    for (unsigned i = sets.length_size; i-- > 0;) units.push_back(static_cast<std::uint8_t>(u.size() >> (8 * i)));
    units.insert(units.end(), u.begin(), u.end());
  }
  if (units.empty()) return std::nullopt;

  std::vector<std::size_t> offset_fields;  // where every trun's data offset lies in `f`
  std::optional<std::size_t> insert_at, first_size_at;
  bool ok = true;
  walk(f, moof->content, moof->end, [&](const Child& traf) {
    if (!traf.is("traf")) return true;
    std::optional<Tfhd> tfhd;
    std::vector<Child> truns;
    walk(f, traf.content, traf.end, [&](const Child& c) {
      if (c.is("tfhd")) tfhd = read_tfhd(c.body());
      if (c.is("trun")) truns.push_back(c);
      return true;
    });
    if (tfhd && (tfhd->flags & 0x01u)) return ok = false;
    for (const auto& t : truns)
      if (t.content_size() >= 12 && (be32(f, t.content) & 0x01u)) offset_fields.push_back(t.content + 8);
    if (insert_at || !tfhd || tfhd->track_id != track_id || truns.empty()) return true;
    const Child& t = truns.front();
    if (t.content_size() < 12) return ok = false;
    std::uint32_t flags = be32(f, t.content) & 0xFFFFFFu;
    if (!(flags & 0x01u) || !(flags & 0x200u) || be32(f, t.content + 4) == 0) return ok = false;
    std::size_t size_at = t.content + 12 + ((flags & 0x04u) ? 4 : 0) + ((flags & 0x100u) ? 4 : 0);
    if (size_at + 4 > t.end) return ok = false;
    auto offset = static_cast<std::int64_t>(static_cast<std::int32_t>(be32(f, t.content + 8)));
    if (offset < static_cast<std::int64_t>(mdat->content) ||
        static_cast<std::uint64_t>(offset) + be32(f, size_at) > mdat->end)
      return ok = false;
    insert_at = static_cast<std::size_t>(offset);
    first_size_at = size_at;
    return true;
  });
  if (!ok || !insert_at) return std::nullopt;

  const std::uint64_t n = units.size();
  std::uint64_t sample = be32(f, *first_size_at) + n;
  bool long_mdat = be32(f, moof->end) == 1;
  std::uint64_t mdat_size = (long_mdat ? be64(f, moof->end + 8) : be32(f, moof->end)) + n;
  if (sample > UINT32_MAX || (!long_mdat && mdat_size > UINT32_MAX)) return std::nullopt;
  Bytes out(f.begin(), f.end());
  for (auto at : offset_fields) {
    auto offset = static_cast<std::int64_t>(static_cast<std::int32_t>(be32(f, at)));
    if (offset <= static_cast<std::int64_t>(*insert_at)) continue;
    if (offset + static_cast<std::int64_t>(n) > INT32_MAX) return std::nullopt;
    set32(out, at, static_cast<std::uint32_t>(offset + static_cast<std::int64_t>(n)));
  }
  set32(out, *first_size_at, static_cast<std::uint32_t>(sample));
  if (long_mdat) {
    set32(out, moof->end + 8, static_cast<std::uint32_t>(mdat_size >> 32));
    set32(out, moof->end + 12, static_cast<std::uint32_t>(mdat_size));
  } else {
    set32(out, moof->end, static_cast<std::uint32_t>(mdat_size));
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(*insert_at), units.begin(), units.end());
  return out;
}

}  // namespace tk::fmp4
