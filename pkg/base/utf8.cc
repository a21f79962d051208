/*
 * Decodes one UTF-8 sequence: the lead byte's high bits give the length, each continuation byte
 * adds six bits, and the finished value is range-checked last.
 */
#include "pkg/base/utf8.h"

namespace corvane::base {

size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t r;
  if (c < 0x80) {
    *rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which would otherwise read past the end of `s`.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // For E2 82 AC, `r` goes 0x2, 0x82, 0x20AC.
    r = (r << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past the Unicode range are invalid.
  if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) || (n == 4 && r < 0x10000) ||
      (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
    return 0;
  }
  *rune = r;
  return n;
}

size_t Utf8SequenceLength(std::string_view s) {
  uint32_t rune;
  return s.empty() ? 0 : DecodeRune(s, 0, &rune);
}

size_t Utf8LeadLength(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  // 0xF5 and above fail the test before and land here, hence the 1.
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

}  // namespace corvane::base
