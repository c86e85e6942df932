#pragma once
// Shared pieces of the fragmented-MP4 fuzz targets: boxes cut from the input, and a trap
// for a broken promise (a crash the fuzzer reports).
#include <cstdlib>
#include <vector>

#include "fmp4/fmp4.hpp"

namespace fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline std::vector<tk::fmp4::Mp4Box> boxes_of(const std::uint8_t* data, std::size_t size) {
  tk::fmp4::BoxReader r;
  return r.push(tk::fmp4::ByteView(data, size));
}

}  // namespace fuzz
