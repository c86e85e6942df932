#pragma once
// How the pop-up menu shows a page's list of items. GTK lays a menu out in time that grows
// faster than its length (2,000 items took seconds on the main thread), so a long run of items
// between separators is shown as submenus of ranges, each built only when it is first opened.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tk::shell {

// The most entries one menu level shows of a run; a run that long or shorter is shown as it is.
inline constexpr std::size_t kMenuFan = 50;
// Labels are cut with an ellipsis beyond this width (in characters); a range's label names its
// first and last items, each cut beyond kMenuRangeNameChars characters.
inline constexpr int kMenuLabelChars = 60;
inline constexpr std::size_t kMenuRangeNameChars = 24;

// How a run of `count` consecutive items splits at one menu level: the sizes of its entries,
// in order, summing to `count`. An entry of size 1 is the item itself, a larger one a
// submenu holding that many items, which splits again by the same rule. Entries of one
// level differ in size by at most one, and the nesting is as shallow as kMenuFan allows.
std::vector<std::size_t> menu_run_split(std::size_t count);

// The text wrapped in U+2068 FIRST STRONG ISOLATE … U+2069 POP DIRECTIONAL ISOLATE: its
// direction marks cannot reorder what is shown around it, nor take over the label's direction.
std::string isolated(std::string_view text);

// A range entry's label: its first and last items' texts, each isolated and cut.
std::string menu_range_label(std::string_view first, std::string_view last);

}  // namespace tk::shell
