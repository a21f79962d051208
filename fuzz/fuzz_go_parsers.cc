// Fuzzes the Go-style readers of option values: integers of every bit size,
// floats, booleans and durations. Any input gives a value or a refusal,
// with no undefined behaviour (the build traps on any), and an accepted
// value is within the range asked for.
#include <chrono>
#include <cmath>
#include <string>

#include "fuzz/fuzz_check.h"
#include "pkg/flags/duration.h"
#include "pkg/flags/strconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::flags;
  corvane::fuzz::Fields in(data, size);
  int bits = 1 + in.Byte() % 64;
  std::string s(in.Rest());

  int64_t i = 0;
  if (ParseInt(s, bits, &i) == NumError::kNone && bits < 64) {
    FUZZ_CHECK(i >= -(int64_t(1) << (bits - 1)) && i < (int64_t(1) << (bits - 1)), s);
  }
  uint64_t u = 0;
  if (ParseUint(s, bits, &u) == NumError::kNone && bits < 64) {
    FUZZ_CHECK(u < (uint64_t(1) << bits), s);
  }
  double d = 0;
  (void)ParseFloat(s, &d);
  bool b = false;
  if (ParseBool(s, &b)) FUZZ_CHECK(FormatBool(b) == "true" || FormatBool(b) == "false", s);

  std::chrono::nanoseconds ns{12345};
  if (auto err = ParseDuration(s, &ns)) {
    FUZZ_CHECK(ns.count() == 12345, "a refused duration must leave the value alone: " + s);
    FUZZ_CHECK(err.message().rfind("time: ", 0) == 0, err.message());
  }
  return 0;
}
