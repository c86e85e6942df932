// What the video window shows of a picture: the picture from the top left corner, cut at the
// window's edges, and black only where it does not reach, whatever was on screen before.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "video/presenter.hpp"

namespace {

constexpr std::uint32_t RED = 0xff0000, WHITE = 0xffffff, BLACK = 0;

cairo_surface_t* filled(int w, int h, int scale, std::uint32_t colour) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w * scale, h * scale);
  cairo_surface_set_device_scale(s, scale, scale);
  cairo_surface_flush(s);
  auto* px = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s));
  for (int i = 0; i < w * scale * h * scale; ++i) px[i] = colour;
  cairo_surface_mark_dirty(s);
  return s;
}

// The area after painting the picture (none when picture_w is 0) over a white screen, as
// physical pixels of 0x00RRGGBB.
std::vector<std::uint32_t> painted(int area_w, int area_h, int picture_w, int picture_h, int scale) {
  cairo_surface_t* screen = filled(area_w, area_h, scale, WHITE);
  cairo_surface_t* picture = picture_w ? filled(picture_w, picture_h, scale, RED) : nullptr;
  cairo_t* cr = cairo_create(screen);
  tk::video::paint_picture(cr, picture, area_w, area_h);
  cairo_destroy(cr);
  cairo_surface_flush(screen);
  auto* px = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(screen));
  int stride = cairo_image_surface_get_stride(screen) / 4;
  std::vector<std::uint32_t> out;
  for (int y = 0; y < area_h * scale; ++y)
    for (int x = 0; x < area_w * scale; ++x) out.push_back(px[y * stride + x] & 0xffffff);
  cairo_surface_destroy(screen);
  if (picture) cairo_surface_destroy(picture);
  return out;
}

}  // namespace

TEST(Presenter, PictureWhereItLiesAndBlackOnlyBeyondIt) {
  struct Case {
    const char* what;
    int area_w, area_h, picture_w, picture_h, scale;
  } cases[] = {
      {"the window's size", 16, 9, 16, 9, 1},
      {"narrower and shorter: black right and below", 16, 9, 10, 5, 1},
      {"larger than the window: cut", 16, 9, 20, 12, 1},
      {"scale 2", 8, 6, 5, 6, 2},
      {"no picture: all black", 16, 9, 0, 0, 1},
  };
  for (const auto& c : cases) {
    auto px = painted(c.area_w, c.area_h, c.picture_w, c.picture_h, c.scale);
    int w = c.area_w * c.scale;
    for (int y = 0; y < c.area_h * c.scale; ++y) {
      for (int x = 0; x < w; ++x) {
        bool inside = x < c.picture_w * c.scale && y < c.picture_h * c.scale;
        ASSERT_EQ(px[y * w + x], inside ? RED : BLACK) << c.what << " at " << x << "," << y;
      }
    }
  }
}
