#include "pkg/base/base64.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

// Every length modulo 3, and bytes above 0x7f (a sign-extended char would
// pick the wrong letters).
TEST(Base64Test, EncodesAndDecodesBack) {
  struct {
    std::string raw;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64Encode(c.raw), c.encoded);
    std::string back = "junk";
    ASSERT_TRUE(Base64Decode(c.encoded, &back));
    EXPECT_EQ(back, c.raw);
  }
}

// A kubeconfig's data as people write it: wrapped, indented, unpadded.
TEST(Base64Test, DecodeAcceptsWhatKubeconfigsHoldAndRefusesTheRest) {
  struct {
    const char* in;
    bool ok;
    const char* raw;
  } cases[] = {
      {"Zm9v\nYmFy\n", true, "foobar"},
      {" Zm9vYg", true, "foob"},
      {"Zm8\r\n", true, "fo"},
      {"Zm9v!", false, ""},
      {"Zg==Zg==", false, ""},  // data after padding
      {"Z", false, ""},         // six bits make no byte
      {"Zg===", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(Base64Decode(c.in, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.raw);
    }
  }
}

}  // namespace
}  // namespace corvane::base
