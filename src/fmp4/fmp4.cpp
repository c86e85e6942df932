#include "fmp4/fmp4.hpp"

#include <algorithm>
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
    for (unsigned u = 0; u < units; ++u) {
      if (rec.size() - p < 2) return std::nullopt;
      std::size_t len = be16(rec, p);
      p += 2;
      if (rec.size() - p < len) return std::nullopt;
      cfg.nal_units.emplace_back(rec.begin() + static_cast<std::ptrdiff_t>(p),
                                 rec.begin() + static_cast<std::ptrdiff_t>(p + len));
      p += len;
    }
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

}  // namespace tk::fmp4
