// The per-volume faults of the sample driver: their flags, and that the
// volumes they pick are a stable share of all volumes.
#include "tools/sample-driver/volume_faults.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::sampledriver {
namespace {

TEST(VolumeFaultsTest, Flags) {
  struct {
    const char* flaky;
    const char* slow;
    bool ok;
  } cases[] = {
      {"10:30:Unavailable:busy", "5:2s", true},
      {"100:100:14:", "0:0s", true},
      {"101:30:Unavailable:x", "5:2s", false},  // more than all volumes
      {"10:30", "5:2s", false},                 // no status
      {"10:30:Nope:x", "5:2s", false},
      {"10:30:Unavailable:x", "5", false},
      {"10:30:Unavailable:x", "5:-1s", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flaky) + " " + c.slow);
    VolumeFaultOptions o;
    // The slow value is parsed only if the flaky one was accepted, so each failing row has exactly
    // one bad value.
    bool ok = !ParseFlakyVolumes(c.flaky, &o) && !ParseSlowVolumes(c.slow, &o);
    EXPECT_EQ(ok, c.ok);
  }
  VolumeFaultOptions o;
  ASSERT_FALSE(ParseFlakyVolumes("10:30:Unavailable:busy", &o));
  ASSERT_FALSE(ParseSlowVolumes("5:1500ms", &o));
  EXPECT_EQ(o.flaky_code, 14);
  EXPECT_EQ(o.flaky_message, "busy");
  EXPECT_EQ(o.slow_delay, std::chrono::milliseconds(1500));
}

// Flaky calls fail at 100 percent here, which takes chance out of the result: a code is set
// exactly when the volume is picked.
TEST(VolumeFaultsTest, PicksAStableShareOfVolumes) {
  VolumeFaultOptions o;
  ASSERT_FALSE(ParseFlakyVolumes("20:100:Internal:injected", &o));
  ASSERT_FALSE(ParseSlowVolumes("10:1ms", &o));
  // Two instances with separately seeded generators stand in for a driver before and after a
  // restart; both must pick the same volumes.
  VolumeFaults faults(o), again(o);
  int flaky = 0, slow = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string handle = "vol-" + std::to_string(i);
    auto d = faults.For(handle);
    EXPECT_EQ(d.code.has_value(), again.For(handle).code.has_value()) << handle;
    flaky += d.code.has_value();
    // The delay is only reported, so 2000 rounds do not add up to real waiting.
    slow += d.delay.count() > 0;
    if (d.code) {
      EXPECT_EQ(d.message, "injected");
    }
  }
  // Of 2000 volumes, 20 percent is 400 and 10 percent is 200. The handles are fixed, so the counts
  // repeat on every run; the margins allow for an uneven hash, not for randomness.
  EXPECT_NEAR(flaky, 400, 80);
  EXPECT_NEAR(slow, 200, 60);
}

}  // namespace
}  // namespace corvane::sampledriver
