#pragma once
// The frame presenter: a GtkDrawingArea that shows a cairo RGB24 image. An RGB24 pixel is the
// 32-bit word 0x00RRGGBB, exactly libmpv's "bgr0", so frames are drawn straight into it.
// On X11 the images live in memory shared with the X server and each new picture is put
// straight onto the window, without a repaint through GTK. Main thread only.
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo cairo_t;

namespace tk::video {

// Paints an area of area_w × area_h logical pixels: the picture (null: none) from the top
// left corner, cut at the area's edges, and black only where the picture does not reach.
void paint_picture(cairo_t* cr, cairo_surface_t* picture, int area_w, int area_h);

class SurfaceCell {
 public:
  static Result<std::unique_ptr<SurfaceCell>> create(GtkWidget* area);
  SurfaceCell(const SurfaceCell&) = delete;
  SurfaceCell& operator=(const SurfaceCell&) = delete;
  ~SurfaceCell();

  // The next picture at this size in physical pixels: width × height words, holding whatever
  // an earlier picture left there (a frame drawn by libmpv fills every word, bars included).
  // scale is the window's scale factor (physical pixels per logical pixel).
  Result<std::span<std::uint32_t>> buffer(std::uint32_t width, std::uint32_t height, int scale);
  // Shows the picture last taken with buffer(); the window keeps it until the next present.
  Status present();
  // Shows black: the window has no picture (before a stream's first frame).
  Status present_black();
  // The picture on screen; null while the window shows black.
  cairo_surface_t* shown() const { return black_ ? nullptr : shown_; }

 private:
  SurfaceCell() = default;
  cairo_surface_t* window_target();
  void drop_target();
  void put_on_window();

  GtkWidget* area_ = nullptr;
  unsigned long draw_handler_ = 0;
  unsigned long unrealize_handler_ = 0;
  cairo_surface_t* work_ = nullptr;   // being drawn by the pass
  cairo_surface_t* shown_ = nullptr;  // on screen
  bool black_ = true;
  cairo_surface_t* target_ = nullptr;  // the area's X window, drawn on directly
  unsigned long target_xid_ = 0;
};

}  // namespace tk::video
