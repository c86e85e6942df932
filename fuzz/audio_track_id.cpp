// The sound track of a moov: any bytes give a track ID or none, never a read past them.
#include "fuzz_common.hpp"

using namespace tk::fmp4;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)audio_track_id(ByteView(data, size));
  for (const auto& box : fuzz::boxes_of(data, size))
    if (box.kind == Mp4BoxKind::Init) (void)audio_track_id(box.data);
  return 0;
}
