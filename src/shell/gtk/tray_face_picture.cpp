#include "shell/gtk/tray_face_picture.h"

#include <cairo.h>

namespace kelvado {

namespace {

// The marks are drawn on a 24-unit grid and scaled to the tray's size, so they stay sharp from
// 16 to 24 pixels and beyond. The shape is the program's stopwatch (crown and body), filled,
// where the idle image is a black outline: a glance tells a running clock from an idle one.
constexpr double kGrid = 24.0;

struct Colour {
  double red, green, blue;
};
// Mid-tone fills: the white marks on them have a contrast of 4:1 at least, and each fill keeps
// 3:1 to a light panel (#f0f0f0) and to a dark one (#303030); the white rim outlines the shape
// on darker panels still.
constexpr Colour kRunningFill{0x1e / 255.0, 0x8e / 255.0, 0x3e / 255.0};
constexpr Colour kPausedFill{0xc8 / 255.0, 0x60 / 255.0, 0x0f / 255.0};

void stopwatch_outline(cairo_t* cr) {
  cairo_new_path(cr);
  cairo_rectangle(cr, 9.0, 1.0, 6.0, 2.5);    // the crown's button
  cairo_rectangle(cr, 10.8, 3.0, 2.4, 2.5);   // its stem, reaching into the body
  cairo_new_sub_path(cr);
  cairo_arc(cr, 12.0, 13.5, 9.5, 0.0, 2 * G_PI);
}

void draw_mark(cairo_t* cr, TrayFace face) {
  const Colour& fill = face == TrayFace::Paused ? kPausedFill : kRunningFill;
  // The rim first: the fill then covers its inner half, leaving one unit of white outside.
  stopwatch_outline(cr);
  cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 0.9);
  cairo_set_line_width(cr, 2.0);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke_preserve(cr);
  cairo_set_source_rgb(cr, fill.red, fill.green, fill.blue);
  cairo_fill(cr);

  cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
  if (face == TrayFace::Paused) {
    cairo_rectangle(cr, 8.5, 9.5, 2.5, 8.0);
    cairo_rectangle(cr, 13.0, 9.5, 2.5, 8.0);
  } else {
    // A play triangle whose centre of mass is the body's centre.
    cairo_move_to(cr, 9.5, 9.0);
    cairo_line_to(cr, 17.0, 13.5);
    cairo_line_to(cr, 9.5, 18.0);
    cairo_close_path(cr);
  }
  cairo_fill(cr);
}

}  // namespace

GdkPixbuf* tray_face_picture(TrayFace face, int size) {
  if (face == TrayFace::Image || size < 1) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  if (face != TrayFace::Blank) {
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, size / kGrid, size / kGrid);
    draw_mark(cr, face);
    cairo_destroy(cr);
  }
  cairo_surface_flush(surface);
  GdkPixbuf* picture = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return picture;
}

}  // namespace kelvado
