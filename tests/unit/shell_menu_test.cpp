#include "shell/menu.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using tk::shell::kMenuFan;
using tk::shell::menu_run_split;

namespace {

// The deepest submenu a run of `count` items needs (0: shown as it is), checking on the way
// that every level shows at most kMenuFan entries of near-equal size that hold the whole run.
int depth_of(std::size_t count) {
  std::vector<std::size_t> sizes = menu_run_split(count);
  EXPECT_LE(sizes.size(), kMenuFan) << count;
  EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), count);
  if (sizes.empty()) return 0;
  auto [lo, hi] = std::minmax_element(sizes.begin(), sizes.end());
  EXPECT_LE(*hi - *lo, 1u) << count;
  if (*hi == 1) return 0;
  int deepest = 0;
  for (std::size_t s : {*lo, *hi})
    if (s > 1) deepest = std::max(deepest, depth_of(s));
  return deepest + 1;
}

}  // namespace

TEST(MenuRunSplit, ShortRunsStayFlatAndLongOnesNestAsShallowAsTheFanAllows) {
  struct Case {
    std::size_t count;
    std::size_t entries;  // at the first level
    int depth;
  } cases[] = {
      {0, 0, 0},
      {1, 1, 0},
      {kMenuFan, kMenuFan, 0},
      {kMenuFan + 1, 2, 1},
      {2000, 40, 1},
      {kMenuFan * kMenuFan, kMenuFan, 1},
      {kMenuFan * kMenuFan + 1, 2, 2},
      {20000, 8, 2},
      {kMenuFan * kMenuFan * kMenuFan + 1, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(menu_run_split(c.count).size(), c.entries);
    EXPECT_EQ(depth_of(c.count), c.depth);
  }
  // 2,000 cameras: 40 submenus of 50, each shown as it is.
  EXPECT_EQ(menu_run_split(2000), std::vector<std::size_t>(40, 50));
}

TEST(MenuLabels, NamesAreIsolatedAndARangeCutsEachOfItsTwo) {
  EXPECT_EQ(tk::shell::isolated("\u202Eevil"), "\u2068\u202Eevil\u2069");
  EXPECT_EQ(tk::shell::menu_range_label("Вход", "Склад"), "\u2068Вход\u2069 — \u2068Склад\u2069");
  std::string long_name(2000, 'x');
  std::string cut = "\u2068" + std::string(tk::shell::kMenuRangeNameChars, 'x') + "…\u2069";
  EXPECT_EQ(tk::shell::menu_range_label(long_name, long_name), cut + " — " + cut);
  // Cut by characters, never inside one.
  std::string cyrillic;
  for (std::size_t i = 0; i < tk::shell::kMenuRangeNameChars + 5; ++i) cyrillic += "ж";
  std::string kept;
  for (std::size_t i = 0; i < tk::shell::kMenuRangeNameChars; ++i) kept += "ж";
  EXPECT_EQ(tk::shell::menu_range_label(cyrillic, "А"), "\u2068" + kept + "…\u2069 — \u2068А\u2069");
}
