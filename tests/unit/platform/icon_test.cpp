/*
 * Reads an icon's directory and the PNG header of each image by hand and checks them. Both tests
 * use the same helper, one on the file at VELNOR_TEST_ICON and one on what shortcutIcon() returns,
 * so both must meet the same rules. The byte readers check no bounds, so the helper asserts sizes
 * first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/shortcut.h"

namespace velnor::platform {
namespace {

// Goes from the last byte down: the two bytes 00 01 give 0x0100, 256.
std::uint32_t le(std::string_view b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// An icon file as the shortcuts need it: the seven sizes, each a 32-bit RGBA PNG of its size.
void expectShortcutIcon(std::string_view ico) {
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);  // reserved
  EXPECT_EQ(le(ico, 2, 2), 1u);  // an icon, not a cursor
  const std::uint32_t count = le(ico, 4, 2);
  ASSERT_GE(ico.size(), 6 + 16 * count);
  std::vector<std::uint32_t> sizes;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * i;
    // Width and height have one byte each, so 256 is stored as 0.
    const std::uint32_t w = le(ico, e, 1) == 0 ? 256 : le(ico, e, 1);
    const std::uint32_t h = le(ico, e + 1, 1) == 0 ? 256 : le(ico, e + 1, 1);
    EXPECT_EQ(w, h);
    EXPECT_EQ(le(ico, e + 6, 2), 32u) << w;  // bits per pixel
    const std::uint32_t bytes = le(ico, e + 8, 4);
    const std::uint32_t offset = le(ico, e + 12, 4);
    // Widened to 64 bits, since a 32-bit sum could wrap and pass.
    ASSERT_LE(std::uint64_t(offset) + bytes, ico.size());
    const std::string_view png = ico.substr(offset, bytes);
    // The 8-byte signature and the whole IHDR chunk: length 4, type 4, data 13, checksum 4.
    ASSERT_GE(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << w;
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), w);
    EXPECT_EQ(be32(png, 20), h);
    EXPECT_EQ(static_cast<unsigned char>(png[24]), 8) << w;  // 8 bits per channel
    EXPECT_EQ(static_cast<unsigned char>(png[25]), 6) << w;  // RGBA
    sizes.push_back(w);
  }
  // The order in the file is free, but a missing or repeated size fails.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(ShortcutIcon, TheBuildStepMakesSevenPngSizes) {
  std::ifstream in(VELNOR_TEST_ICON, std::ios::binary);
  ASSERT_TRUE(in) << VELNOR_TEST_ICON;
  std::stringstream ss;
  ss << in.rdbuf();
  expectShortcutIcon(ss.str());
}

TEST(ShortcutIcon, TheProgramCarriesIt) {
  expectShortcutIcon(shortcutIcon());
}

}  // namespace
}  // namespace velnor::platform
