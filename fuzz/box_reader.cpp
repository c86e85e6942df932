// The box reader: any chunking gives the same boxes as one push, the boxes are the input's
// leading bytes in order, and the buffer never passes its bound.
#include <cstring>

#include "fuzz_common.hpp"

using namespace tk::fmp4;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t step = data[0] % 64 + 1;
  ByteView in(data + 1, size - 1);
  constexpr std::size_t kLimit = 4096;

  BoxReader whole(kLimit);
  auto all = whole.push(in);
  BoxReader chunked(kLimit);
  std::vector<Mp4Box> pieces;
  for (std::size_t at = 0; at < in.size(); at += step) {
    for (auto& b : chunked.push(in.subspan(at, std::min(step, in.size() - at)))) pieces.push_back(std::move(b));
    fuzz::check(chunked.buffered() <= kLimit + step);
  }
  fuzz::check(pieces.size() == all.size());
  fuzz::check(chunked.unusable() == whole.unusable());
  std::size_t at = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    fuzz::check(all[i].data == pieces[i].data && all[i].kind == pieces[i].kind);
    fuzz::check(all[i].data.size() >= 8 && all[i].data.size() <= kLimit);
    fuzz::check(std::memcmp(all[i].data.data(), in.data() + at, all[i].data.size()) == 0);
    at += all[i].data.size();
  }
  fuzz::check(whole.unusable() || whole.buffered() == in.size() - at);
  return 0;
}
