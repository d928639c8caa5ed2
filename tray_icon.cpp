// The tray icon, drawn when the agent is compiled: a round gauge with a teal rim,
// a light face, a scale of ticks and a red needle.
#include "tray_icon.h"

namespace tray {
namespace {

constexpr int kSide = 32;
constexpr int kSamples = 4;  // per pixel and axis, for smooth edges
constexpr std::size_t kHeaderSize = 6 + 16;
constexpr std::size_t kInfoSize = 40;
constexpr std::size_t kPixelBytes = kSide * kSide * 4;
constexpr std::size_t kMaskRowBytes = 4;  // 32 bits, already a multiple of four bytes
constexpr std::size_t kMaskBytes = kMaskRowBytes * kSide;
constexpr std::size_t kImageSize = kInfoSize + kPixelBytes + kMaskBytes;
static_assert(kHeaderSize + kImageSize == kIconSize);

struct Colour {
  int r, g, b;
};

struct Point {
  double x, y;
};

constexpr Point kCentre{16.0, 16.0};

constexpr bool inDisc(Point p, double radius) {
  const double dx = p.x - kCentre.x, dy = p.y - kCentre.y;
  return dx * dx + dy * dy <= radius * radius;
}

// True when p lies within halfWidth of the segment a-b.
constexpr bool onSegment(Point p, Point a, Point b, double halfWidth) {
  const double vx = b.x - a.x, vy = b.y - a.y;
  const double wx = p.x - a.x, wy = p.y - a.y;
  double t = (wx * vx + wy * vy) / (vx * vx + vy * vy);
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  const double dx = wx - t * vx, dy = wy - t * vy;
  return dx * dx + dy * dy <= halfWidth * halfWidth;
}

// Directions of the scale's ticks, from lower left over the top to lower right
// (screen coordinates: y grows downwards).
constexpr double kR = 0.70710678;
constexpr Point kTicks[] = {{-kR, kR}, {-1, 0}, {-kR, -kR}, {0, -1}, {kR, -kR}, {1, 0}, {kR, kR}};

constexpr Colour kRim{0x1F, 0x7A, 0x8C};
constexpr Colour kFace{0xF7, 0xFA, 0xFC};
constexpr Colour kInk{0x23, 0x3A, 0x4A};
constexpr Colour kHot{0xE0, 0x6C, 0x2F};
constexpr Colour kNeedle{0xD6, 0x36, 0x2A};

// The colour of the topmost shape at p, or nothing outside the gauge.
constexpr bool paint(Point p, Colour& out) {
  if (inDisc(p, 2.4)) return out = kInk, true;
  if (onSegment(p, kCentre, {22.6, 9.4}, 1.05)) return out = kNeedle, true;
  for (int i = 0; i < 7; ++i) {
    const Point d = kTicks[i];
    const Point from{kCentre.x + 8.6 * d.x, kCentre.y + 8.6 * d.y};
    const Point to{kCentre.x + 11.2 * d.x, kCentre.y + 11.2 * d.y};
    if (onSegment(p, from, to, 0.75)) return out = (i >= 5 ? kHot : kInk), true;
  }
  if (inDisc(p, 12.6)) return out = kFace, true;
  if (inDisc(p, 15.4)) return out = kRim, true;
  return false;
}

constexpr void put16(std::array<std::uint8_t, kIconSize>& out, std::size_t at, unsigned v) {
  out[at] = static_cast<std::uint8_t>(v & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

constexpr void put32(std::array<std::uint8_t, kIconSize>& out, std::size_t at, unsigned v) {
  put16(out, at, v & 0xFFFF);
  put16(out, at + 2, v >> 16);
}

constexpr std::array<std::uint8_t, kIconSize> drawIcon() {
  std::array<std::uint8_t, kIconSize> out{};

  // Icon header: reserved, type 1 (icon), one image.
  put16(out, 0, 0);
  put16(out, 2, 1);
  put16(out, 4, 1);
  // Directory entry: 32 x 32, no palette, reserved, 1 plane, 32 bits a pixel,
  // the image's size and offset.
  out[6] = kSide;
  out[7] = kSide;
  out[8] = 0;
  out[9] = 0;
  put16(out, 10, 1);
  put16(out, 12, 32);
  put32(out, 14, kImageSize);
  put32(out, 18, kHeaderSize);

  // Bitmap header: the height counts the colour image and the mask.
  const std::size_t info = kHeaderSize;
  put32(out, info, kInfoSize);
  put32(out, info + 4, kSide);
  put32(out, info + 8, 2 * kSide);
  put16(out, info + 12, 1);
  put16(out, info + 14, 32);
  put32(out, info + 16, 0);  // no compression
  put32(out, info + 20, kPixelBytes + kMaskBytes);
  // Resolution and palette fields stay zero.

  const std::size_t pixels = info + kInfoSize;
  const std::size_t mask = pixels + kPixelBytes;
  for (int y = 0; y < kSide; ++y) {
    const int row = kSide - 1 - y;  // bottom-up
    for (int x = 0; x < kSide; ++x) {
      int covered = 0, r = 0, g = 0, b = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          Colour c{};
          const Point p{x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples};
          if (paint(p, c)) {
            ++covered;
            r += c.r;
            g += c.g;
            b += c.b;
          }
        }
      }
      const std::size_t at = pixels + (static_cast<std::size_t>(row) * kSide + x) * 4;
      if (covered > 0) {
        out[at] = static_cast<std::uint8_t>((b + covered / 2) / covered);
        out[at + 1] = static_cast<std::uint8_t>((g + covered / 2) / covered);
        out[at + 2] = static_cast<std::uint8_t>((r + covered / 2) / covered);
        out[at + 3] = static_cast<std::uint8_t>((covered * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
      } else {
        // Fully transparent: set in the mask as well, for readers without alpha.
        out[mask + row * kMaskRowBytes + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  return out;
}

}  // namespace

constinit const std::array<std::uint8_t, kIconSize> kIcon = drawIcon();

}  // namespace tray
