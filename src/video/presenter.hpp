#pragma once
// The frame presenter: a GtkDrawingArea that shows a cairo RGB24 image. An RGB24 pixel is the
// 32-bit word 0x00RRGGBB, exactly libmpv's "bgr0", so frames are drawn straight into it.
// Main thread only.
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo_surface cairo_surface_t;

namespace tk::video {

class SurfaceCell {
 public:
  static Result<std::unique_ptr<SurfaceCell>> create(GtkWidget* area);
  SurfaceCell(const SurfaceCell&) = delete;
  SurfaceCell& operator=(const SurfaceCell&) = delete;
  ~SurfaceCell();

  // The next picture at this size in physical pixels, all black: width × height words.
  // scale is the window's scale factor (physical pixels per logical pixel).
  Result<std::span<std::uint32_t>> buffer(std::uint32_t width, std::uint32_t height, int scale);
  // Shows the picture last taken with buffer(); the window keeps it until the next present.
  Status present();
  cairo_surface_t* shown() const { return shown_; }

 private:
  SurfaceCell() = default;

  GtkWidget* area_ = nullptr;
  unsigned long draw_handler_ = 0;
  cairo_surface_t* work_ = nullptr;   // being drawn by the pass
  cairo_surface_t* shown_ = nullptr;  // on screen
};

}  // namespace tk::video
