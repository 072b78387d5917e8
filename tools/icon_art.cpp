// Draws kelvado's icons: the monochrome tray glyph and the coloured application icons.
//
// Run by hand when the artwork changes; its output under config/icons/ is committed:
//   icon_art <output folder>
// Every shape is sampled on a fine grid inside each pixel, so edges come out smooth at
// every size without an image library beyond libpng.

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Point {
  double x;
  double y;
};

struct Color {
  double r, g, b, a;  // 0..1, straight alpha
};

double distance_to_segment(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double length_squared = dx * dx + dy * dy;
  double t = length_squared > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length_squared : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return std::sqrt(ex * ex + ey * ey);
}

bool in_circle(Point p, Point centre, double radius) {
  const double dx = p.x - centre.x, dy = p.y - centre.y;
  return dx * dx + dy * dy <= radius * radius;
}

bool in_rect(Point p, double left, double top, double right, double bottom) {
  return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom;
}

bool in_rounded_rect(Point p, double left, double top, double right, double bottom, double radius) {
  if (!in_rect(p, left, top, right, bottom)) return false;
  const double cx = std::clamp(p.x, left + radius, right - radius);
  const double cy = std::clamp(p.y, top + radius, bottom - radius);
  return in_circle(p, {cx, cy}, radius);
}

// A capsule: every point within half the width of the segment a-b.
bool in_stroke(Point p, Point a, Point b, double width) {
  return distance_to_segment(p, a, b) <= width / 2;
}

// A point on the dial: angle in clock degrees (0 = twelve o'clock, clockwise).
Point on_dial(Point centre, double radius, double clock_degrees) {
  const double radians = (clock_degrees - 90.0) * kPi / 180.0;
  return {centre.x + radius * std::cos(radians), centre.y + radius * std::sin(radians)};
}

// The colour of one sample point in unit coordinates (0..1 across the icon).
using Painter = std::function<Color(Point)>;

// Renders size x size pixels, `samples` x `samples` points per pixel, into straight RGBA bytes.
std::vector<uint8_t> render(int size, int samples, const Painter& paint) {
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;  // premultiplied sums
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          const Point p{(x + (sx + 0.5) / samples) / size, (y + (sy + 0.5) / samples) / size};
          const Color c = paint(p);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      const double count = static_cast<double>(samples) * samples;
      uint8_t* out = &rgba[(static_cast<size_t>(y) * size + x) * 4];
      const double alpha = a / count;
      auto channel = [&](double premultiplied) {
        if (a <= 0) return uint8_t{0};
        return static_cast<uint8_t>(std::lround(std::clamp(premultiplied / a, 0.0, 1.0) * 255.0));
      };
      out[0] = channel(r);
      out[1] = channel(g);
      out[2] = channel(b);
      out[3] = static_cast<uint8_t>(std::lround(alpha * 255.0));
    }
  }
  return rgba;
}

[[noreturn]] void png_failed(png_structp, png_const_charp message) {
  std::fprintf(stderr, "icon_art: libpng: %s\n", message);
  std::exit(1);
}

// Writes 8-bit RGBA, not interlaced, with a 72 dpi pHYs chunk and nothing else beside the pixels.
void write_png(const std::filesystem::path& file, int size, const std::vector<uint8_t>& rgba) {
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) {
    std::perror(file.c_str());
    std::exit(1);
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, out);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, 2835, 2835, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) {
    png_write_row(png, &rgba[static_cast<size_t>(y) * size * 4]);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(out);
}

// The tray glyph: a stopwatch outline with two hands, black, drawn by coverage alone.
// The strongest alpha stays below 255 so that no pixel is fully opaque.
std::vector<uint8_t> tray_glyph() {
  constexpr int kSize = 22;
  constexpr double kMaxAlpha = 250.0 / 255.0;
  const Point centre{11.0 / kSize, 12.6 / kSize};
  const double outer = 7.9 / kSize;
  const double ring = 1.75 / kSize;
  const double hand = 1.6 / kSize;
  return render(kSize, 16, [&](Point p) {
    const Point px{p.x * kSize, p.y * kSize};
    bool inside = in_circle(p, centre, outer) && !in_circle(p, centre, outer - ring);
    inside = inside || in_rounded_rect(px, 8.6, 1.2, 13.4, 3.1, 0.6);  // crown
    inside = inside || in_rect(px, 10.2, 2.9, 11.8, 4.9);             // stem
    const Point button = on_dial(centre, outer - 0.4 / kSize, 45);
    const Point button_tip = on_dial(centre, outer + 1.9 / kSize, 45);
    inside = inside || in_stroke(p, button, button_tip, 2.2 / kSize);  // side button
    inside = inside || in_stroke(p, centre, on_dial(centre, 4.6 / kSize, 0), hand);
    inside = inside || in_stroke(p, centre, on_dial(centre, 3.6 / kSize, 120), hand);
    inside = inside || in_circle(p, centre, 1.25 / kSize);
    return Color{0, 0, 0, inside ? kMaxAlpha : 0.0};
  });
}

Color hex(uint32_t rgb) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

Color mix(Color a, Color b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, 1.0};
}

// The application icon: a white stopwatch on an indigo tile. Small sizes get heavier strokes
// so the hands stay readable at 16 pixels.
std::vector<uint8_t> app_icon(int size) {
  const double stroke = std::max(0.055, 1.3 / size);
  const Point centre{0.5, 0.56};
  const double outer = 0.34;
  const Color tile_top = hex(0x6A7BFF), tile_bottom = hex(0x3A45C9);
  const Color white = hex(0xFFFFFF), face = hex(0xF2F4FF), ink = hex(0x1E2566),
              accent = hex(0xFF8A3D);
  const bool detailed = size >= 48;
  return render(size, size <= 64 ? 8 : 4, [&](Point p) {
    if (!in_rounded_rect(p, 0.03, 0.03, 0.97, 0.97, 0.21)) return Color{0, 0, 0, 0};
    Color c = mix(tile_top, tile_bottom, p.y);
    if (in_rounded_rect(p, 0.41, 0.07, 0.59, 0.15, 0.025) || in_rect(p, 0.465, 0.13, 0.535, 0.25)) {
      c = white;
    }
    if (in_stroke(p, on_dial(centre, outer, 45), on_dial(centre, outer + 0.08, 45), 0.09)) {
      c = white;
    }
    if (in_circle(p, centre, outer)) {
      c = in_circle(p, centre, outer - stroke) ? face : white;
      if (detailed) {
        for (int tick = 0; tick < 12; ++tick) {
          const double length = tick % 3 == 0 ? 0.06 : 0.035;
          if (in_stroke(p, on_dial(centre, outer - stroke - 0.025, tick * 30.0),
                        on_dial(centre, outer - stroke - 0.025 - length, tick * 30.0), 0.02)) {
            c = ink;
          }
        }
      }
      if (in_stroke(p, centre, on_dial(centre, outer * 0.62, 0), stroke * 1.1)) c = ink;
      if (in_stroke(p, centre, on_dial(centre, outer * 0.78, 120), stroke * 0.8)) c = accent;
      if (in_circle(p, centre, stroke * 0.9)) c = ink;
    }
    return c;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: icon_art <output folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  write_png(folder / "tray-icon.png", 22, tray_glyph());
  struct Named {
    const char* name;
    int size;
  };
  const std::array<Named, 7> icons{{{"16x16.png", 16},
                                    {"32x32.png", 32},
                                    {"48x48.png", 48},
                                    {"64x64.png", 64},
                                    {"128x128.png", 128},
                                    {"128x128@2x.png", 256},
                                    {"256x256.png", 256}}};
  for (const auto& icon : icons) write_png(folder / icon.name, icon.size, app_icon(icon.size));
  return 0;
}
