/*
 * Checks the tray icon at two levels and then the lookup of its symbolic variant. The PNG bytes
 * are first walked chunk by chunk, then decoded to RGBA and tested pixel by pixel for colour,
 * vertical extent and shape. The same decoder is given incomplete bytes and must return an error
 * with text. The theme lookup runs against throwaway directory trees, one for each case, so no
 * icon carries over to the next.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tray.hpp"
#include "shell/status_item.hpp"
#include "test_env.hpp"

namespace {

// The PNG's chunk types in file order.
std::vector<std::string> chunks(std::span<const std::uint8_t> png) {
  std::vector<std::string> out;
  // Starts past the 8-byte signature; the bound guarantees that a chunk's length and type can be
  // read, but not that its data is complete.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    std::uint32_t len = (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    out.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
    // The length counts only the data, so 12 adds the length field, type and CRC: an IHDR of 13
    // bytes at 8 puts the next chunk at 33.
    at += 12 + len;
  }
  return out;
}

}  // namespace

// A 44 x 44 RGBA PNG of one black upward chevron on transparency.
TEST(TrayIcon, IsABlackChevron) {
  auto png = tk::tray_icon_png();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()), 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(chunks(png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

  auto img = tk::shell::decode_png(png);
  ASSERT_TRUE(img) << img.error();
  ASSERT_EQ(img->width, 44);
  ASSERT_EQ(img->height, 44);
  // Guards the raw indexing below, which has no bounds check of its own.
  ASSERT_EQ(img->rgba.size(), 44u * 44 * 4);
  auto alpha = [&](int x, int y) { return img->rgba[(y * 44 + x) * 4 + 3]; };
  // Starting values outside the image make a fully transparent picture fail the range checks
  // below.
  int top = 44, bottom = -1;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      const std::uint8_t* px = &img->rgba[(y * 44 + x) * 4];
      // The OR is zero only if red, green and blue all are; transparent pixels must be black too.
      EXPECT_EQ(px[0] | px[1] | px[2], 0) << x << "," << y;
      if (alpha(x, y) > 0) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  EXPECT_GE(top, 6);
  EXPECT_LE(top, 10);
  EXPECT_GE(bottom, 32);
  EXPECT_LE(bottom, 36);
  EXPECT_EQ(alpha(22, 10), 255) << "apex";
  EXPECT_EQ(alpha(22, 30), 0) << "open below the apex";
  EXPECT_EQ(alpha(8, 32), 255) << "left leg";
  EXPECT_EQ(alpha(36, 32), 255) << "right leg";
  EXPECT_EQ(alpha(2, 10), 0);
  EXPECT_EQ(alpha(41, 10), 0);
}

TEST(TrayIcon, BrokenImageGivesTheDecodersText) {
  auto png = tk::tray_icon_png();
  std::vector<std::uint8_t> header_only(png.begin(), png.begin() + 33);  // signature and IHDR
  std::vector<std::uint8_t> junk = {1, 2, 3, 4};
  for (const auto& bytes : {header_only, junk, std::vector<std::uint8_t>{}}) {
    auto img = tk::shell::decode_png(bytes);
    // Must stop the test here, since error() may be read only when there is no value.
    ASSERT_FALSE(img);
    EXPECT_FALSE(img.error().empty());
  }
}

// The symbolic icon's theme directory: beside the program in the build tree, else where an
// install put it; the build tree's first; none when neither holds the icon.
TEST(TrayIcon, OwnIconThemeIsBesideTheProgramOrInstalled) {
  namespace fs = std::filesystem;
  const std::string icon = tk::TRAY_SYMBOLIC_ICON;
  auto place = [&](const fs::path& theme) {
    fs::path dir = theme / "hicolor" / "symbolic" / "apps";
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // lookup.
    std::ofstream(dir / (icon + ".svg")) << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  };
  struct Case {
    const char* what;
    std::vector<const char*> themes;  // relative to the prefix
    std::optional<const char*> found;
  };
  const std::vector<Case> cases = {
      {"build tree", {"bin/icons"}, "bin/icons"},
      {"installed", {"share/icons"}, "share/icons"},
      {"both", {"share/icons", "bin/icons"}, "bin/icons"},
      {"neither", {}, std::nullopt},
      {"another theme only", {"share/other"}, std::nullopt},
  };
  for (const Case& c : cases) {
    tk::test::TempDir prefix;
    // Resolves symlinks in the temporary path, because the result is compared as text.
    fs::path root = fs::canonical(prefix.path());
    fs::create_directories(root / "bin");
    for (const char* theme : c.themes) place(root / theme);
    // The program file itself is never created; only its bin directory exists.
    auto found = tk::shell::own_icon_theme(icon, (root / "bin" / "tivra-kelm").string());
    if (c.found) {
      ASSERT_TRUE(found) << c.what;
      EXPECT_EQ(*found, (root / *c.found).string()) << c.what;
    } else {
      EXPECT_FALSE(found) << c.what << ": " << found.value_or("");
    }
  }
  EXPECT_FALSE(tk::shell::own_icon_theme("tivra-kelm-no-such-symbolic")) << "the running test binary's";
}
