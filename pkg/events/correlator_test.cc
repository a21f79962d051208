/*
 * Drives the correlator with a fake clock, so that idle intervals and token refills are exact and
 * need no waiting. The fixture builds events and checks that patches are computed without error;
 * each test makes its own correlator and so starts with empty caches. The cases cover repeats,
 * combining of many messages, the spam limit and the forgetting of old keys.
 */
#include "pkg/events/correlator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_clock.h"

namespace corvane::events {
namespace {

using std::chrono::seconds;

class CorrelatorTest : public testing::Test {
 protected:
  // A new event about the claim ns/data, as the recorder makes it.
  Event NewEvent(const std::string& type, const std::string& reason, const std::string& message,
                 const std::string& claim = "data") {
    // The claim name also goes into the UID, so two claims differ in both parts of every key,
    // while calls with equal arguments give equal keys whatever the time.
    Event e;
    e.namespace_ = "ns";
    e.involvedObject = {"PersistentVolumeClaim", "ns", claim, "uid-" + claim, "v1", "5", ""};
    e.type = type;
    e.reason = reason;
    e.message = message;
    e.sourceComponent = e.reportingController = "corvane-disk-driver";
    e.firstTimestamp = e.lastTimestamp = clock_.WallNow();
    e.name = GenerateEventName(claim, e.firstTimestamp);
    e.count = 1;
    return e;
  }

  CorrelateResult Correlate(EventCorrelator& c, const Event& e) {
    base::Error err;
    CorrelateResult r = c.Correlate(e, &err);
    // A non-fatal check, so the result still reaches the test and its own expectations run as
    // well.
    EXPECT_TRUE(err.ok()) << err.message();
    return r;
  }

  // Shared by the events and the correlator, so one Step moves both the timestamps and the
  // correlator's idea of now.
  fakes::FakeClock clock_;
};

TEST_F(CorrelatorTest, RepeatBecomesPatchOfCountAndLastTimestamp) {
  EventCorrelator c(clock_);
  const Event first = NewEvent("Normal", "VolumeModificationStarted", "modifying pv-1");
  CorrelateResult r = Correlate(c, first);
  EXPECT_FALSE(r.skip);
  EXPECT_TRUE(r.patch.empty());
  EXPECT_EQ(r.event.name, first.name);
  c.UpdateState(r.event);

  clock_.Step(seconds(42));
  // Gets a name of its own from the later time; the correlator must replace it with the first
  // event's name, since the patch is meant for the stored event.
  const Event again = NewEvent("Normal", "VolumeModificationStarted", "modifying pv-1");
  r = Correlate(c, again);
  EXPECT_FALSE(r.skip);
  EXPECT_EQ(r.event.name, first.name);
  EXPECT_EQ(r.event.count, 2);
  EXPECT_EQ(r.event.firstTimestamp, first.firstTimestamp);
  // The message is unchanged yet belongs to the patch, because observe blanks it in the copy it
  // compares against. Parsing both sides makes key order irrelevant.
  EXPECT_EQ(nlohmann::json::parse(r.patch),
            nlohmann::json::parse(R"({"count":2,"lastTimestamp":")" +
                                  FormatTimestamp(again.lastTimestamp) +
                                  R"(","message":"modifying pv-1"})"));

  // A different reason or object is a different event.
  r = Correlate(c, NewEvent("Normal", "VolumeModificationSuccessful", "modifying pv-1"));
  EXPECT_TRUE(r.patch.empty());
  r = Correlate(c, NewEvent("Normal", "VolumeModificationStarted", "modifying pv-1", "other"));
  EXPECT_TRUE(r.patch.empty());
}

TEST_F(CorrelatorTest, TenDifferentMessagesAreCombined) {
  EventCorrelator c(clock_);
  // Nine different messages stay one short of the default limit of ten, so each passes through
  // unchanged.
  for (int i = 1; i <= 9; ++i) {
    const Event e = NewEvent("Warning", "VolumeModificationFailed", "error " + std::to_string(i));
    const CorrelateResult r = Correlate(c, e);
    EXPECT_EQ(r.event.message, e.message);
    EXPECT_TRUE(r.patch.empty());
    clock_.Step(seconds(599));  // never idle for longer than the interval
  }
  // More than 5000 seconds have passed since the first error, yet all nine messages still count:
  // idleness is measured from the latest event, not the first.
  const CorrelateResult tenth = Correlate(c, NewEvent("Warning", "VolumeModificationFailed", "error 10"));
  EXPECT_EQ(tenth.event.message, "(combined from similar events): error 10");
  // The first combined event is looked up under the aggregate key, where nothing is remembered
  // yet, so it is created rather than patched.
  EXPECT_EQ(tenth.event.count, 1);
  EXPECT_TRUE(tenth.patch.empty());
  const CorrelateResult eleventh =
      Correlate(c, NewEvent("Warning", "VolumeModificationFailed", "error 11"));
  EXPECT_EQ(eleventh.event.message, "(combined from similar events): error 11");
  // Both share the aggregate key although their messages differ, so the second takes over the
  // first one's name and raises its count.
  EXPECT_EQ(eleventh.event.name, tenth.event.name);
  EXPECT_EQ(eleventh.event.count, 2);
  EXPECT_FALSE(eleventh.patch.empty());

  // After a pause longer than the interval the count of messages restarts.
  clock_.Step(seconds(601));
  // 601 seconds exceed the interval of 600, so the record is emptied and this is its only message.
  const CorrelateResult later = Correlate(c, NewEvent("Warning", "VolumeModificationFailed", "error 12"));
  EXPECT_EQ(later.event.message, "error 12");
}

TEST_F(CorrelatorTest, SpamFilterBurstThenOneEveryFiveMinutes) {
  EventCorrelator c(clock_);
  // Three different messages at most per reason stay far below ten, so combining does not
  // interfere.
  auto warn = [&](int i) {
    // Alternating messages and reasons: the filter is per source, object and type.
    return NewEvent("Warning", i % 2 ? "VolumeModificationFailed" : "Refused", "m" + std::to_string(i % 3));
  };
  // A new bucket starts full with 25 tokens; the 26th event finds it empty, as no time has passed.
  for (int i = 0; i < 25; ++i) EXPECT_FALSE(Correlate(c, warn(i)).skip) << i;
  EXPECT_TRUE(Correlate(c, warn(25)).skip);
  // Other types and objects have buckets of their own.
  EXPECT_FALSE(Correlate(c, NewEvent("Normal", "VolumeModificationStarted", "x")).skip);
  EXPECT_FALSE(Correlate(c, NewEvent("Warning", "VolumeModificationFailed", "x", "other")).skip);

  clock_.Step(seconds(299));
  // 299 of 300 seconds give slightly less than one token. The refusal keeps that fraction, so one
  // more second completes the token, which the next event spends.
  EXPECT_TRUE(Correlate(c, warn(26)).skip);
  clock_.Step(seconds(1));
  EXPECT_FALSE(Correlate(c, warn(27)).skip);
  EXPECT_TRUE(Correlate(c, warn(28)).skip);
  // A long silence refills the bucket up to the burst, no further.
  clock_.Step(seconds(300 * 100));
  // 100 periods would add 100 tokens, but the cap leaves 25.
  for (int i = 0; i < 25; ++i) EXPECT_FALSE(Correlate(c, warn(i)).skip) << i;
  EXPECT_TRUE(Correlate(c, warn(0)).skip);
}

TEST_F(CorrelatorTest, RecordsForgetTheLeastRecentlyUsedKeys) {
  CorrelatorOptions small;
  small.maxCacheEntries = 2;
  EventCorrelator c(clock_, small);
  // No UpdateState is needed here: observe remembers each event itself.
  Correlate(c, NewEvent("Normal", "R", "m", "a"));
  Correlate(c, NewEvent("Normal", "R", "m", "b"));
  // The lookup moves a ahead of b, so adding c to the full cache of two evicts b.
  EXPECT_FALSE(Correlate(c, NewEvent("Normal", "R", "m", "a")).patch.empty());  // a is fresh again
  Correlate(c, NewEvent("Normal", "R", "m", "c"));                              // b goes
  // With its entry gone, b counts as new and gets no patch.
  EXPECT_TRUE(Correlate(c, NewEvent("Normal", "R", "m", "b")).patch.empty());
}

}  // namespace
}  // namespace corvane::events
