// Tracks, fragment timing and parameter sets put in band: any bytes give values read from
// inside them, and a rewritten fragment is the fragment with exactly the units added, its
// boxes still whole and its track's samples as many as before.
#include "fuzz_common.hpp"

using namespace tk::fmp4;

static void rewrite(ByteView fragment, std::uint32_t track, const ParameterSets& sets) {
  auto out = with_parameter_sets(fragment, track, sets);
  if (!out) return;
  std::size_t added = 0;
  for (const auto& u : sets.nal_units) added += sets.length_size + u.size();
  fuzz::check(out->size() == fragment.size() + added);
  BoxReader r;
  auto boxes = r.push(*out);
  fuzz::check(boxes.size() >= 2 && boxes[0].type() == "moof" && boxes[1].type() == "mdat");
  BoxReader before;
  auto old = before.push(fragment);
  fuzz::check(old.size() >= 2);
  fuzz::check(track_samples(boxes[0].data, boxes[1].data, track).size() ==
              track_samples(old[0].data, old[1].data, track).size());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto boxes = fuzz::boxes_of(data, size);
  ParameterSets sets{{{0x67, 0x42}, {0x68}}, 4};
  std::vector<Track> found;
  for (const auto& box : boxes) {
    if (box.type() != "moov") continue;
    found = tracks(box.data);
    for (const auto& t : found)
      if (auto s = parameter_sets(box.data, t.id)) {
        fuzz::check(s->length_size >= 1 && s->length_size <= 4);
        if (!s->nal_units.empty()) sets = *s;
      }
  }
  for (std::size_t i = 0; i + 1 < boxes.size(); ++i) {
    if (boxes[i].kind != Mp4BoxKind::Moof || boxes[i + 1].kind != Mp4BoxKind::Mdat) continue;
    Bytes fragment = boxes[i].data;
    fragment.insert(fragment.end(), boxes[i + 1].data.begin(), boxes[i + 1].data.end());
    for (std::uint32_t track : {1u, 2u}) {
      (void)fragment_timing(fragment, track, 512);
      rewrite(fragment, track, sets);
    }
    (void)fragment_timing(fragment, std::nullopt, 0);
  }
  (void)fragment_timing(ByteView(data, size), 1, 1);
  (void)tracks(ByteView(data, size));
  return 0;
}
