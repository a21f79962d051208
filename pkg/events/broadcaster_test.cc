/*
 * Drives a broadcaster through its public interface against a fake cluster client and a fake
 * clock. Events enter through a recorder, and the results are read from the requests the fake
 * server saw, the text on standard error, or the pauses asked of the clock. Delivery to the server
 * runs on another thread, so tests wait for a request count before they check anything. The
 * Shutdown tests build a second broadcaster on the fixture's clock and server, so that they choose
 * when it stops.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/events/broadcaster.h"
#include "tests/fakes/event_claim.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_cluster_client.h"
#include "tests/fakes/wait.h"

namespace corvane::events {
namespace {

using fakes::claim;

using Json = nlohmann::json;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::HasSubstr;


// Sends standard error to a file for the life of the object.
class stderrCapture {
 public:
  stderrCapture() {
    // Text buffered before the capture must go to the old destination, not into the file.
    std::fflush(stderr);
    path_ = testing::TempDir() + "stderr-XXXXXX";
    // mkstemp replaces the X's inside path_ itself, so path_ afterwards holds the real name that
    // Text and the destructor use.
    int fd = mkstemp(path_.data());
    // The copy has to be taken before dup2, which closes the old descriptor 2.
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~stderrCapture() {
    // The flush comes first, while descriptor 2 still points at the file; after the restore,
    // leftover captured text would land on the real standard error.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    unlink(path_.c_str());
  }
  std::string Text() const {
    std::fflush(stderr);
    // Opens the file anew on each call, so reading starts at the beginning and leaves the offset
    // of the writing descriptor alone.
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Waits (real time) until the text holds `needle`.
  std::string WaitFor(const std::string& needle) const {
    // Nothing here reports a needle that never came; callers must check the returned text.
    fakes::Eventually([&] { return Text().find(needle) != std::string::npos; });
    return Text();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class BroadcasterTest : public testing::Test {
 protected:
  BroadcasterTest() : server_(std::make_shared<fakes::FakeClusterClient>()) {
    broadcaster_ = NewBroadcaster(BroadcasterOptions{&clock_});
  }
  ~BroadcasterTest() override { broadcaster_->Shutdown(); }

  // Ends each pause the sink takes between write attempts by stepping the
  // clock through it, until `done` holds; returns the pauses in order.
  std::vector<nanoseconds> StepThroughPauses(const std::function<bool()>& done) {
    std::vector<nanoseconds> pauses;
    fakes::Eventually([&] {
      // Asked before the clock is touched, so that no pause is stepped or recorded once the
      // condition holds. When nobody is waiting on the clock yet, the poll just comes round again.
      if (done()) return true;
      if (std::optional<nanoseconds> d = clock_.NextWake()) {
        pauses.push_back(*d);
        clock_.Step(*d);
      }
      return done();
    });
    return pauses;
  }
  // Every write of an event fails with `err` (none when it is ok).
  void FailWrites(base::Error err) {
    // Both verbs are set because a repeated event is written as a patch, a new one as a create.
    // The count is -1 for a lasting failure and 0 when `err` is ok, which lifts an earlier one.
    for (const char* verb : {"create", "patch"}) server_->FailNext(verb, err, err ? -1 : 0);
  }
  Json Stored(const std::string& name) {
    return Json::parse(server_->Object(kube::kEvents, "ns", name));
  }

  // Declared ahead of broadcaster_, which holds a pointer to it: members are destroyed in reverse
  // order, so the clock outlives its user.
  fakes::FakeClock clock_;
  std::shared_ptr<fakes::FakeClusterClient> server_;
  std::unique_ptr<EventBroadcaster> broadcaster_;
};

TEST_F(BroadcasterTest, WritesEventsAndDeduplicatesByPatch) {
  broadcaster_->StartRecordingToSink(server_);
  auto recorder = broadcaster_->NewRecorder("corvane-disk-driver");
  const claim pvc("ns", "data");

  recorder->Event(pvc, kNormal, "VolumeModificationStarted", "External modifier is modifying volume pv-1");
  auto calls = server_->WaitForRequests(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].verb, "create");
  EXPECT_EQ(calls[0].ns, "ns");
  const Json created = Json::parse(calls[0].body);
  // An event is named after its object plus the wall time in hexadecimal nanoseconds. The fake
  // clock stands still until stepped, so the test can compute the same number afterwards.
  const int64_t nanos =
      std::chrono::duration_cast<nanoseconds>(clock_.WallNow().time_since_epoch()).count();
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(nanos));
  EXPECT_EQ(created["metadata"]["name"], "data." + std::string(hex));
  EXPECT_EQ(created["metadata"]["namespace"], "ns");
  EXPECT_EQ(created["involvedObject"], Json::parse(R"({"kind":"PersistentVolumeClaim","namespace":"ns",
      "name":"data","uid":"uid-data","apiVersion":"v1","resourceVersion":"5"})"));
  EXPECT_EQ(created["source"], Json::parse(R"({"component":"corvane-disk-driver"})"));
  EXPECT_EQ(created["reportingComponent"], "corvane-disk-driver");
  EXPECT_EQ(created["reportingInstance"], "");
  EXPECT_EQ(created["count"], 1);
  EXPECT_EQ(created["type"], "Normal");
  EXPECT_EQ(created["firstTimestamp"], "2026-01-02T03:04:05Z");
  EXPECT_TRUE(created["eventTime"].is_null());

  // The same event again: the stored one's count goes up by a patch.
  clock_.Step(seconds(3));
  recorder->Event(pvc, kNormal, "VolumeModificationStarted", "External modifier is modifying volume pv-1");
  calls = server_->WaitForRequests(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].verb, "patch");
  EXPECT_EQ(calls[1].name, created["metadata"]["name"]);
  EXPECT_EQ(calls[1].patchType, kube::kStrategicMergePatch);
  const Json stored = Stored(calls[1].name);
  EXPECT_EQ(stored["count"], 2);
  EXPECT_EQ(stored["lastTimestamp"], "2026-01-02T03:04:08Z");
  EXPECT_EQ(stored["firstTimestamp"], "2026-01-02T03:04:05Z");

  // Once the stored event is gone, the patch falls back to a create.
  server_->Delete(kube::kEvents, "ns", calls[1].name);
  recorder->Event(pvc, kNormal, "VolumeModificationStarted", "External modifier is modifying volume pv-1");
  // The third recording costs two requests, the patch that finds nothing and then the create,
  // which makes 1 + 1 + 2 = 4.
  calls = server_->WaitForRequests(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].verb, "patch");
  EXPECT_EQ(calls[3].verb, "create");
  // The count goes on from 2 to 3 although the stored object is gone, so it cannot come from the
  // server.
  EXPECT_EQ(Json::parse(calls[3].body)["count"], 3);
  // The Kubernetes API refuses to create an object that already carries a resourceVersion.
  EXPECT_FALSE(Json::parse(calls[3].body)["metadata"].contains("resourceVersion"));
  EXPECT_EQ(clock_.Waits(), 0);  // no pause between attempts
}

TEST_F(BroadcasterTest, NamespaceDefaultAndUnsupportedType) {
  stderrCapture capture;
  broadcaster_->StartRecordingToSink(server_);
  auto recorder = broadcaster_->NewRecorder("corvane-disk-driver");
  recorder->Event(claim("ns", "data"), "Fatal", "Reason", "dropped");
  recorder->Event(claim("", "Bad_Name"), kWarning, "Reason", "kept");
  // One request is enough to judge both events: had the "Fatal" one been sent, it would have been
  // recorded first and its message would show up below.
  auto calls = server_->WaitForRequests(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ns, "default");
  const Json body = Json::parse(calls[0].body);
  EXPECT_EQ(body["message"], "kept");
  // "Bad_Name" has an upper-case letter and an underscore, which Kubernetes object names do not
  // allow, so the event's name is not built from it. A UUID is 32 hex digits and 4 hyphens, 36
  // characters.
  EXPECT_EQ(body["metadata"]["name"].get<std::string>().size(), 36u);  // a UUID
  EXPECT_THAT(capture.Text(), HasSubstr("Unsupported event type: 'Fatal'"));
}

TEST_F(BroadcasterTest, LogsEveryEvent) {
  stderrCapture capture;
  broadcaster_->StartLogging();
  auto recorder = broadcaster_->NewRecorder("corvane-disk-driver");
  // The percent sign and the quotes must reach the log unchanged, neither read as a format nor
  // escaped.
  recorder->Event(claim("ns", "data"), kWarning, "VolumeModificationFailed", "rpc error: 100% \"bad\"");
  const std::string want =
      R"(] Event(v1.ObjectReference{Kind:"PersistentVolumeClaim", Namespace:"ns", Name:"data", )"
      R"(UID:"uid-data", APIVersion:"v1", ResourceVersion:"5", FieldPath:""}): type: 'Warning' )"
      R"(reason: 'VolumeModificationFailed' rpc error: 100% "bad")"
      "\n";
  // Written on the recording thread, before Event returns.
  EXPECT_THAT(capture.Text(), HasSubstr(want));
}

TEST_F(BroadcasterTest, RetriesTransportFailuresTwelveTimes) {
  stderrCapture capture;
  // An error without an HTTP status stands for a server that was never reached; this is the kind
  // that is retried.
  FailWrites(base::Error::New("dial tcp 10.0.0.1:443: connection refused"));
  broadcaster_->StartRecordingToSink(server_);
  broadcaster_->NewRecorder("c")->Event(claim("ns", "data"), kNormal, "R", "m");
  const std::string last = "Unable to write event (retry limit exceeded!)";
  const auto sleeps =
      StepThroughPauses([&] { return capture.Text().find(last) != std::string::npos; });
  const std::string text = capture.WaitFor(last);
  EXPECT_EQ(server_->Requests().size(), 12u);
  EXPECT_EQ(Count(text, "\"Unable to write event (may retry after sleeping)\""), 12);
  EXPECT_EQ(Count(text, "\"Unable to write event (retry limit exceeded!)\" event="), 1);
  // Twelve attempts have eleven pauses between them. The first may be any length below ten
  // seconds, the others are exactly ten.
  ASSERT_EQ(sleeps.size(), 11u);
  EXPECT_GE(sleeps[0], nanoseconds(0));
  EXPECT_LT(sleeps[0], seconds(10));
  for (size_t i = 1; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], seconds(10)) << i;
}

TEST_F(BroadcasterTest, RefusalsAreNotRetried) {
  struct {
    const char* name;
    base::Error err;
    // Whether the refusal is logged as an error; an event that already exists or a namespace being
    // terminated is passed over quietly.
    bool errorLine;
  } cases[] = {
      {"invalid", base::Error::Coded(base::kHttpDomain, 422, "Event is invalid", "Invalid"), true},
      {"server error", base::Error::Coded(base::kHttpDomain, 500, "etcd down", "InternalError"), true},
      {"already exists", base::Error::Coded(base::kHttpDomain, 409, "exists", "AlreadyExists"), false},
      {"namespace terminating",
       base::Error::Coded(base::kHttpDomain, 403,
                          "events is forbidden: unable to create new content in namespace ns "
                          "because it is being terminated",
                          "Forbidden"),
       false},
  };
  broadcaster_->StartRecordingToSink(server_);
  auto recorder = broadcaster_->NewRecorder("c");
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stderrCapture capture;
    FailWrites(c.err);
    // The running count gives each case an object of its own (obj-0, obj-2, obj-4, obj-6), so no
    // event is taken for a repeat of an earlier one.
    recorder->Event(claim("ns", std::string("obj-") + std::to_string(calls)), kNormal, "R", c.name);
    ++calls;
    // The refused write must have arrived before the failure is lifted, or it could find the
    // server accepting again.
    ASSERT_EQ(server_->WaitForRequests(calls).size(), calls);
    // A further event after it shows the first one was not retried.
    FailWrites(base::Error());
    recorder->Event(claim("ns", "after"), kNormal, "R", c.name);
    ++calls;
    const auto all = server_->WaitForRequests(calls);
    // Two requests per case, and the last one is for "after"; a retry would raise the total or
    // take that last place.
    ASSERT_EQ(all.size(), calls);
    EXPECT_EQ(Json::parse(all.back().body)["involvedObject"]["name"], "after");
    EXPECT_EQ(Count(capture.Text(), "\"Server rejected event (will not retry!)\""), c.errorLine ? 1 : 0);
  }
  EXPECT_EQ(clock_.Waits(), 0);  // no pause between attempts
}

TEST_F(BroadcasterTest, DropsBeyondAThousandQueuedEvents) {
  stderrCapture capture;
  server_->Hold(true);
  broadcaster_->StartRecordingToSink(server_);
  auto recorder = broadcaster_->NewRecorder("c");
  const claim pvc("ns", "data");
  recorder->Event(pvc, kNormal, "R", "in the sink's hands");
  // Once this request is seen, the first event has left the queue and is held at the server, so
  // the next 1000 fill the queue exactly. Without the wait it could still take up a place, and one
  // of the 1000 would be dropped.
  ASSERT_EQ(server_->WaitForRequests(1).size(), 1u);
  for (int i = 0; i < 1000; ++i) recorder->Event(pvc, kNormal, "R", "queued");
  EXPECT_EQ(Count(capture.Text(), "too many queued events"), 0);
  recorder->Event(pvc, kNormal, "R", "one too many");
  recorder->Event(pvc, kNormal, "R", "two too many");
  EXPECT_EQ(Count(capture.Text(), "\"Unable to record event: too many queued events, dropped event\""), 2);
  // The fixture's destructor calls Shutdown, which would wait on a clock that nobody steps if the
  // write were still held.
  server_->Hold(false);
}

TEST_F(BroadcasterTest, ShutdownCutsARetryPauseShort) {
  auto b = NewBroadcaster(BroadcasterOptions{&clock_});
  FailWrites(base::Error::New("connection refused"));
  b->StartRecordingToSink(server_);
  b->NewRecorder("c")->Event(claim("ns", "data"), kNormal, "R", "m");
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // sleeping before the second attempt
  // The clock is never stepped here, so Shutdown returns only if it ends the pause itself; the
  // single request below shows that no second attempt follows.
  b->Shutdown();
  EXPECT_EQ(server_->Requests().size(), 1u);
  // Recording after Shutdown must be harmless, even through a recorder made afterwards.
  b->NewRecorder("c")->Event(claim("ns", "data"), kNormal, "R", "ignored");
}

TEST_F(BroadcasterTest, ShutdownDeliversWhatIsQueuedFirst) {
  auto b = NewBroadcaster(BroadcasterOptions{&clock_});
  b->StartRecordingToSink(server_);
  server_->Hold(true);
  auto recorder = b->NewRecorder("c");
  for (int i = 0; i < 5; ++i) {
    // Different object names keep the five events from being merged, so each needs its own
    // request.
    recorder->Event(claim("ns", "data" + std::to_string(i)), kNormal, "R", "m");
  }
  std::thread release([&] {
    // Real time, to let Shutdown begin waiting while the first write is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server_->Hold(false);
  });
  b->Shutdown();
  release.join();
  EXPECT_EQ(server_->Requests().size(), 5u);
}

// A write that never ends holds Shutdown for five seconds of the clock at
// most; then what is still queued is dropped.
TEST_F(BroadcasterTest, ShutdownGivesUpDeliveryAfterFiveSeconds) {
  auto b = NewBroadcaster(BroadcasterOptions{&clock_});
  b->StartRecordingToSink(server_);
  server_->Hold(true);
  auto recorder = b->NewRecorder("c");
  recorder->Event(claim("ns", "held"), kNormal, "R", "m");
  recorder->Event(claim("ns", "dropped"), kNormal, "R", "m");
  ASSERT_EQ(server_->WaitForRequests(1).size(), 1u);
  std::atomic<bool> returned{false};
  std::thread shutdown([&] {
    b->Shutdown();
    returned = true;
  });
  // The one waiter is Shutdown timing its delivery; the sink is inside the held write, not in a
  // retry pause.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Step(std::chrono::milliseconds(4999));
  EXPECT_FALSE(returned);
  // 4999 of the 5000 ms have passed. That 1 ms remains proves Shutdown is still waiting, which
  // `returned` alone could not, as its thread might merely be slow to set it.
  EXPECT_EQ(clock_.NextWake(), std::chrono::milliseconds(1));
  clock_.Step(std::chrono::milliseconds(1));
  // Shutdown cancels the held write itself, so the hold stays on until it has
  // returned: released earlier, the write would end first and the sink could
  // take the queued event before Shutdown drops it.
  shutdown.join();
  server_->Hold(false);
  // Just the held write reached the server; the second event was dropped from the queue.
  EXPECT_EQ(server_->Requests().size(), 1u);
}

}  // namespace
}  // namespace corvane::events
