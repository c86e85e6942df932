#include "video/presenter.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <cairo-xlib.h>
#include <cairo.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macro would hide the project's Status.
#undef Status

namespace tk::video {

// The picture once where it lies and black only where it does not reach: a frame of the
// window's size fills it, and painting black under it would double the work.
void paint_picture(cairo_t* cr, cairo_surface_t* picture, int area_w, int area_h) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  int w = 0, h = 0;
  if (picture) {
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(picture, &sx, &sy);
    w = std::clamp(static_cast<int>(cairo_image_surface_get_width(picture) / sx), 0, std::max(area_w, 0));
    h = std::clamp(static_cast<int>(cairo_image_surface_get_height(picture) / sy), 0, std::max(area_h, 0));
  }
  if (w > 0 && h > 0) {
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
  }
  if (w < area_w || h < area_h) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(cr, 0, 0, area_w, area_h);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

namespace {

gboolean draw_cb(GtkWidget* area, cairo_t* cr, gpointer data) {
  auto* cell = static_cast<SurfaceCell*>(data);
  paint_picture(cr, cell->shown(), gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area));
  return TRUE;
}

void drop(cairo_surface_t*& s) {
  if (s) cairo_surface_destroy(s);
  s = nullptr;
}

const cairo_user_data_key_t PIXELS_KEY{};
// Set on pictures made once the window could be drawn on, shared with the X server or not.
const cairo_user_data_key_t FOR_WINDOW_KEY{};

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

// An image the X server can read in place (shared memory) when the target offers one; the
// render needs rows of exactly width × 4 bytes.
cairo_surface_t* picture_surface(cairo_surface_t* target, std::uint32_t width, std::uint32_t height) {
  cairo_surface_t* s = nullptr;
  if (target) {
    s = cairo_surface_create_similar_image(target, CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height));
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_stride(s) != static_cast<int>(width) * 4 ||
        !cairo_image_surface_get_data(s)) {
      cairo_surface_destroy(s);
      s = nullptr;
    }
  }
  if (!s) s = aligned_surface(width, height);
  if (s && target) cairo_surface_set_user_data(s, &FOR_WINDOW_KEY, s, nullptr);
  return s;
}

bool fits(cairo_surface_t* s, std::uint32_t width, std::uint32_t height) {
  return static_cast<std::uint32_t>(cairo_image_surface_get_width(s)) == width &&
         static_cast<std::uint32_t>(cairo_image_surface_get_height(s)) == height;
}

}  // namespace

Result<std::unique_ptr<SurfaceCell>> SurfaceCell::create(GtkWidget* area) {
  if (!area || !GTK_IS_DRAWING_AREA(area)) return err("нет области рисования");
  std::unique_ptr<SurfaceCell> cell(new SurfaceCell());
  cell->area_ = GTK_WIDGET(g_object_ref(area));
  cell->draw_handler_ = g_signal_connect(area, "draw", G_CALLBACK(draw_cb), cell.get());
  // The X window goes with the realization: the direct target must go first.
  cell->unrealize_handler_ = g_signal_connect_swapped(
      area, "unrealize", G_CALLBACK(+[](SurfaceCell* c) { c->drop_target(); }), cell.get());
  return cell;
}

SurfaceCell::~SurfaceCell() {
  if (area_) {
    g_signal_handler_disconnect(area_, draw_handler_);
    g_signal_handler_disconnect(area_, unrealize_handler_);
    g_object_unref(area_);
  }
  drop_target();
  drop(work_);
  drop(shown_);
}

void SurfaceCell::drop_target() {
  drop(target_);
  target_xid_ = 0;
}

// The area's X window as a cairo surface in logical pixels, or null when it has none that
// can be shown (not realized, not viewable, or not X11).
cairo_surface_t* SurfaceCell::window_target() {
  GdkWindow* window = gtk_widget_get_window(area_);
  if (!window || !GDK_IS_X11_WINDOW(window) || !gdk_window_is_viewable(window)) return nullptr;
  unsigned long xid = GDK_WINDOW_XID(window);
  int scale = gdk_window_get_scale_factor(window);
  int w = gdk_window_get_width(window) * scale, h = gdk_window_get_height(window) * scale;
  if (target_ && target_xid_ != xid) drop_target();
  if (!target_) {
    target_ = cairo_xlib_surface_create(GDK_WINDOW_XDISPLAY(window), xid,
                                        GDK_VISUAL_XVISUAL(gdk_window_get_visual(window)), w, h);
    if (cairo_surface_status(target_) != CAIRO_STATUS_SUCCESS) {
      drop_target();
      return nullptr;
    }
    target_xid_ = xid;
  } else {
    cairo_xlib_surface_set_size(target_, w, h);
  }
  cairo_surface_set_device_scale(target_, scale, scale);
  return target_;
}

Result<std::span<std::uint32_t>> SurfaceCell::buffer(std::uint32_t width, std::uint32_t height, int scale) {
  if (width == 0 || height == 0) return err("пустой размер кадра");
  cairo_surface_t* target = window_target();
  // A picture made before the window could be shown is made again, shared if it can be.
  if (work_ && (!fits(work_, width, height) || (target && !cairo_surface_get_user_data(work_, &FOR_WINDOW_KEY)))) {
    drop(work_);
  }
  if (!work_) {
    work_ = picture_surface(target, width, height);
    if (!work_) return err(fmt::format("нет памяти под кадр {}×{}", width, height));
  }
  cairo_surface_set_device_scale(work_, scale, scale);
  // Waits until the X server has read this image, when it was shown before.
  cairo_surface_flush(work_);
  auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(work_));
  return std::span<std::uint32_t>(data, static_cast<std::size_t>(width) * height);
}

void SurfaceCell::put_on_window() {
  cairo_surface_t* target = window_target();
  if (!target) {
    gtk_widget_queue_draw(area_);
    return;
  }
  GtkAllocation a;
  gtk_widget_get_allocation(area_, &a);
  GdkDisplay* display = gtk_widget_get_display(area_);
  gdk_x11_display_error_trap_push(display);
  cairo_t* cr = cairo_create(target);
  cairo_translate(cr, a.x, a.y);
  paint_picture(cr, shown(), a.width, a.height);
  cairo_destroy(cr);
  cairo_surface_flush(target);
  gdk_display_flush(display);
  gdk_x11_display_error_trap_pop_ignored(display);
}

Status SurfaceCell::present() {
  if (!work_) return err("нет кадра");
  cairo_surface_mark_dirty(work_);
  if (cairo_status_t st = cairo_surface_status(work_); st != CAIRO_STATUS_SUCCESS) return err(cairo_status_to_string(st));
  // The shown picture becomes the next one to draw into.
  std::swap(work_, shown_);
  black_ = false;
  put_on_window();
  return {};
}

Status SurfaceCell::present_black() {
  black_ = true;
  put_on_window();
  return {};
}

}  // namespace tk::video
