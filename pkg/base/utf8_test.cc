#include "pkg/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::base {
namespace {

// The edges of well-formed UTF-8 that the callers (quoting, JSON strings,
// Lease names) rely on alike.
TEST(Utf8Test, SequenceLengthAcceptsOnlyWellFormedSequences) {
  struct {
    std::string bytes;
    size_t length;
    uint32_t rune;  // checked when length > 0
  } cases[] = {
      {"a", 1, 'a'},
      {"\xc3\xa9x", 2, 0xE9},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"", 0, 0},
      {"\x80", 0, 0},                  // a continuation byte first
      {"\xc0\x80", 0, 0},              // overlong NUL
      {"\xc1\xbf", 0, 0},              // overlong
      {"\xe0\x80\x80", 0, 0},          // overlong
      {"\xf0\x80\x80\x80", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},          // surrogate
      {"\xf4\x90\x80\x80", 0, 0},      // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},      // no such lead byte
      {"\xe2\x82", 0, 0},              // cut short
      {"\xe2\x28\xa1", 0, 0},          // not a continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(Utf8SequenceLength(c.bytes), c.length);
    if (c.length == 0) continue;
    uint32_t rune = 0;
    EXPECT_EQ(DecodeRune("." + c.bytes, 1, &rune), c.length);
    EXPECT_EQ(rune, c.rune);
  }
}

TEST(Utf8Test, LeadLengthLooksAtTheFirstByteOnly) {
  EXPECT_EQ(Utf8LeadLength('a'), 1u);
  EXPECT_EQ(Utf8LeadLength(0x80), 1u);
  EXPECT_EQ(Utf8LeadLength(0xC1), 1u);
  EXPECT_EQ(Utf8LeadLength(0xC2), 2u);
  EXPECT_EQ(Utf8LeadLength(0xE2), 3u);
  EXPECT_EQ(Utf8LeadLength(0xF4), 4u);
  EXPECT_EQ(Utf8LeadLength(0xF5), 1u);
}

}  // namespace
}  // namespace corvane::base
