#include "pkg/kubecache/factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/util/keys.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_cluster_client.h"
#include "tests/fakes/objects.h"
#include "tests/fakes/protobuf_writer.h"
#include "tests/fakes/wait.h"

namespace corvane::kube {
namespace {

using namespace std::chrono_literals;

std::string Pvc(const std::string& ns, const std::string& name, const std::string& value = "1") {
  return fakes::PvcJson(ns, name, "pv-" + name, {{"a/b", value}}).dump();
}

// recorder writes every notification as one line: "add ns/a 1",
// "update ns/a 1>2", "resync ns/a", "delete ns/a", "marker ns/a known".
class recorder {
 public:
  EventHandlers Handlers(std::chrono::milliseconds delay = 0ms) {
    EventHandlers h;
    h.onAdd = [this, delay](const ObjectPtr& o) {
      std::this_thread::sleep_for(delay);
      Push("add " + util::KeyOf(*o->Meta()) + " " + Value(o));
    };
    h.onUpdate = [this](const ObjectPtr& o, const ObjectPtr& n) {
      if (o == n) {
        Push("resync " + util::KeyOf(*n->Meta()));
      } else {
        Push("update " + util::KeyOf(*n->Meta()) + " " + Value(o) + ">" + Value(n));
      }
    };
    h.onDelete = [this](const ObjectPtr& o) {
      if (auto* m = dynamic_cast<const DeletedFinalStateUnknown*>(o.get())) {
        Push("marker " + m->key + (m->obj ? " known" : ""));
      } else {
        Push("delete " + util::KeyOf(*o->Meta()));
      }
    };
    return h;
  }

  // Waits until `n` lines arrived (or 10 s passed) and returns them all.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  static std::string Value(const ObjectPtr& o) {
    auto it = o->Meta()->annotations.find("a/b");
    return std::string(it == o->Meta()->annotations.end() ? "" : it->second);
  }
  void Push(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

using fakes::Eventually;

// Moves `clock` on in small steps until `cond` holds: a sleeper may start
// its wait a little after the test expects it to.
bool AdvanceUntil(fakes::FakeClock& clock, const std::function<bool()>& cond) {
  return Eventually(
      [&] {
        if (cond()) return true;
        clock.Step(100ms);
        return cond();
      },
      10s, 2ms);
}

class InformerTest : public ::testing::Test {
 protected:
  InformerFactoryOptions Options() {
    InformerFactoryOptions o;
    o.clock = &clock_;
    o.pageSize = 2;
    o.watchTimeout = 0s;
    return o;
  }
  void Start(InformerFactoryOptions o, std::chrono::nanoseconds resync = 0s) {
    factory_ = NewInformerFactory(fake_, o);
    informer_ = &factory_->PersistentVolumeClaims();
    informer_->AddEventHandler(rec_.Handlers(), resync);
    factory_->Start();
  }
  void TearDown() override {
    if (factory_) factory_->Shutdown();
  }

  fakes::FakeClock clock_;
  std::shared_ptr<fakes::FakeClusterClient> fake_ = std::make_shared<fakes::FakeClusterClient>();
  InformerFactoryPtr factory_;
  Informer* informer_ = nullptr;
  recorder rec_;
};

TEST_F(InformerTest, ListsInPagesThenFollowsChangesInOrder) {
  for (const char* n : {"a", "b", "c", "d", "e"})
    fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", n));
  Start(Options());
  auto lines = rec_.Wait(5);
  ASSERT_EQ(lines.size(), 5u);
  ASSERT_TRUE(Eventually([&] { return informer_->HasSynced(); }));
  EXPECT_EQ(informer_->GetStore().List().size(), 5u);
  // Three pages of at most two objects.
  int lists = 0;
  for (const auto& r : fake_->Requests()) lists += r.verb == "list";
  EXPECT_EQ(lists, 3);

  rec_.Clear();
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "a", "2"));
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "f"));
  fake_->Delete(kPersistentVolumeClaims, "ns", "b");
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "a", "3"));
  EXPECT_EQ(rec_.Wait(4), (std::vector<std::string>{"update ns/a 1>2", "add ns/f 1", "delete ns/b",
                                                    "update ns/a 2>3"}));
  ObjectPtr got;
  bool exists = false;
  ASSERT_FALSE(informer_->GetStore().GetByKey("ns/a", &got, &exists));
  ASSERT_TRUE(exists);
  EXPECT_EQ(got->Meta()->annotations.at("a/b"), "3");
  ASSERT_FALSE(informer_->GetStore().GetByKey("ns/b", &got, &exists));
  EXPECT_FALSE(exists);
}

TEST_F(InformerTest, ResumesAfterAnEndedWatchWithoutLosingEvents) {
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "a"));
  auto o = Options();
  o.clock = nullptr;  // a watch ended before it delivered anything is retried after a pause
  o.initialBackoff = 1ms;
  Start(o);
  rec_.Wait(1);
  ASSERT_TRUE(Eventually([&] { return informer_->HasSynced(); }));
  fake_->EndWatches();
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "a", "2"));  // while no watch may be open
  fake_->EndWatches();
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "b"));
  EXPECT_EQ(rec_.Wait(3),
            (std::vector<std::string>{"add ns/a 1", "update ns/a 1>2", "add ns/b 1"}));
  // Resumed from the last version seen: one listing only.
  int lists = 0;
  for (const auto& r : fake_->Requests()) lists += r.verb == "list";
  EXPECT_EQ(lists, 1);
}

TEST_F(InformerTest, RelistAfterGoneMarksVanishedObjects) {
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "a"));
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "b"));
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "c"));
  Start(Options());
  rec_.Wait(3);
  ASSERT_TRUE(Eventually([&] { return informer_->HasSynced(); }));
  rec_.Clear();
  // Changes the cache cannot see as watch events: its watch is broken while
  // they happen, and the history is compacted, so the next watch gets 410.
  fake_->FailNext("watch", base::Error::New("connection refused"), -1);
  // The first watch may not have begun when the cache reports synced, and a
  // failed watch waits out its back-off on the test clock: keep ending
  // watches and moving the clock until a second watch was tried.
  ASSERT_TRUE(AdvanceUntil(clock_, [&] {
    fake_->EndWatches();
    int watches = 0;
    for (const auto& r : fake_->Requests()) watches += r.verb == "watch";
    return watches >= 2;
  }));
  fake_->Delete(kPersistentVolumeClaims, "ns", "b");
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "c", "2"));
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "d"));
  fake_->Compact();
  fake_->FailNext("watch", base::Error(), 0);
  EXPECT_EQ(informer_->GetStore().List().size(), 3u);  // still the last known objects
  ASSERT_TRUE(AdvanceUntil(clock_, [&] { return rec_.Wait(0).size() >= 3; }));
  auto lines = rec_.Wait(3);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"add ns/d 1", "marker ns/b known", "update ns/c 1>2"}));
  EXPECT_EQ(informer_->GetStore().List().size(), 3u);
  // Refused once, the streamed listing is not asked for again, not even to
  // list again after 410 Gone.
  EXPECT_EQ(fake_->Requests("watchlist").size(), 1u);
}

TEST_F(InformerTest, FailedListsKeepTheCacheAndBackOff) {
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "a"));
  auto err = base::Error::Coded(base::kHttpDomain, 500, "etcd is sad", "InternalError");
  fake_->FailNext("list", err, 2);
  Start(Options());
  // Two failures: the cache waits on the clock before each new listing.
  auto lists = [&] {
    int n = 0;
    for (const auto& r : fake_->Requests()) n += r.verb == "list";
    return n;
  };
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // backing off
  EXPECT_EQ(lists(), 1);
  EXPECT_FALSE(informer_->HasSynced());
  ASSERT_TRUE(AdvanceUntil(clock_, [&] { return informer_->HasSynced(); }));
  EXPECT_EQ(lists(), 3);
  EXPECT_EQ(rec_.Wait(1), std::vector<std::string>{"add ns/a 1"});

  // A broken watch later leaves the cache serving its objects.
  fake_->FailNext("watch", err, -1);
  const size_t watches = fake_->Requests("watch").size();
  fake_->EndWatches();
  ASSERT_TRUE(Eventually([&] { return fake_->Requests("watch").size() > watches; }));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // backing off after the failed watch
  EXPECT_EQ(informer_->GetStore().List().size(), 1u);
  EXPECT_TRUE(informer_->HasSynced());
}

// Faults that escape a client or a handler cost one attempt or one
// notification, never the cache's threads.
TEST_F(InformerTest, FaultsInTheClientOrAHandlerAreContained) {
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "a"));
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "b"));
  auto o = Options();
  o.clock = nullptr;
  o.initialBackoff = 1ms;
  fake_->ThrowNext("list", "a fault in the transport");
  factory_ = NewInformerFactory(fake_, o);
  informer_ = &factory_->PersistentVolumeClaims();
  EventHandlers h = rec_.Handlers();
  h.onAdd = [add = h.onAdd](const ObjectPtr& obj) {
    if (obj->Meta()->name == "a") throw std::runtime_error("a handler's fault");
    add(obj);
  };
  informer_->AddEventHandler(h, 0s);
  factory_->Start();
  ASSERT_TRUE(Eventually([&] { return informer_->HasSynced(); }));
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "c"));
  EXPECT_EQ(rec_.Wait(2), (std::vector<std::string>{"add ns/b 1", "add ns/c 1"}));
}

TEST_F(InformerTest, ResyncRedeliversEveryObjectPerHandlerPeriod) {
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "a"));
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "b"));
  Start(Options(), 10min);
  recorder noResync;
  informer_->AddEventHandler(noResync.Handlers(), 0s);
  rec_.Wait(2);
  ASSERT_TRUE(Eventually([&] { return informer_->HasSynced(); }));
  rec_.Clear();
  clock_.Step(9min);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(rec_.Wait(0).empty());
  clock_.Step(1min);
  auto lines = rec_.Wait(2);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"resync ns/a", "resync ns/b"}));
  // The late handler heard of both objects as adds, and of no resync.
  EXPECT_EQ(noResync.Wait(2).size(), 2u);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(noResync.Wait(2).size(), 2u);
}

// Each handler keeps its own resync period, also one added after the start
// to a cache whose first handler wants no resyncs.
TEST_F(InformerTest, ResyncStartsForAHandlerAddedAfterStart) {
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "a"));
  Start(Options(), 0s);
  rec_.Wait(1);
  ASSERT_TRUE(Eventually([&] { return informer_->HasSynced(); }));
  recorder late;
  informer_->AddEventHandler(late.Handlers(), 10min);
  ASSERT_EQ(late.Wait(1).size(), 1u);
  late.Clear();
  clock_.Step(10min);
  EXPECT_EQ(late.Wait(1), (std::vector<std::string>{"resync ns/a"}));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rec_.Wait(1).size(), 1u);  // the first handler heard no resync
}

TEST_F(InformerTest, SlowHandlerLosesNothingAndStoreTakesLocalUpdates) {
  factory_ = NewInformerFactory(fake_, Options());
  informer_ = &factory_->PersistentVolumeClaims();
  informer_->AddEventHandler(rec_.Handlers(/*delay=*/2ms), 0s);
  factory_->Start();
  ASSERT_TRUE(Eventually([&] { return informer_->HasSynced(); }));
  const int kCount = 200;
  for (int i = 0; i < kCount; ++i)
    fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "p" + std::to_string(i)));
  auto lines = rec_.Wait(kCount);
  ASSERT_EQ(lines.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(lines[size_t(i)], "add ns/p" + std::to_string(i) + " 1");

  std::shared_ptr<PersistentVolumeClaim> pvc;
  ASSERT_FALSE(PersistentVolumeClaim::FromJson(Pvc("ns", "p1", "local"), &pvc));
  ASSERT_FALSE(informer_->GetStore().Update(pvc));
  ObjectPtr got;
  bool exists = false;
  informer_->GetStore().GetByKey("ns/p1", &got, &exists);
  EXPECT_EQ(got, pvc);
}

TEST_F(InformerTest, NamespaceScopeAndShutdownEndsTheWatch) {
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "a"));
  fake_->Upsert(kPersistentVolumeClaims, Pvc("other", "b"));
  auto o = Options();
  o.namespace_ = "ns";
  Start(o);
  EXPECT_EQ(rec_.Wait(1), std::vector<std::string>{"add ns/a 1"});
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : fake_->Requests())
      if (r.verb == "watch") return true;
    return false;
  }));
  for (const auto& r : fake_->Requests()) EXPECT_EQ(r.ns, "ns") << r.verb;
  auto start = std::chrono::steady_clock::now();
  factory_->Shutdown();  // returns only once the blocked watch has ended
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  factory_.reset();
}

TEST_F(InformerTest, BadListingsNeverEmptyTheCache) {
  std::string a = Pvc("ns", "a"), b = Pvc("ns", "b");
  fake_->AnswerListsWith({
      R"({"metadata":{"resourceVersion":"5"},"items":[)" + a + "," + b + "]}",
      R"({"metadata":{},"items":[]})",                                  // no resourceVersion
      R"({"metadata":{"resourceVersion":"6"},"items":[{"spec":{}}]})",  // an item without metadata
      R"({"metadata":{"resourceVersion":"6"},"items":[)",               // truncated
      R"({"metadata":{"resourceVersion":"6"}})",                        // no items
      R"({"metadata":{"resourceVersion":"7"},"items":[)" + a + "]}",
  });
  auto o = Options();
  o.pageSize = 0;
  factory_ = NewInformerFactory(fake_, o);
  informer_ = &factory_->PersistentVolumeClaims();
  informer_->AddEventHandler(rec_.Handlers(), 0s);
  factory_->Start();
  ASSERT_EQ(rec_.Wait(2).size(), 2u);
  auto listings = [&] { return fake_->Requests("list").size(); };
  for (size_t lists = 2; lists <= 5; ++lists) {
    SCOPED_TRACE(lists);
    ASSERT_TRUE(Eventually([&] { return listings() >= lists; }));
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // the listing was taken in
    EXPECT_EQ(informer_->GetStore().List().size(), 2u);
    EXPECT_TRUE(informer_->HasSynced());
    ASSERT_TRUE(AdvanceUntil(clock_, [&] { return listings() > lists; }));
  }
  auto lines = rec_.Wait(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "marker ns/b known");
  EXPECT_EQ(informer_->GetStore().List().size(), 1u);
}

}  // namespace
}  // namespace corvane::kube

namespace corvane::kube {
namespace {

TEST_F(InformerTest, OlderWatchEventDoesNotUndoALocallyStoredNewerState) {
  Start(Options());
  ASSERT_TRUE(Eventually([&] { return informer_->HasSynced(); }));
  // A write's answer, newer than anything the watch has delivered yet.
  std::string local = Pvc("ns", "p1", "applied");
  local.replace(local.find(R"("namespace")"), 0, R"("resourceVersion":"999999",)");
  std::shared_ptr<PersistentVolumeClaim> pvc;
  ASSERT_FALSE(PersistentVolumeClaim::FromJson(local, &pvc));
  ASSERT_FALSE(informer_->GetStore().Update(pvc));

  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "p1", "stale"));
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "p2"));
  auto lines = rec_.Wait(1);
  ASSERT_EQ(lines, std::vector<std::string>{"add ns/p2 1"});
  ObjectPtr got;
  bool exists = false;
  informer_->GetStore().GetByKey("ns/p1", &got, &exists);
  EXPECT_EQ(got, pvc);
}

}  // namespace
}  // namespace corvane::kube

namespace corvane::kube {
namespace {

TEST(StoreUpdateTest, AWriteAnswerNeverTakesTheCacheBack) {
  auto withVersion = [](const std::string& rv, const std::string& tag) {
    std::string text = Pvc("ns", "p", tag);
    text.replace(text.find(R"("namespace")"), 0, R"("resourceVersion":")" + rv + R"(",)");
    std::shared_ptr<PersistentVolumeClaim> pvc;
    EXPECT_FALSE(PersistentVolumeClaim::FromJson(text, &pvc));
    return pvc;
  };
  struct Case {
    std::string stored, incoming;
    bool replaced;
  } cases[] = {
      {"10", "9", false},   // the watch already delivered a later change
      {"10", "11", true},   // newer answer
      {"10", "10", true},   // same version: the answer is as good
      {"10", "x7", true},   // opaque version: nothing is assumed
      {"abc", "9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " <- " + c.incoming);
    auto fake = std::make_shared<fakes::FakeClusterClient>();
    auto factory = NewInformerFactory(fake, InformerFactoryOptions{});
    Store& store = factory->PersistentVolumeClaims().GetStore();
    auto first = withVersion(c.stored, "first");
    auto second = withVersion(c.incoming, "second");
    ASSERT_FALSE(store.Update(first));
    ASSERT_FALSE(store.Update(second));
    ObjectPtr got;
    bool exists = false;
    ASSERT_FALSE(store.GetByKey("ns/p", &got, &exists));
    EXPECT_EQ(got, c.replaced ? ObjectPtr(second) : ObjectPtr(first));
  }
}

}  // namespace
}  // namespace corvane::kube

namespace corvane::kube {
namespace {

kube::WatchEvent Added(const std::string& name) { return {"ADDED", Pvc("ns", name)}; }

// A bookmark as kube-apiserver sends it; `endValue` empty: without the
// annotation that ends the initial events.
kube::WatchEvent Bookmark(const std::string& rv, const std::string& endValue) {
  nlohmann::json meta = nlohmann::json::object();
  if (!rv.empty()) meta["resourceVersion"] = rv;
  if (!endValue.empty()) meta["annotations"] = {{"k8s.io/initial-events-end", endValue}};
  return {"BOOKMARK", nlohmann::json{{"kind", "PersistentVolumeClaim"},
                                     {"apiVersion", "v1"},
                                     {"metadata", meta},
                                     {"spec", nlohmann::json::object()}}
                          .dump()};
}

// One streamed watch fills the cache and ends at its end bookmark; a watch
// from the bookmark's version brings the changes; an ended watch resumes
// from its version without listing, and after 410 Gone the cache fills
// again by a streamed watch.
TEST_F(InformerTest, StreamedListingFillsTheCacheThenFollowsChanges) {
  fake_->ServeWatchList(true);
  for (const char* n : {"a", "b", "c"}) fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", n));
  const std::string listedAt = fake_->CurrentResourceVersion();
  Start(Options());
  auto lines = rec_.Wait(3);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"add ns/a 1", "add ns/b 1", "add ns/c 1"}));
  ASSERT_TRUE(Eventually([&] { return informer_->HasSynced(); }));
  rec_.Clear();
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "a", "2"));
  EXPECT_EQ(rec_.Wait(1), std::vector<std::string>{"update ns/a 1>2"});
  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u) << "the listing, then a watch from its end";
  EXPECT_EQ(requests[0].verb, "watchlist");
  EXPECT_EQ(requests[1].verb, "watch");
  EXPECT_EQ(requests[1].options, "rv=" + listedAt);

  fake_->EndWatches();
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "b", "2"));
  EXPECT_EQ(rec_.Wait(2), (std::vector<std::string>{"update ns/a 1>2", "update ns/b 1>2"}));
  ASSERT_EQ(fake_->Requests("watch").size(), 2u);
  EXPECT_EQ(fake_->Requests("watch")[1].options, "rv=" + std::to_string(std::stoll(
                                                              fake_->CurrentResourceVersion()) - 1));

  // A deletion while the watch is broken, then compaction: the resumed
  // watch gets 410 Gone and the cache fills again from a streamed watch.
  rec_.Clear();
  fake_->FailNext("watch", base::Error::New("connection refused"), -1);
  fake_->EndWatches();
  ASSERT_TRUE(AdvanceUntil(clock_, [&] { return fake_->Requests("watch").size() >= 2; }));
  fake_->Delete(kPersistentVolumeClaims, "ns", "c");
  fake_->Compact();
  fake_->FailNext("watch", base::Error(), 0);
  ASSERT_TRUE(AdvanceUntil(clock_, [&] { return rec_.Wait(0).size() >= 1; }));
  EXPECT_EQ(rec_.Wait(1), std::vector<std::string>{"marker ns/c known"});
  EXPECT_EQ(fake_->Requests("watchlist").size(), 2u);
  EXPECT_TRUE(fake_->Requests("list").empty());
  EXPECT_EQ(informer_->GetStore().List().size(), 2u);
}

// Every way a streamed listing can fail short of its end: the cache is
// never filled from such a stream, the attempt is retried, and only a
// refusal or two streams in a row without a valid end bookmark make it list
// in pages.
TEST(StreamedListingTest, BadStreamsNeverFillTheCacheAndOnlyMissingEndsFallBack) {
  const base::Error tooMany =
      base::Error::Coded(base::kHttpDomain, 429, "too many requests", "TooManyRequests");
  const base::Error gone = base::Error::Coded(base::kHttpDomain, 410, "too old", "Expired");
  const base::Error refused = base::Error::Coded(
      base::kHttpDomain, 422,
      "ListOptions.meta.k8s.io \"\" is invalid: resourceVersionMatch: Forbidden: "
      "sendInitialEvents requires setting resourceVersionMatch to NotOlderThan",
      "Invalid");
  const base::Error otherInvalid = base::Error::Coded(
      base::kHttpDomain, 422, "ListOptions.meta.k8s.io \"\" is invalid: limit: bad", "Invalid");
  struct Case {
    const char* name;
    std::vector<kube::WatchEvent> bad;  // the stream of each failed attempt
    base::Error fail;                   // or this answer, twice
    bool fallsBack;
  } cases[] = {
      {"ends before the end bookmark", {Added("x")}, {}, true},
      {"a progress bookmark only", {Added("x"), Bookmark("7", "")}, {}, true},
      {"end bookmark without a resourceVersion", {Added("x"), Bookmark("", "true")}, {}, true},
      {"end bookmark that says false", {Added("x"), Bookmark("7", "false")}, {}, true},
      {"silent before the end bookmark", {Added("x"), {"HANG", ""}}, {}, true},
      {"an ERROR among the initial events",
       {Added("x"), {"ERROR", R"({"kind":"Status","code":500,"message":"etcd is sad"})"}},
       {},
       false},
      {"an object that does not decode", {Added("x"), {"ADDED", R"({"spec":{}})"}}, {}, false},
      {"429", {}, tooMany, false},
      {"410", {}, gone, false},
      {"another 422", {}, otherInvalid, false},
      {"refused", {}, refused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeClock clock;
    auto fake = std::make_shared<fakes::FakeClusterClient>();
    fake->ServeWatchList(true);
    fake->Upsert(kPersistentVolumeClaims, Pvc("ns", "a"));
    fake->Upsert(kPersistentVolumeClaims, Pvc("ns", "b"));
    if (c.fail) {
      fake->FailNext("watchlist", c.fail, 2);
    } else {
      const std::vector<kube::WatchEvent> good = {
          Added("a"), Added("b"), Bookmark(fake->CurrentResourceVersion(), "true")};
      fake->AnswerWatchListsWith({c.bad, c.bad, good});
    }
    InformerFactoryOptions o;
    o.clock = &clock;
    o.watchTimeout = 0s;
    o.initialEventsIdleTimeout = 5s;
    recorder rec;
    auto factory = NewInformerFactory(fake, o);
    Informer& inf = factory->PersistentVolumeClaims();
    inf.AddEventHandler(rec.Handlers(), 0s);
    factory->Start();
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return inf.HasSynced(); }));
    // Nothing of a failed stream ever reached the cache.
    auto lines = rec.Wait(2);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"add ns/a 1", "add ns/b 1"}));
    EXPECT_EQ(inf.GetStore().List().size(), 2u);
    const size_t streamed = c.fail && c.fallsBack ? 1u : c.fallsBack ? 2u : 3u;
    EXPECT_EQ(fake->Requests("watchlist").size(), streamed);
    EXPECT_EQ(fake->Requests("list").empty(), !c.fallsBack);
    factory->Shutdown();
  }
}

// A claim in protobuf, as a watch that asked for it brings it.
kube::WatchEvent AddedInProtobuf(const std::string& name, const std::string& value = "1") {
  using fakes::ProtobufWriter;
  ProtobufWriter meta;
  meta.Bytes(1, name).Bytes(3, "ns").Bytes(5, "uid-" + name).Bytes(6, "1");
  meta.Entry(12, "a/b", value).Entry(12, "pv.kubernetes.io/bind-completed", "yes");
  std::string claim = ProtobufWriter()
                          .Message(1, meta)
                          .Message(2, ProtobufWriter().Bytes(3, "pv-" + name))
                          .Message(3, ProtobufWriter().Bytes(1, "Bound"))
                          .str();
  return {"ADDED", claim, true};
}
kube::WatchEvent EndBookmarkInProtobuf(const std::string& rv) {
  using fakes::ProtobufWriter;
  ProtobufWriter meta;
  meta.Bytes(6, rv).Entry(12, "k8s.io/initial-events-end", "true");
  return {"BOOKMARK", ProtobufWriter().Message(1, meta).str(), true};
}

// Caches of the read form ask for protobuf and fill from it; a stream with
// an object that does not read never fills them; a watch answered in JSON
// is read all the same.
TEST(StreamedListingTest, ReadFormCachesFillFromProtobuf) {
  fakes::FakeClock clock;
  auto fake = std::make_shared<fakes::FakeClusterClient>();
  fake->ServeWatchList(true);
  fake->Upsert(kPersistentVolumeClaims, Pvc("ns", "a"));
  const std::string rv = fake->CurrentResourceVersion();
  kube::WatchEvent broken = AddedInProtobuf("b");
  broken.object.pop_back();
  fake->AnswerWatchListsWith(
      {{AddedInProtobuf("x"), broken},
       {AddedInProtobuf("a"), AddedInProtobuf("b"), EndBookmarkInProtobuf(rv)}});
  InformerFactoryOptions o;
  o.clock = &clock;
  o.watchTimeout = 0s;
  o.decode = {.readForm = true, .annotationPrefix = "a/"};
  recorder rec;
  auto factory = NewInformerFactory(fake, o);
  Informer& inf = factory->PersistentVolumeClaims();
  inf.AddEventHandler(rec.Handlers(), 0s);
  factory->Start();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return inf.HasSynced(); }));
  auto lines = rec.Wait(2);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"add ns/a 1", "add ns/b 1"}));
  ObjectPtr got;
  bool exists = false;
  ASSERT_FALSE(inf.GetStore().GetByKey("ns/a", &got, &exists));
  ASSERT_TRUE(exists);
  const auto& claim = dynamic_cast<const PersistentVolumeClaim&>(*got);
  EXPECT_EQ(claim.Uid(), "uid-a");
  EXPECT_EQ(claim.VolumeName(), "pv-a");
  EXPECT_EQ(claim.Phase(), "Bound");
  EXPECT_EQ(claim.Annotations(), (Annotations{{"a/b", "1"}}));

  // The fake answers the watch after the listing in JSON.
  fake->Upsert(kPersistentVolumeClaims, Pvc("ns", "a", "2"));
  EXPECT_EQ(rec.Wait(3).back(), "update ns/a 1>2");
  const auto requests = fake->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_TRUE(r.protobuf) << r.verb;
  EXPECT_EQ(requests[2].verb, "watch");
  EXPECT_EQ(requests[2].options, "rv=" + rv);
  factory->Shutdown();

  // Whole objects and Leases are read from JSON.
  auto whole = std::make_shared<fakes::FakeClusterClient>();
  whole->ServeWatchList(true);
  InformerFactoryOptions w = o;
  w.decode = {};
  auto wholeFactory = NewInformerFactory(whole, w);
  wholeFactory->PersistentVolumes();
  o.decode.readForm = true;
  auto leases = NewInformerFactory(whole, o);
  leases->Leases();
  wholeFactory->Start();
  leases->Start();
  ASSERT_GE(whole->WaitForRequests(2, 10s).size(), 2u);
  for (const auto& r : whole->Requests()) EXPECT_FALSE(r.protobuf) << r.resource;
  wholeFactory->Shutdown();
  leases->Shutdown();
}

// While the cache fills itself again, it answers from what it held; a new
// listing that never completes leaves those objects in place.
TEST_F(InformerTest, RelistKeepsServingTheLastObjectsUntilTheEndBookmark) {
  fake_->ServeWatchList(true);
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "a"));
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "b"));
  auto o = Options();
  o.initialEventsIdleTimeout = 5s;
  Start(o);
  ASSERT_TRUE(Eventually([&] { return informer_->HasSynced(); }));
  ASSERT_EQ(rec_.Wait(2).size(), 2u);
  fake_->AnswerWatchListsWith({{Added("x"), {"HANG", ""}}});
  // A change while the watch is broken, then compaction: the resumed watch
  // gets 410 Gone, the new listing sends one object and falls silent, and
  // its bound is the only waiter on the clock.
  fake_->FailNext("watch", base::Error::New("connection refused"), -1);
  fake_->EndWatches();
  ASSERT_TRUE(AdvanceUntil(clock_, [&] { return fake_->Requests("watch").size() >= 1; }));
  fake_->Upsert(kPersistentVolumeClaims, Pvc("ns", "c"));
  fake_->Compact();
  fake_->FailNext("watch", base::Error(), 0);
  ASSERT_TRUE(AdvanceUntil(clock_, [&] { return fake_->Requests("watchlist").size() >= 2; }));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_TRUE(informer_->HasSynced());
  EXPECT_EQ(informer_->GetStore().List().size(), 2u);
  // Two silent listings: the cache lists in pages, which the fake answers
  // with what it stores.
  ASSERT_TRUE(AdvanceUntil(clock_, [&] { return informer_->GetStore().List().size() == 3u; }));
  EXPECT_EQ(fake_->Requests("watchlist").size(), 3u);
  EXPECT_FALSE(fake_->Requests("list").empty());
  EXPECT_EQ(rec_.Wait(3), (std::vector<std::string>{rec_.Wait(3)[0], rec_.Wait(3)[1], "add ns/c 1"}))
      << "nothing of the silent listings";
}

}  // namespace
}  // namespace corvane::kube
