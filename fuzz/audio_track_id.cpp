// The sound track of a moov: any bytes give a track ID, a sound format and an AAC config or
// none, never a read past them.
#include "decoder/sound_format.hpp"
#include "fuzz_common.hpp"

using namespace tk::fmp4;

namespace {

void read_sound(ByteView b) {
  (void)audio_track_id(b);
  (void)tk::decoder::sound_format(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_sound(ByteView(data, size));
  (void)tk::decoder::aac_config(ByteView(data, size));
  for (const auto& box : fuzz::boxes_of(data, size))
    if (box.kind == Mp4BoxKind::Init) read_sound(box.data);
  return 0;
}
