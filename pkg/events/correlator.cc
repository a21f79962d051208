/*
 * Turns an incoming event into the event to write, an optional patch and a verdict on dropping it.
 * Correlate passes the event through aggregate, observe and spamFiltered in that order, under one
 * lock: aggregate picks the cache key, observe looks up the earlier event under that key, and the
 * spam filter judges the outcome. The key builders decide which events count as alike at each
 * step. UpdateState records what the server stored under the event's full key.
 */
#include "pkg/events/correlator.h"

#include <algorithm>
#include <initializer_list>

#include "pkg/base/format.h"
#include "pkg/util/patch.h"

namespace corvane::events {
namespace {

constexpr std::string_view kCombinedPrefix = "(combined from similar events): ";

// The separator ends every part, so ("ab", "c") and ("a", "bc") give different keys.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    out.append(p);
    out.push_back('\x1f');
  }
  return out;
}

// Events equal in everything that is shown to users.
std::string eventKey(const Event& e) {
  // The object's resourceVersion is left out, so a change to the object between two reports does
  // not make the second one a new event.
  const ObjectReference& r = e.involvedObject;
  return join({e.sourceComponent, e.sourceHost, r.kind, r.namespace_, r.name, r.fieldPath, r.uid,
               r.apiVersion, e.type, e.reason, e.message});
}

// Events that differ at most in their message.
std::string aggregateKey(const Event& e) {
  // Besides the message, fieldPath is left out, so reports about different parts of one object
  // count together.
  const ObjectReference& r = e.involvedObject;
  return join({e.sourceComponent, e.sourceHost, r.kind, r.namespace_, r.name, r.uid, r.apiVersion,
               e.type, e.reason, e.reportingController, e.reportingInstance});
}

// One source talking about one object with one type.
std::string spamKey(const Event& e) {
  const ObjectReference& r = e.involvedObject;
  return join({e.sourceComponent, e.sourceHost, r.kind, r.namespace_, r.name, r.uid, r.apiVersion,
               e.type});
}

}  // namespace

EventCorrelator::EventCorrelator(base::Clock& clock, CorrelatorOptions options)
    : clock_(clock),
      options_(options),
      aggregates_(options.maxCacheEntries),
      observed_(options.maxCacheEntries),
      spam_(options.maxCacheEntries) {}

CorrelateResult EventCorrelator::Correlate(const Event& event, base::Error* err) {
  base::MutexLock l(mu_);
  CorrelateResult result;
  std::string cacheKey;
  const Event aggregated = aggregate(event, &cacheKey);
  result.event = observe(aggregated, cacheKey, &result.patch, err);
  // Filtering comes last, so a skipped event has already been counted in observed_ and a later
  // repeat carries the higher count.
  result.skip = spamFiltered(result.event);
  return result;
}

Event EventCorrelator::aggregate(const Event& event, std::string* cacheKey) {
  const auto now = clock_.WallNow();
  const std::string key = aggregateKey(event);
  aggregateRecord record;
  // Works on a copy, which Add writes back below; a key not yet known starts with no messages.
  if (aggregateRecord* found = aggregates_.Get(key)) record = *found;
  // A record idle for longer than the interval starts afresh.
  if (now - record.last > options_.aggregateInterval) record = aggregateRecord{};
  record.messages.insert(event.message);
  record.last = now;
  // With the default of 10, nine messages are kept and the tenth different one combines. The erase
  // below leaves nine again, so the next new message combines too, while a repeat of a remembered
  // one does not.
  const bool combine = record.messages.size() >= options_.aggregateMaxEvents;
  // Never remember more messages than it takes to combine.
  if (combine) record.messages.erase(record.messages.begin());
  aggregates_.Add(key, record);
  if (!combine) {
    *cacheKey = eventKey(event);
    return event;
  }
  *cacheKey = key;
  Event combined = event;
  // This name lasts only for the first combined event; observe replaces it with the remembered one
  // afterwards.
  combined.name = GenerateEventName(event.involvedObject.name, now);
  combined.resourceVersion.clear();
  combined.count = 1;
  combined.firstTimestamp = combined.lastTimestamp = now;
  combined.message = std::string(kCombinedPrefix) + event.message;
  return combined;
}

Event EventCorrelator::observe(const Event& event, const std::string& cacheKey,
                               std::string* patch, base::Error* err) {
  Event out = event;
  const eventLog* last = observed_.Get(cacheKey);
  if (last != nullptr && last->count > 0) {
    out.name = last->name;
    out.resourceVersion = last->resourceVersion;
    out.firstTimestamp = last->firstTimestamp;
    out.count = last->count + 1;
    // The patch sets count, lastTimestamp and message of the stored event.
    Event before = out;
    // EventToJson omits a zero count and an empty message, so the patch adds both even when the
    // message is unchanged. Fields equal in both copies stay out of it.
    before.count = 0;
    before.lastTimestamp = std::chrono::system_clock::time_point{};
    before.message.clear();
    if (auto e = util::CreateTwoWayMergePatch(EventToJson(before), EventToJson(out),
                                              util::SchemaForKind("Event"), patch)) {
      *err = e;
    }
  }
  // Remembered before any write, so repeats count up even if UpdateState is not called. This may
  // overwrite the entry that last points to, so last must not be read after it.
  observed_.Add(cacheKey, eventLog{out.count, out.firstTimestamp, out.name, out.resourceVersion});
  return out;
}

bool EventCorrelator::spamFiltered(const Event& event) {
  const auto now = clock_.Now();
  const std::string key = spamKey(event);
  tokenBucket bucket{static_cast<double>(options_.spamBurst), now};
  if (tokenBucket* found = spam_.Get(key)) bucket = *found;
  if (now > bucket.last) {
    // Nanoseconds over nanoseconds: a whole refill period gives exactly 1.
    const double refill =
        static_cast<double>((now - bucket.last).count()) /
        static_cast<double>(
            std::chrono::duration_cast<base::Clock::TimePoint::duration>(options_.spamRefillEvery)
                .count());
    // With 300 seconds per token, 150 seconds add 0.5.
    bucket.tokens = std::min(static_cast<double>(options_.spamBurst), bucket.tokens + refill);
    bucket.last = now;
  }
  const bool accept = bucket.tokens >= 1.0;
  // A refused event costs nothing, so the fraction gained so far is kept for the next one.
  if (accept) bucket.tokens -= 1.0;
  spam_.Add(key, bucket);
  return !accept;
}

void EventCorrelator::UpdateState(const Event& event) {
  base::MutexLock l(mu_);
  observed_.Add(eventKey(event),
                eventLog{event.count, event.firstTimestamp, event.name, event.resourceVersion});
}

}  // namespace corvane::events
