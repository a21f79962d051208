// The HTTPS client against the real API server simulator (a child process
// speaking HTTPS with its own CA and token).
#include "pkg/kubeapi/rest_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/kubeobjects/objects.h"
#include "pkg/kubeapi/rate_limiter.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/objects.h"
#include "tests/harness/sim_fixture.h"
#include "tests/fakes/wait.h"
#include "tools/apiserver-sim/sim_process.h"

namespace corvane::kube {
namespace {

// The context of requests that nothing here cancels.
const base::Context kBackground = base::Context::Background();

using namespace std::chrono_literals;
using nlohmann::json;

// Builds the JSON of a PersistentVolume whose volume handle is "vol-" plus its name and whose
// annotation a/b holds `value`. The tests below check both, so a change here must be carried over
// to them.
json PvJson(const std::string& name, const std::string& value = "1") {
  return fakes::PvJson(name, "disk.csi.example.com", "vol-" + name, {{"a/b", value}});
}

using SimTest = fakes::SimulatorTest;

// Takes one object through create, patch, get and list with a single client, each step checking
// what the steps before it left on the server. An Error is true when it holds a failure, so
// ASSERT_FALSE around a call demands success.
TEST_F(SimTest, CreateGetListPatchOverVerifiedTls) {
  ClientPtr c = NewSimClient();
  std::string name = Unique("pv");
  std::string out;
  ASSERT_FALSE(c->Create(kBackground, kPersistentVolumes, "", PvJson(name).dump(), &out));
  std::shared_ptr<PersistentVolume> pv;
  ASSERT_FALSE(PersistentVolume::FromJson(out, &pv));
  EXPECT_EQ(pv->Name(), name);
  EXPECT_FALSE(pv->ResourceVersion().empty());

  // The patch names only the new annotation. Being a merge, it must leave a/b alone; a patch that
  // replaced the whole map would fail the second check below.
  ASSERT_FALSE(c->Patch(kBackground, kPersistentVolumes, "", name, kStrategicMergePatch,
                        R"({"metadata":{"annotations":{"disk.csi.example.com/iops":"4000"}}})",
                        &out));
  ASSERT_FALSE(PersistentVolume::FromJson(out, &pv));
  EXPECT_EQ(pv->Annotations().at("disk.csi.example.com/iops"), "4000");
  EXPECT_EQ(pv->Annotations().at("a/b"), "1");

  ASSERT_FALSE(c->Get(kBackground, kPersistentVolumes, "", name, &out));
  ASSERT_FALSE(PersistentVolume::FromJson(out, &pv));
  EXPECT_EQ(pv->Csi()->volumeHandle, "vol-" + name);

  ASSERT_FALSE(c->List(kBackground, kPersistentVolumes, "", {}, &out));
  json list = json::parse(out);
  EXPECT_FALSE(list["metadata"]["resourceVersion"].get<std::string>().empty());

  // Every request named corvane.
  for (const auto& r : sim_->Requests()) {
    // Only requests whose path holds this test's unique name are looked at, which leaves out those
    // for other objects. An entry without a path reads as empty and is passed over.
    if (r.value("path", "").find(name) != std::string::npos) {
      // rfind with position 0 can match only at the start of the text, so a result of 0 means
      // "begins with".
      EXPECT_EQ(r["userAgent"].get<std::string>().rfind("corvane/v", 0), 0u) << r.dump();
    }
  }
}

// Goes through the two kinds of failure. An answer from the server becomes an error in the HTTP
// domain with the status code and the reason from its body; a request that never got an answer
// gives an error with an empty domain whose message says where it was going.
TEST_F(SimTest, FailuresBecomeStatusOrTransportErrors) {
  ClientPtr c = NewSimClient();
  std::string out;
  base::Error err = c->Get(kBackground, kPersistentVolumes, "", Unique("absent"), &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.domain(), base::kHttpDomain);
  EXPECT_EQ(err.code(), 404);
  EXPECT_EQ(err.reason(), "NotFound");
  EXPECT_NE(err.message().find("not found"), std::string::npos) << err.message();

  std::string name = Unique("pv");
  ASSERT_FALSE(c->Create(kBackground, kPersistentVolumes, "", PvJson(name).dump(), &out));
  err = c->Create(kBackground, kPersistentVolumes, "", PvJson(name).dump(), &out);
  EXPECT_EQ(err.code(), 409);
  EXPECT_EQ(err.reason(), "AlreadyExists");

  {
    // The fault serves a single get and is then used up. That also shows that a 500 is not
    // retried: a second attempt would find the object and succeed.
    base::Error e = sim_->AddFault({{"verb", "get"},
                                    {"resource", "persistentvolumes"},
                                    {"code", 500},
                                    {"message", "etcd unavailable"},
                                    {"count", 1}});
    ASSERT_FALSE(e) << e.message();
  }
  err = c->Get(kBackground, kPersistentVolumes, "", name, &out);
  EXPECT_EQ(err.code(), 500);
  EXPECT_NE(err.message().find("etcd unavailable"), std::string::npos) << err.message();

  // A wrong token: 401, and the message holds no token.
  RestConfig bad = config_;
  // Host and CA stay as they were, so the TLS handshake still succeeds and the token alone causes
  // the failure.
  bad.bearerToken = "wrong-token-1234";
  ClientPtr badClient;
  ASSERT_FALSE(NewClient(bad, &badClient));
  err = badClient->Get(kBackground, kPersistentVolumes, "", name, &out);
  EXPECT_EQ(err.code(), 401);
  EXPECT_EQ(err.message().find("wrong-token-1234"), std::string::npos);

  // A CA that did not sign the server's certificate: a TLS failure.
  RestConfig otherCa = config_;
  otherCa.caData = "";  // the system's CAs do not know the simulator
  ClientPtr tlsClient;
  ASSERT_FALSE(NewClient(otherCa, &tlsClient));
  err = tlsClient->Get(kBackground, kPersistentVolumes, "", name, &out);
  ASSERT_TRUE(err);
  // No HTTP answer arrived, so there is no status to report, and the empty domain is how a caller
  // tells this from a 4xx or 5xx.
  EXPECT_EQ(err.domain(), "");
  EXPECT_NE(err.message().find("Get \"https://"), std::string::npos) << err.message();

  // A host name that does not resolve.
  RestConfig nowhere = config_;
  // The .invalid top-level domain is reserved and never resolves, so the lookup fails on any
  // network.
  nowhere.host = "https://nowhere.invalid:6443";
  ClientPtr dnsClient;
  ASSERT_FALSE(NewClient(nowhere, &dnsClient));
  err = dnsClient->Get(kBackground, kPersistentVolumes, "", name, &out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("nowhere.invalid"), std::string::npos) << err.message();
}

// Checks which name the server's certificate is verified against, then that a client certificate
// is enough to authenticate. An empty tlsServerName leaves the host of the URL as the name to
// verify.
TEST_F(SimTest, ServerNameAndClientCertificate) {
  struct {
    const char* name;
    const char* tlsServerName;
    bool ok;
  } cases[] = {
      {"the address itself", "", true},
      {"a name in the certificate", "localhost", true},
      {"a name not in the certificate", "kube.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestConfig cfg = config_;
    cfg.tlsServerName = c.tlsServerName;
    ClientPtr client;
    ASSERT_FALSE(NewClient(cfg, &client));
    std::string out;
    base::Error err = client->List(kBackground, kPersistentVolumes, "", {.limit = 1}, &out);
    EXPECT_EQ(!err, c.ok) << err.message();
  }

  RestConfig certCfg;
  ASSERT_FALSE(BuildConfig(sim_->cert_kubeconfig_path(), "", &certCfg));
  ASSERT_FALSE(certCfg.certData.empty());
  // With no token in the configuration, the success of the list below can only come from the
  // client certificate.
  ASSERT_TRUE(certCfg.bearerToken.empty());
  ClientPtr client;
  ASSERT_FALSE(NewClient(certCfg, &client));
  std::string out;
  base::Error err = client->List(kBackground, kPersistentVolumes, "", {.limit = 1}, &out);
  EXPECT_FALSE(err) << err.message();
}

// The get blocks on the fake clock, so it runs on a second thread while this one moves time
// forward. Two answers of 429, each asking for a pause of 1 s, are followed by a third attempt
// that succeeds.
TEST_F(SimTest, TooManyRequestsIsRetriedAfterTheServersPause) {
  fakes::FakeClock clock;
  ClientPtr c = NewSimClient({.clock = &clock});
  std::string name = Unique("pv");
  std::string out;
  ASSERT_FALSE(c->Create(kBackground, kPersistentVolumes, "", PvJson(name).dump(), &out));
  {
    base::Error e = sim_->AddFault({{"verb", "get"},
                                    {"resource", "persistentvolumes"},
                                    {"name", name},
                                    {"code", 429},
                                    {"retryAfterSeconds", 1},
                                    {"count", 2}});
    ASSERT_FALSE(e) << e.message();
  }
  // Polled while the other thread runs, hence atomic; `err` is plain and may be read only after
  // the join.
  std::atomic<bool> done{false};
  base::Error err;
  std::thread t([&] {
    err = c->Get(kBackground, kPersistentVolumes, "", name, &out);
    done = true;
  });
  for (int i = 0; i < 2; ++i) {
    // The step must come after the client has begun its sleep: time moved earlier would not count
    // towards that sleep, which would then never end. For i = 0 this waits for the first sleep,
    // for i = 1 for the second. `done` stops the waiting if the get returns early.
    ASSERT_TRUE(fakes::Eventually([&] { return clock.Sleeps() > i || done; }));
    clock.Step(1s);
  }
  t.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(clock.Sleeps(), 2);
}

// A 401 may mean the credentials rotated: the plugin's are dropped and the
// request, plain or watch, goes once more with fresh ones; never twice.
TEST_F(SimTest, Unauthorized401RenewsExecCredentialsOnce) {
  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
  // literal.
  char tmpl[] = "/tmp/corvane-rest-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string runs = dir + "/runs";
  const std::string plugin = dir + "/plugin.sh";
  // Each run of the script adds a line to `runs` and prints a credential holding the simulator's
  // valid token. The temporary stream closes at the end of the statement, so the script is
  // complete on disk before it is run.
  std::ofstream(plugin) << "#!/bin/sh\necho run >> " << runs << "\n"
                        << "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                        << "\"kind\":\"ExecCredential\",\"status\":{\"token\":\""
                        << sim_->token() << "\"}}'\n";
  chmod(plugin.c_str(), 0755);
  auto pluginRuns = [&] {
    // Before the first run the file does not exist; reading then fails at once and the count is 0.
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  RestConfig cfg = config_;
  // Without the fixed token, requests have to take the one the plugin prints.
  cfg.bearerToken.clear();
  cfg.exec = ExecConfig{.apiVersion = "client.authentication.k8s.io/v1", .command = plugin};

  struct {
    const char* verb;
    int faults;    // answers 401 in a row
    int wantCode;  // 0: success
  } cases[] = {{"list", 1, 0}, {"list", 2, 401}, {"watch", 1, 0}, {"watch", 2, 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " after " + std::to_string(c.faults) + " 401(s)");
    ClientPtr client;
    ASSERT_FALSE(NewClient(cfg, &client));
    std::string out;
    // Makes the client fetch its first credentials before the runs are counted, so that the
    // difference below holds only renewals. It also gives the watch a version to start from.
    ASSERT_FALSE(client->List(kBackground, kPersistentVolumes, "", {.limit = 1}, &out));
    std::string rv = json::parse(out)["metadata"]["resourceVersion"];
    int before = pluginRuns();
    base::Error e = sim_->AddFault({{"verb", c.verb},
                                    {"resource", "persistentvolumes"},
                                    {"code", 401},
                                    {"count", c.faults}});
    ASSERT_FALSE(e) << e.message();
    base::Error err;
    if (std::string_view(c.verb) == "list") {
      err = client->List(kBackground, kPersistentVolumes, "", {.limit = 1}, &out);
    } else {
      // The first event, a bookmark at the latest, shows the stream open.
      err = client->Watch(kPersistentVolumes, "", {.resourceVersion = rv, .allowBookmarks = true},
                          kBackground, [](const WatchEvent&) { return false; });
    }
    EXPECT_EQ(err.code(), c.wantCode) << err.message();
    // With one fault the retry succeeds; with two it meets the second 401, which is returned.
    // Either way the plugin ran once more, not twice.
    EXPECT_EQ(pluginRuns() - before, 1);  // the fresh credentials of the one retry
    // Faults the client did not use up would otherwise hit the next case.
    sim_->ClearFaults();
  }
  std::filesystem::remove_all(dir);
}

// One thread watches while this one creates, patches and then cancels, all through the same
// client, so the open watch must not hold up the other requests.
TEST_F(SimTest, WatchStreamsAndCancelsFromAnotherThread) {
  ClientPtr c = NewSimClient();
  std::string out;
  ASSERT_FALSE(c->List(kBackground, kPersistentVolumes, "", {}, &out));
  // Starting the watch at the list's version removes a race: changes made after the list are
  // delivered even if the watch connects after the create.
  std::string rv = json::parse(out)["metadata"]["resourceVersion"];
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::mutex mu;
  std::vector<std::string> seen;
  base::Error watchErr;
  std::thread watcher([&, ctx = ctx] {
    watchErr =
        c->Watch(kPersistentVolumes, "", {.resourceVersion = rv}, ctx, [&](const WatchEvent& ev) {
          // The callback appends while the main thread polls the size, so both take the lock.
          // Bookmarks are left out because their timing would make the expected list uncertain.
          std::lock_guard<std::mutex> l(mu);
          if (ev.type != "BOOKMARK")
            seen.push_back(ev.type + " " +
                           json::parse(ev.object)["metadata"]["name"].get<std::string>());
          // Returning true keeps the watch open; false would end it without an error, as the 401
          // test does after its first event.
          return true;
        });
  });
  std::string name = Unique("pv");
  ASSERT_FALSE(c->Create(kBackground, kPersistentVolumes, "", PvJson(name).dump(), &out));
  ASSERT_FALSE(c->Patch(kBackground, kPersistentVolumes, "", name, kMergePatch,
                        R"({"metadata":{"annotations":{"a/b":"2"}}})", &out));
  // The result is not checked here: if an event is missing, the comparison of `seen` below fails
  // and shows what did arrive.
  fakes::Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return seen.size() >= 2;
  });
  auto start = std::chrono::steady_clock::now();
  // Cancelling runs the callback registered by Transfer::WaitFor, which posts kCancel to the
  // transport. The post wakes the poll through the eventfd, so the transfer ends without waiting
  // for network traffic or a timer.
  cancel();
  // After the join, `watchErr` and `seen` can be read without the lock.
  watcher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);  // not the next progress tick
  EXPECT_TRUE(watchErr.Is(base::kContextDomain, base::kCanceled)) << watchErr.message();
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED " + name, "MODIFIED " + name}));

  // A watch from a compacted version ends with the 410 the stream carries.
  {
    base::Error e = sim_->Compact();
    ASSERT_FALSE(e) << e.message();
  }
  // Nothing cancels this context and the callback never stops the watch, so the call returns only
  // because the stream's error ends it.
  base::Error gone = c->Watch(kPersistentVolumes, "", {.resourceVersion = rv},
                              base::Context::Background(), [](const WatchEvent&) { return true; });
  EXPECT_EQ(gone.code(), 410) << gone.message();
}

// Feeds single lines to ParseWatchLine, with no server involved. A numeric HTTP code in an ERROR
// object is kept even when the kind is wrong, while the text "410" or the number 7 falls back to
// 500. Lines that are no valid event give an error with code 0.
TEST(WatchLineTest, EventsErrorsAndBadLines) {
  struct {
    const char* line;
    const char* type;  // on success
    int code;          // of the error; -1: success, 0: an error without a code
    const char* want;  // part of the error message
  } cases[] = {
      {R"({"type":"ADDED","object":{"metadata":{"name":"a"}}})", "ADDED", -1, ""},
      {R"({"type":"BOOKMARK","object":{"kind":"PersistentVolume","metadata":{"resourceVersion":"9"}}} )"
       "\r",
       "BOOKMARK", -1, ""},
      {R"j({"type":"ERROR","object":{"kind":"Status","code":410,"reason":"Expired","message":"too old resource version: 1 (5)"}})j",
       "", 410, "too old resource version"},
      // A Status whose kind is not a text is no Status, not an exception.
      {R"({"type":"ERROR","object":{"kind":1,"code":410,"message":"m"}})", "", 410,
       "HTTP 410 (Gone)"},
      {R"({"type":"RENAMED","object":{}})", "", 0, "unknown watch event type \"RENAMED\""},
      {R"({"type":"ADDED","object":{"metadata":)", "", 0, "malformed watch event"},
      {R"({"type":"ADDED"})", "", 0, "type or object missing"},
      {R"({"type":"ADDED","object":"x"})", "", 0, "object is not a JSON object"},
      {"[1]", "", 0, "not a JSON object"},
      {"\"ADDED\"", "", 0, "not a JSON object"},
      {R"({"type":1,"object":{}})", "", 0, "type is not a string"},
      // An ERROR whose object is no Status, or carries no HTTP code, is a
      // failure of the server all the same.
      {R"({"type":"ERROR","object":{"kind":1,"code":"410"}})", "", 500, "HTTP 500"},
      {R"({"type":"ERROR","object":{"kind":"Status","code":7}})", "", 500, "HTTP 500"},
      {R"({"type":"ERROR"})", "", 0, "type or object missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WatchEvent ev;
    // Set to the opposite of what is expected, so that the check proves the parser wrote it.
    bool skip = true;
    base::Error err = ParseWatchLine(c.line, &ev, &skip);
    EXPECT_FALSE(skip);
    if (c.code < 0) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(ev.type, c.type);
      // The object is handed on as JSON text, which callers parse themselves.
      EXPECT_EQ(ev.object.front(), '{');
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), c.code);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
  WatchEvent ev;
  bool skip = false;
  // A blank line is neither an event nor an error: it sets `skip` and the caller goes on to the
  // next line.
  EXPECT_FALSE(ParseWatchLine("  \r", &ev, &skip));
  EXPECT_TRUE(skip);
}

// The clock stands still within each case, so the waits add up. At 5 qps a token takes 0.2 s: the
// burst of 2 is free, then the third request waits 0.2 s, the fourth 0.4 s and the fifth 0.6 s. A
// negative rate means no limit.
TEST(TokenBucketTest, BurstThenSteadyRateIncludingFractions) {
  struct {
    float qps;
    int burst;
    std::vector<double> waits;  // seconds before each of the requests
  } cases[] = {
      {5, 2, {0, 0, 0.2, 0.4, 0.6}}, {0.1f, 1, {0, 10, 20}}, {-1, 1, {0, 0, 0}},  // no limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qps);
    fakes::FakeClock clock;
    TokenBucket bucket(c.qps, c.burst, clock);
    // Reserve does not sleep. It takes the token even when none is left and returns how long the
    // caller has to wait for it.
    for (double want : c.waits)
      EXPECT_NEAR(std::chrono::duration<double>(bucket.Reserve()).count(), want, 1e-6);
  }
  // Refill: after 25 s at 0.1 qps, 2.5 tokens came back, capped at the burst.
  fakes::FakeClock clock;
  TokenBucket bucket(0.1f, 2, clock);
  bucket.Reserve();
  bucket.Reserve();
  clock.Step(25s);
  EXPECT_EQ(bucket.Reserve().count(), 0);
  EXPECT_EQ(bucket.Reserve().count(), 0);
  // The cap left exactly 2 tokens, both now taken, so a whole new one is needed: 1 / 0.1 = 10 s.
  // Had the extra half token been kept, the wait would be 5 s.
  EXPECT_NEAR(std::chrono::duration<double>(bucket.Reserve()).count(), 10, 1e-5);

  // Wait blocks on the clock and gives up when the context is cancelled.
  TokenBucket slow(0.1f, 1, clock);
  // Takes the only token at once. The next Wait then needs 10 s on a clock nobody moves, so only
  // the cancellation can end it.
  EXPECT_FALSE(slow.Wait(base::Context::Background()));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, cancel = cancel] {
    // Cancelling sooner could end Wait before it blocks, and the test would not show that a wait
    // in progress is interrupted.
    clock.BlockUntilWaiters(1);  // the wait has begun
    cancel();
  });
  EXPECT_TRUE(slow.Wait(ctx).Is(base::kContextDomain, base::kCanceled));
  t.join();
}

TEST_F(SimTest, ClientThrottlesEveryRequest) {
  fakes::FakeClock clock;
  // At 0.5 qps with a burst of 1, the first list is free and the second has to wait 1 / 0.5 = 2 s,
  // the step made below. The limits must be set before the client is created.
  config_.qps = 0.5f;
  config_.burst = 1;
  ClientPtr c = NewSimClient({.clock = &clock});
  std::string out;
  ASSERT_FALSE(c->List(kBackground, kPersistentVolumes, "", {.limit = 1}, &out));
  std::atomic<bool> done{false};
  std::thread t([&] {
    c->List(kBackground, kPersistentVolumes, "", {.limit = 1}, &out);
    done = true;
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // waiting for a token
  // The second list is known to be blocked on the clock by now, so this check does not depend on
  // thread timing.
  EXPECT_FALSE(done);
  clock.Step(2s);
  t.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace corvane::kube
