#include "video/presenter.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

#include <cairo.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

namespace tk::video {

namespace {

gboolean draw_cb(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* cell = static_cast<SurfaceCell*>(data);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  if (cairo_surface_t* shown = cell->shown()) {
    cairo_set_source_surface(cr, shown, 0, 0);
    cairo_paint(cr);
  }
  return TRUE;
}

void drop(cairo_surface_t*& s) {
  if (s) cairo_surface_destroy(s);
  s = nullptr;
}

const cairo_user_data_key_t PIXELS_KEY{};

// An RGB24 surface over 64-byte aligned memory: libmpv's software renderer writes an aligned
// target faster.
cairo_surface_t* aligned_surface(std::uint32_t width, std::uint32_t height) {
  std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
  void* pixels = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
  if (!pixels) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create_for_data(static_cast<unsigned char*>(pixels), CAIRO_FORMAT_RGB24,
                                                           static_cast<int>(width), static_cast<int>(height),
                                                           static_cast<int>(width) * 4);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_set_user_data(s, &PIXELS_KEY, pixels, std::free) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    std::free(pixels);
    return nullptr;
  }
  return s;
}

}  // namespace

Result<std::unique_ptr<SurfaceCell>> SurfaceCell::create(GtkWidget* area) {
  if (!area || !GTK_IS_DRAWING_AREA(area)) return err("нет области рисования");
  std::unique_ptr<SurfaceCell> cell(new SurfaceCell());
  cell->area_ = GTK_WIDGET(g_object_ref(area));
  cell->draw_handler_ = g_signal_connect(area, "draw", G_CALLBACK(draw_cb), cell.get());
  return cell;
}

SurfaceCell::~SurfaceCell() {
  if (area_) {
    g_signal_handler_disconnect(area_, draw_handler_);
    g_object_unref(area_);
  }
  drop(work_);
  drop(shown_);
}

Result<std::span<std::uint32_t>> SurfaceCell::buffer(std::uint32_t width, std::uint32_t height, int scale) {
  if (width == 0 || height == 0) return err("пустой размер кадра");
  if (work_ && (static_cast<std::uint32_t>(cairo_image_surface_get_width(work_)) != width ||
                static_cast<std::uint32_t>(cairo_image_surface_get_height(work_)) != height)) {
    drop(work_);
  }
  if (!work_) {
    work_ = aligned_surface(width, height);
    if (!work_) return err(fmt::format("нет памяти под кадр {}×{}", width, height));
  }
  cairo_surface_set_device_scale(work_, scale, scale);
  cairo_surface_flush(work_);
  auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(work_));
  std::size_t words = static_cast<std::size_t>(width) * height;
  std::memset(data, 0, words * 4);
  return std::span<std::uint32_t>(data, words);
}

Status SurfaceCell::present() {
  if (!work_) return err("нет кадра");
  cairo_surface_mark_dirty(work_);
  if (cairo_status_t st = cairo_surface_status(work_); st != CAIRO_STATUS_SUCCESS) return err(cairo_status_to_string(st));
  // The shown picture becomes the next one to draw into.
  std::swap(work_, shown_);
  gtk_widget_queue_draw(area_);
  return {};
}

}  // namespace tk::video
