#pragma once
// Reads a JPEG back into its 8-bit 4:2:0 planes, and compares planes.
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace tk::test {

struct Planes {
  int width = 0, height = 0;
  std::vector<std::uint8_t> y, cb, cr;  // rows of width and (width + 1) / 2 samples
};

inline std::optional<Planes> jpeg_planes(const std::vector<std::uint8_t>& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, samp = 0, cs = 0;
  std::optional<Planes> out;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hgt, &samp, &cs) == 0 && samp == TJSAMP_420) {
    // The decoder writes whole blocks: decode into padded planes, then keep the picture.
    int cw = (w + 1) / 2, ch = (hgt + 1) / 2;
    int ys = (w + 15) / 16 * 16, cs = ys / 2, yr = (hgt + 15) / 16 * 16, cr = yr / 2;
    std::vector<std::uint8_t> y(std::size_t(ys) * yr), cb(std::size_t(cs) * cr), crp(std::size_t(cs) * cr);
    unsigned char* planes[3] = {y.data(), cb.data(), crp.data()};
    int strides[3] = {ys, cs, cs};
    if (tjDecompressToYUVPlanes(h, jpeg.data(), jpeg.size(), planes, w, strides, hgt, 0) == 0) {
      Planes p;
      p.width = w;
      p.height = hgt;
      for (int r = 0; r < hgt; ++r) p.y.insert(p.y.end(), y.begin() + r * ys, y.begin() + r * ys + w);
      for (int r = 0; r < ch; ++r) {
        p.cb.insert(p.cb.end(), cb.begin() + r * cs, cb.begin() + r * cs + cw);
        p.cr.insert(p.cr.end(), crp.begin() + r * cs, crp.begin() + r * cs + cw);
      }
      out = std::move(p);
    }
  }
  tjDestroy(h);
  return out;
}

// Mean absolute difference of two equally long sample runs.
inline double mean_diff(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  if (n == 0) return 0;
  long sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return double(sum) / double(n);
}

}  // namespace tk::test
