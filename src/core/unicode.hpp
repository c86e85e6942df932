#pragma once
// Small UTF-8 helpers shared by the settings and the log: Unicode White_Space and validity.
#include <cstddef>
#include <string_view>

namespace tk::text {

// Byte length of the White_Space character that starts at s[i], or 0 when none starts there.
// Every White_Space character begins with an ASCII or a lead byte, so a match at a code point
// boundary of valid UTF-8 is always a whole character.
inline std::size_t space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  auto b = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  if (c0 == 0xC2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (c0 == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;  // U+1680
  if (c0 == 0xE2) {
    unsigned c1 = b(1), c2 = b(2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;  // U+2000..200A, 2028, 2029, 202F
    if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    return 0;
  }
  if (c0 == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Byte length of the White_Space character that ends s, or 0.
inline std::size_t space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_at(s, s.size() - n) == n) return n;
  }
  return 0;
}

// The UTF-8 sequence that starts at s[i] (i < s.size()): its length and whether it is a
// whole, valid character. When it is not, the length is that of its maximal subpart (the
// longest start of a valid sequence, at least one byte), which a decoder replaces by one
// U+FFFD. Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
struct Utf8Step {
  std::size_t len;
  bool valid;
};
inline Utf8Step utf8_step(std::string_view s, std::size_t i) {
  unsigned c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true};
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return {1, false};
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {k, false};
    unsigned ck = static_cast<unsigned char>(s[i + k]);
    if (ck < (k == 1 ? lo : 0x80u) || ck > (k == 1 ? hi : 0xBFu)) return {k, false};
  }
  return {len, true};
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Utf8Step step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.len;
  }
  return true;
}

}  // namespace tk::text
