// The watch caches against servers: the API server simulator, whose watches
// are cut and compacted, and a scripted server whose answers are malformed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/kubeapi/rest_client.h"
#include "pkg/kubecache/factory.h"
#include "pkg/kubeobjects/objects.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/objects.h"
#include "tests/fakes/scripted_http_server.h"
#include "tests/harness/sim_fixture.h"
#include "tests/fakes/wait.h"
#include "tools/apiserver-sim/sim_process.h"

namespace corvane::kube {
namespace {

// The context of requests that nothing here cancels.
const base::Context kBackground = base::Context::Background();

using namespace std::chrono_literals;
using fakes::scriptedHttpServer;
using SimTest = fakes::SimulatorTest;

const std::string kStatusKindNumber = R"({"kind":1,"code":500,"message":"boom"})";

nlohmann::json PvJson(const std::string& name, const std::string& value = "1") {
  return fakes::PvJson(name, "disk.csi.example.com", "vol-" + name, {{"a/b", value}});
}

// A recorder of watch-cache notifications for the end-to-end tests below.
struct notes {
  std::mutex mu;
  std::vector<std::string> lines;
  EventHandlers Handlers() {
    return {[this](const ObjectPtr& o) {
              Add("add " + std::string(o->Meta()->name) + " " + std::string(o->Meta()->annotations.at("a/b")));
            },
            [this](const ObjectPtr& o, const ObjectPtr& n) {
              if (o == n) return;
              Add("update " + std::string(n->Meta()->name) + " " + std::string(n->Meta()->annotations.at("a/b")));
            },
            [this](const ObjectPtr& o) {
              if (auto* m = dynamic_cast<const DeletedFinalStateUnknown*>(o.get())) {
                Add("marker " + m->key + (m->obj ? " known" : ""));
              } else {
                Add("delete " + std::string(o->Meta()->name));
              }
            }};
  }
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(std::move(s));
  }
  // The lines about names starting with `prefix`, once `n` of them came.
  std::vector<std::string> Wait(const std::string& prefix, size_t n) {
    fakes::Eventually([&] { return About(prefix).size() >= n; });
    return About(prefix);
  }
  std::vector<std::string> About(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& s : lines)
      if (s.find(" " + prefix) != std::string::npos) out.push_back(s);
    return out;
  }
};

TEST_F(SimTest, WatchCacheSurvivesDroppedWatchesAndCompaction) {
  ClientPtr c = NewSimClient();
  std::string p = Unique("cache");
  std::string out;
  ASSERT_FALSE(c->Create(kBackground, kPersistentVolumes, "", PvJson(p + "-a").dump(), &out));
  ASSERT_FALSE(c->Create(kBackground, kPersistentVolumes, "", PvJson(p + "-b").dump(), &out));
  InformerFactoryOptions o;
  o.pageSize = 1;
  o.initialBackoff = 10ms;
  o.watchTimeout = 0s;
  auto factory = NewInformerFactory(c, o);
  Informer& pvs = factory->PersistentVolumes();
  notes n;
  pvs.AddEventHandler(n.Handlers(), 0s);
  factory->Start();
  auto lines = n.Wait(p, 2);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"add " + p + "-a 1", "add " + p + "-b 1"}));

  // Watches cut off mid-stream resume from the last version: nothing lost.
  {
    base::Error e = sim_->CloseWatches(/*abrupt=*/true);
    ASSERT_FALSE(e) << e.message();
  }
  ASSERT_FALSE(c->Patch(kBackground, kPersistentVolumes, "", p + "-a", kMergePatch,
                        R"({"metadata":{"annotations":{"a/b":"2"}}})", &out));
  {
    base::Error e = sim_->CloseWatches(/*abrupt=*/false);
    ASSERT_FALSE(e) << e.message();
  }
  ASSERT_FALSE(c->Patch(kBackground, kPersistentVolumes, "", p + "-a", kMergePatch,
                        R"({"metadata":{"annotations":{"a/b":"3"}}})", &out));
  EXPECT_EQ(n.Wait(p, 4).size(), 4u);
  lines = n.About(p);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "update " + p + "-a 2");
  EXPECT_EQ(lines[3], "update " + p + "-a 3");

  // While watches fail, a deletion goes unseen; after compaction the cache
  // lists again and hands out a marker with the last known state.
  {
    base::Error e = sim_->AddFault(
        {{"verb", "watch"}, {"resource", "persistentvolumes"}, {"code", 500}, {"count", -1}});
    ASSERT_FALSE(e) << e.message();
  }
  {
    base::Error e = sim_->CloseWatches(true);
    ASSERT_FALSE(e) << e.message();
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(sim_->Request("DELETE", "/api/v1/persistentvolumes/" + p + "-b").error);
  {
    base::Error e = sim_->Compact();
    ASSERT_FALSE(e) << e.message();
  }
  ObjectPtr cached;
  bool exists = false;
  pvs.GetStore().GetByKey(p + "-b", &cached, &exists);
  EXPECT_TRUE(exists);  // the last known objects are still served
  {
    base::Error e = sim_->ClearFaults();
    ASSERT_FALSE(e) << e.message();
  }
  lines = n.Wait(p, 5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "marker " + p + "-b known");
  pvs.GetStore().GetByKey(p + "-b", &cached, &exists);
  EXPECT_FALSE(exists);
  factory->Shutdown();
}

// The simulator speaks the streamed listing as kube-apiserver does, or
// refuses it as one with the WatchList gate off, or ignores it as one that
// knows not the parameters: the cache fills from one streamed watch, or
// falls back to pages after the refusal or after two streams without the end
// bookmark, and keeps listing in pages when it fills itself again.
TEST(SimWatchListTest, FillsFromOneStreamOrFallsBackToPages) {
  struct {
    const char* mode;
    size_t streamed;  // streamed listings asked for
    bool paged;
  } cases[] = {{"on", 1, false}, {"off", 1, true}, {"ignored", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::unique_ptr<sim::SimProcess> sim;
    base::Error err = sim::SimProcess::Start(
        {.args = {"--bookmark-interval-ms=100", std::string("--watch-list=") + c.mode}}, &sim);
    ASSERT_FALSE(err) << err.message();
    RestConfig cfg;
    ASSERT_FALSE(BuildConfig(sim->kubeconfig_path(), "", &cfg));
    ClientPtr client;
    ASSERT_FALSE(NewClient(cfg, {}, &client));
    std::string out;
    for (const char* name : {"pv-a", "pv-b", "pv-c"})
      ASSERT_FALSE(client->Create(kBackground, kPersistentVolumes, "", PvJson(name).dump(), &out));
    InformerFactoryOptions o;
    o.pageSize = 2;
    o.initialBackoff = 10ms;
    o.watchTimeout = 0s;
    o.initialEventsIdleTimeout = 300ms;
    auto factory = NewInformerFactory(client, o);
    Informer& pvs = factory->PersistentVolumes();
    notes n;
    pvs.AddEventHandler(n.Handlers(), 0s);
    factory->Start();
    ASSERT_TRUE(fakes::Eventually([&] { return pvs.HasSynced(); }));
    EXPECT_EQ(pvs.GetStore().List().size(), 3u);
    EXPECT_EQ(n.Wait("pv-", 3).size(), 3u);

    // A deletion the cache cannot see, then compaction: it fills itself
    // again, the same way, and marks what vanished.
    ASSERT_FALSE(sim->AddFault(
        {{"verb", "watch"}, {"resource", "persistentvolumes"}, {"code", 500}, {"count", -1}}));
    ASSERT_FALSE(sim->CloseWatches(true));
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(sim->Request("DELETE", "/api/v1/persistentvolumes/pv-b").error);
    ASSERT_FALSE(sim->Compact());
    ASSERT_FALSE(sim->ClearFaults());
    auto lines = n.Wait("pv-", 4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "marker pv-b known");
    factory->Shutdown();

    size_t streamed = 0, lists = 0;
    for (const auto& r : sim->Requests()) {
      std::string query = r.value("query", "");
      if (r.value("path", "") != "/api/v1/persistentvolumes" || r.value("method", "") != "GET")
        continue;
      if (query.find("sendInitialEvents=true") != std::string::npos) ++streamed;
      if (query.find("watch=") == std::string::npos) ++lists;
    }
    if (c.paged) {
      EXPECT_EQ(streamed, c.streamed);
      EXPECT_EQ(lists, 3u) << "two pages, then one";
    } else {
      EXPECT_EQ(streamed, 2u) << "the first fill and the one after compaction";
      EXPECT_EQ(lists, 0u);
    }
  }
}

std::string ListAnswer(const std::string& rv, const std::string& items) {
  return scriptedHttpServer::Answer(
      200, R"({"kind":"PersistentVolumeList","metadata":{"resourceVersion":")" + rv +
               R"("},"items":[)" + items + "]}");
}

std::string PvText(const std::string& name, const std::string& rv) {
  return base::Sprintf(R"({"kind":"PersistentVolume","metadata":{"name":%q,"resourceVersion":%q}})",
                       name, rv);
}

// What kube-apiserver with the WatchList feature gate off answers a
// streamed listing.
const std::string kRefusal = scriptedHttpServer::Answer(
    422,
    R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":)"
    R"("ListOptions.meta.k8s.io \"\" is invalid: sendInitialEvents: Forbidden: sendInitialEvents )"
    R"(is forbidden for watch unless the WatchList feature gate is enabled","reason":"Invalid",)"
    R"("code":422})");

bool Streamed(const std::string& request) {
  return request.find("sendInitialEvents=true") != std::string::npos;
}

// Stopping a watch cache cancels its listing: Shutdown returns at once
// while the server still holds the streamed listing or (after refusing
// that) the list, or while the client waits out the server's Retry-After
// (on a fake clock that never reaches its end).
TEST(StopTest, ShutdownEndsTheListingInFlight) {
  struct {
    const char* name;
    bool streamed;
    bool retryAfter;
  } cases[] = {{"streamed listing held by the server", true, false},
               {"list held by the server", false, false},
               {"Retry-After wait", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, released = false;
    scriptedHttpServer server([&](const std::string& request, int) {
      if (!c.streamed && Streamed(request)) return kRefusal;
      std::unique_lock<std::mutex> l(mu);
      arrived = true;
      cv.notify_all();
      if (c.retryAfter) return scriptedHttpServer::Answer(429, "{}", "Retry-After: 60\r\n");
      cv.wait(l, [&] { return released; });
      return scriptedHttpServer::Answer(500, kStatusKindNumber);
    });
    fakes::FakeClock clock;
    RestConfig cfg;
    cfg.host = server.url();
    ClientPtr client;
    ASSERT_FALSE(NewClient(cfg, {.clock = &clock}, &client));
    InformerFactoryPtr factory = NewInformerFactory(client, {});
    factory->PersistentVolumes();
    factory->Start();
    if (c.retryAfter) {
      ASSERT_TRUE(fakes::Eventually([&] { return clock.Sleeps() > 0; }));
    } else {
      std::unique_lock<std::mutex> l(mu);
      ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return arrived; }));
    }

    auto stopped = std::async(std::launch::async, [&] { factory->Shutdown(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    {
      std::lock_guard<std::mutex> l(mu);
      released = true;
      cv.notify_all();
    }
    stopped.wait();
    EXPECT_EQ(server.requests().size(), c.streamed ? 1u : 2u);
  }
}

// A watch cache facing a run of malformed answers retries each and ends up
// with every object; a watch that failed resumes from its version. (The
// server refuses the streamed listing, so the cache lists in pages.)
TEST(MalformedAnswerTest, WatchCacheRetriesUntilTheServerMends) {
  const std::vector<std::string> script = {
      // list
      scriptedHttpServer::Answer(500, kStatusKindNumber),
      scriptedHttpServer::Answer(200, R"({"metadata":{"resourceVersion":"5"},"items":"x"})"),
      scriptedHttpServer::Answer(200, "\"a list\""),
      ListAnswer("5", PvText("pv-a", "5")),
      // watches from version 5
      scriptedHttpServer::StreamAnswer("7\n"),
      scriptedHttpServer::StreamAnswer(R"({"type":"ERROR","object":{"kind":1}})" "\n"),
      scriptedHttpServer::StreamAnswer(R"({"type":"ADDED","object":{"metadata":{"name":["pv-b"]}}})" "\n"),
      scriptedHttpServer::Answer(302, ""),
      scriptedHttpServer::StreamAnswer(R"({"type":"ADDED","object":)" + PvText("pv-b", "6") + "}\n"),
  };
  scriptedHttpServer server([&](const std::string& request, int i) {
    if (i == 0) return Streamed(request) ? kRefusal : scriptedHttpServer::Answer(400, "{}");
    if (size_t(i - 1) < script.size()) return script[size_t(i - 1)];
    return scriptedHttpServer::StreamAnswer("");  // quiet from here on
  });
  RestConfig cfg;
  cfg.host = server.url();
  ClientPtr client;
  ASSERT_FALSE(NewClient(cfg, {.requestTimeout = 5s, .connectTimeout = 5s}, &client));
  InformerFactoryPtr factory =
      NewInformerFactory(client, {.initialBackoff = 1ms, .maxBackoff = 5ms});
  Informer& pvs = factory->PersistentVolumes();
  factory->Start();

  bool haveB = false;
  fakes::Eventually([&] {
    ObjectPtr obj;
    pvs.GetStore().GetByKey("pv-b", &obj, &haveB);
    return haveB;
  });
  factory->Shutdown();
  ASSERT_TRUE(haveB);
  ObjectPtr a;
  bool haveA = false;
  pvs.GetStore().GetByKey("pv-a", &a, &haveA);
  EXPECT_TRUE(haveA);
  // Four listings; every watch after them resumed from version 5.
  auto requests = server.requests();
  ASSERT_GE(requests.size(), script.size() + 1);
  for (size_t i = 1; i <= script.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    bool watch = requests[i].find("watch=") != std::string::npos;
    EXPECT_EQ(watch, i >= 5);
    if (watch) {
      EXPECT_NE(requests[i].find("resourceVersion=5&"), std::string::npos);
      EXPECT_FALSE(Streamed(requests[i]));
    }
  }
}

}  // namespace
}  // namespace corvane::kube
