/*
 * Turns two colon-separated flag values into percentages and a fault, then decides for each
 * modification call whether to delay it, fail it or both. The parsers fill a VolumeFaultOptions,
 * which VolumeFaults keeps unchanged. For hashes the handle to pick volumes and draws a random
 * number only for the flaky ones. It just returns the decision and neither sleeps nor fails
 * anything itself.
 */
#include "tools/sample-driver/volume_faults.h"

#include <charconv>

#include "pkg/base/format.h"
#include "pkg/flags/duration.h"
#include "tools/sample-driver/sample_driver.h"

namespace corvane::sampledriver {
namespace {

// The whole text must be a number from 0 to 100, so an empty string or "10%" is refused. The
// output may already be overwritten when this returns false: "101" stores 101 first.
bool ParsePercent(std::string_view text, int* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out >= 0 && *out <= 100;
}

// A stable bucket 0..99 of a volume handle; `salt` keeps the flaky and the
// slow volumes apart.
int Bucket(std::string_view handle, uint64_t salt) {
  // The salt changes the starting state, so one handle gets a separate bucket per salt. Unsigned
  // multiplication wraps, which the hash relies on.
  uint64_t h = 1469598103934665603ULL ^ salt;  // FNV-1a
  for (unsigned char c : handle) h = (h ^ c) * 1099511628211ULL;
  return int(h % 100);
}

}  // namespace

base::Error ParseFlakyVolumes(std::string_view text, VolumeFaultOptions* out) {
  // Only the first two colons split the text: "10:30:Unavailable:busy" gives 10, 30 and
  // "Unavailable:busy", and the last part goes whole to ParseFault.
  auto c1 = text.find(':');
  auto c2 = c1 == std::string_view::npos ? c1 : text.find(':', c1 + 1);
  Fault fault;
  if (c2 == std::string_view::npos || !ParsePercent(text.substr(0, c1), &out->flaky_volumes_percent) ||
      !ParsePercent(text.substr(c1 + 1, c2 - c1 - 1), &out->flaky_calls_percent) ||
      ParseFault(text.substr(c2 + 1), &fault))
    return base::Errorf("invalid flaky volumes %q: want PERCENT:PERCENT:CODE:MESSAGE", text);
  out->flaky_code = fault.code;
  out->flaky_message = fault.message;
  return {};
}

base::Error ParseSlowVolumes(std::string_view text, VolumeFaultOptions* out) {
  auto colon = text.find(':');
  std::chrono::nanoseconds delay{};
  if (colon == std::string_view::npos ||
      !ParsePercent(text.substr(0, colon), &out->slow_volumes_percent) ||
      flags::ParseDuration(text.substr(colon + 1), &delay) || delay.count() < 0)
    return base::Errorf("invalid slow volumes %q: want PERCENT:DURATION", text);
  // The cast drops fractions of a millisecond.
  out->slow_delay = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
  return {};
}

VolumeFaults::VolumeFaults(VolumeFaultOptions options)
    : options_(std::move(options)), rng_(std::random_device{}()) {}

VolumeFaults::Decision VolumeFaults::For(std::string_view handle) {
  Decision d;
  // Buckets run from 0 to 99, so 0 percent picks no volume, 20 picks buckets 0 to 19 and 100 picks
  // all.
  if (Bucket(handle, 0x51) < options_.slow_volumes_percent) d.delay = options_.slow_delay;
  if (Bucket(handle, 0xf1) < options_.flaky_volumes_percent) {
    // Each draw changes the generator's state, so concurrent calls must take turns; the constant
    // options need no lock.
    std::lock_guard<std::mutex> lock(mu_);
    if (int(rng_() % 100) < options_.flaky_calls_percent) {
      d.code = options_.flaky_code;
      d.message = options_.flaky_message;
    }
  }
  return d;
}

}  // namespace corvane::sampledriver
