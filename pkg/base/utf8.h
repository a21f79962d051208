// UTF-8 sequences: the one check of well-formed UTF-8 of the code base
// (overlong forms, surrogates, code points past U+10FFFF and sequences cut
// short are not well-formed), and the length a lead byte announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::base {

// Decodes the character at s[i] (i < s.size()) into `*rune`: its length, or
// 0 when the bytes there are not well-formed UTF-8 (`*rune` unchanged).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0
// when `s` is empty or does not start with one.
size_t Utf8SequenceLength(std::string_view s);

// The length of the sequence that lead byte `c` announces, without looking
// further: 2 for 0xC2-0xDF, 3 for 0xE0-0xEF, 4 for 0xF0-0xF4, and 1 for
// every other byte, so that a scan always moves on.
size_t Utf8LeadLength(unsigned char c);

}  // namespace corvane::base
