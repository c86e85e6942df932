// Track samples: every range lies inside the mdat bytes.
#include "fuzz_common.hpp"

using namespace tk::fmp4;

static void probe(ByteView moof, ByteView mdat, std::uint32_t track) {
  for (auto r : track_samples(moof, mdat, track))
    fuzz::check(r.start <= mdat.size() && r.length <= mdat.size() - r.start);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Boxes as a stream brings them: each moof with the mdat after it, for the first tracks.
  auto boxes = fuzz::boxes_of(data, size);
  for (std::size_t i = 0; i + 1 < boxes.size(); ++i) {
    if (boxes[i].kind != Mp4BoxKind::Moof || boxes[i + 1].kind != Mp4BoxKind::Mdat) continue;
    for (std::uint32_t track : {1u, 2u}) probe(boxes[i].data, boxes[i + 1].data, track);
  }
  // And raw bytes cut in two at a point the first byte chooses.
  if (size >= 1) {
    std::size_t cut = std::min<std::size_t>(size - 1, std::size_t{data[0]} * 4);
    probe(ByteView(data + 1, cut), ByteView(data + 1 + cut, size - 1 - cut), 1);
  }
  return 0;
}
