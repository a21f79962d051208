// Number and boolean parsing with the exact rules of Go's strconv package,
// so option values are accepted and refused as operators of Go sidecars
// expect: base prefixes (0x, 0o, 0b, a leading 0 for octal), underscores
// between digits, "inf"/"nan" for floats, and the same split between a
// value that does not parse and one that is out of range.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::flags {

// Why a number did not parse.
enum class NumError {
  kNone,
  kSyntax,  // not a number of the expected form
  kRange,   // a well-formed number that does not fit
};

// Parses a signed integer of `bit_size` bits (1 to 64) with Go's base-0
// rules: an optional sign, then decimal, or 0b/0o/0x/leading-0 prefixed
// digits, underscores allowed as Go literal syntax allows them.
NumError ParseInt(std::string_view s, int bit_size, int64_t* out);

// The unsigned form of ParseInt; no sign is accepted.
NumError ParseUint(std::string_view s, int bit_size, uint64_t* out);

// Parses a 64-bit float as Go's strconv.ParseFloat(s, 64) does: decimal or
// hexadecimal (0x1p-2) literals with optional exponent, "inf", "infinity"
// and "nan" in any letter case (signed infinities). A well-formed number
// too large for a double is kRange.
NumError ParseFloat(std::string_view s, double* out);

// Accepts 1 t T TRUE true True and 0 f F FALSE false False; false for
// anything else (and *out untouched).
bool ParseBool(std::string_view s, bool* out);

// The text Go's strconv.FormatInt/FormatUint/FormatBool give.
std::string_view FormatBool(bool b);

}  // namespace corvane::flags
