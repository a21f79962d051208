// EventCorrelator decides what becomes of an event before it is written:
// similar events with many different messages are combined into one, a
// repeat of a written event becomes a patch of its count, and each source
// may say only so much about one object (a token bucket per source, object
// and type). Each of the three remembers a bounded number of keys. Thread-safe.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/events/event.h"
#include "pkg/events/lru_cache.h"

namespace corvane::events {

struct CorrelatorOptions {
  size_t maxCacheEntries = 4096;
  size_t aggregateMaxEvents = 10;
  std::chrono::seconds aggregateInterval{600};
  int spamBurst = 25;
  std::chrono::seconds spamRefillEvery{300};  // one more event per this time
};

struct CorrelateResult {
  Event event;        // the event to write
  std::string patch;  // non-empty: patch the stored event instead of creating it
  bool skip = false;  // dropped by the spam filter
};

class EventCorrelator {
 public:
  explicit EventCorrelator(base::Clock& clock, CorrelatorOptions options = {});

  // `err` reports a patch that could not be computed; the result is usable.
  CorrelateResult Correlate(const Event& event, base::Error* err) EXCLUDES(mu_);
  // Remembers what the server stored (name, resource version, count).
  void UpdateState(const Event& event) EXCLUDES(mu_);

 private:
  struct aggregateRecord {
    std::set<std::string> messages;
    std::chrono::system_clock::time_point last;
  };
  struct eventLog {
    int32_t count = 0;
    std::chrono::system_clock::time_point firstTimestamp;
    std::string name;
    std::string resourceVersion;
  };
  struct tokenBucket {
    double tokens = 0;
    base::Clock::TimePoint last;
  };

  Event aggregate(const Event& event, std::string* cacheKey) REQUIRES(mu_);
  Event observe(const Event& event, const std::string& cacheKey, std::string* patch,
                base::Error* err) REQUIRES(mu_);
  bool spamFiltered(const Event& event) REQUIRES(mu_);

  // Constant after construction.
  base::Clock& clock_;
  const CorrelatorOptions options_;
  // State below is protected by mu_.
  base::Mutex mu_;
  LRUCache<aggregateRecord> aggregates_ GUARDED_BY(mu_);
  LRUCache<eventLog> observed_ GUARDED_BY(mu_);
  LRUCache<tokenBucket> spam_ GUARDED_BY(mu_);
};

}  // namespace corvane::events
