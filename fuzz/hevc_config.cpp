// hvcC records: any bytes give a record whose units lie in the input, or none. A record may
// list no units: the stream then carries its parameter sets in band.
#include "fuzz_common.hpp"

using namespace tk::fmp4;

static void probe(ByteView b) {
  auto c = hevc_config(b);
  if (!c) return;
  fuzz::check(c->length_size >= 1 && c->length_size <= 4);
  std::size_t total = 0;
  for (const auto& u : c->nal_units) total += u.size() + 2;
  fuzz::check(total <= b.size());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  probe(ByteView(data, size));
  for (const auto& box : fuzz::boxes_of(data, size))
    if (box.kind == Mp4BoxKind::Init) probe(box.data);
  return 0;
}
