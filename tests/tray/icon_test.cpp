// The tray icon is a well-formed 32 x 32 ICO with alpha that a real decoder reads.
#include <cstdint>
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "tray_icon.h"

namespace {

// Reads a little-endian 16-bit value from the icon bytes: for example, bytes 0x01, 0x00 at offset
// 2 give 1.
unsigned le16(std::size_t at) { return tray::kIcon[at] | tray::kIcon[at + 1] << 8; }
// Joins two 16-bit halves, low half first, into a 32-bit little-endian value.
unsigned le32(std::size_t at) { return le16(at) | le16(at + 2) << 16; }

// Checks the 6-byte ICO header, the 16-byte directory entry and the 40-byte bitmap header field by
// field, so a mismatch names its field.
TEST(TrayIcon, HasTheHeaderDirectoryAndBitmapOfA32BitIcon) {
  struct Field {
    const char* name;
    unsigned value;
    unsigned expected;
  } const fields[] = {
      {"reserved", le16(0), 0},
      {"type", le16(2), 1},
      {"count", le16(4), 1},
      {"width", tray::kIcon[6], 32},
      {"height", tray::kIcon[7], 32},
      {"colours", tray::kIcon[8], 0},
      {"entry reserved", tray::kIcon[9], 0},
      {"planes", le16(10), 1},
      {"bits per pixel", le16(12), 32},
      {"image size", le32(14), 4264},
      {"image offset", le32(18), 22},
      {"bitmap header size", le32(22), 40},
      {"bitmap width", le32(26), 32},
      {"bitmap height (image and mask)", le32(30), 64},
      {"bitmap planes", le16(34), 1},
      {"bitmap bits", le16(36), 32},
      {"compression", le32(38), 0},
  };
  for (const Field& f : fields) EXPECT_EQ(f.value, f.expected) << f.name;
  // The single image must run exactly to the end of the data: 22 + 4264 = 4286 bytes, where 4264
  // is 40 header bytes, 4096 pixel bytes and 128 mask bytes.
  EXPECT_EQ(le32(18) + le32(14), tray::kIcon.size());
}

TEST(TrayIcon, DecodesToTheGaugeWithAMatchingMask) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", &err);
  ASSERT_NE(loader, nullptr) << err->message;
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, tray::kIcon.data(), tray::kIcon.size(), &err)) << err->message;
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &err)) << err->message;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(pixbuf, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);

  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  // Rows step by the rowstride, which may be larger than 32 * 4 if gdk-pixbuf pads rows.
  auto rgba = [&](int x, int y) { return px + y * stride + x * 4; };  // top-down, RGBA

  EXPECT_EQ(rgba(0, 0)[3], 0) << "corners are transparent";
  EXPECT_EQ(rgba(31, 31)[3], 0);
  EXPECT_EQ(rgba(16, 16)[3], 255) << "the middle is opaque";
  EXPECT_EQ(rgba(16, 1)[3], 255) << "the rim reaches the top";
  // The face is light, the rim teal: the picture is really there.
  EXPECT_GT(rgba(10, 20)[0], 200);
  // At (16, 2) on the rim, red below blue rules out grey or white.
  EXPECT_LT(rgba(16, 2)[0], rgba(16, 2)[2]);

  // The mask (bottom-up, 4 bytes a row, after the pixels) marks exactly the
  // fully transparent pixels.
  const std::size_t mask = 22 + 40 + 32 * 32 * 4;
  int opaque = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // The mask starts at byte 4158 and is stored bottom-up, so display row y is mask row 31 - y.
      // x / 8 picks the byte and 0x80 >> (x % 8) picks the bit. For example, x = 10 is byte 1, bit
      // 0x20.
      const bool masked = tray::kIcon[mask + (31 - y) * 4 + x / 8] & (0x80 >> (x % 8));
      EXPECT_EQ(masked, rgba(x, y)[3] == 0) << x << "," << y;
      // Only alpha 255 is counted, so partly transparent edge pixels are neither counted nor
      // masked.
      if (rgba(x, y)[3] == 255) ++opaque;
    }
  }
  EXPECT_GT(opaque, 600);  // a disc of radius 15 covers about 700 pixels
  // The pixbuf belongs to the loader, so only the loader is released.
  g_object_unref(loader);
}

}  // namespace
