// corvane on the real control plane when things around it change: two
// replicas handing the Lease over, a server restarted under it, a watch
// resumed from a version the server no longer has, and many claims at once
// over one HTTP/2 connection.
#include <gmock/gmock.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/fakes/objects.h"
#include "tests/net/connections.h"
#include "tests/net/faulty_proxy.h"
#include "tests/realcluster/fixture.h"

namespace corvane::realcluster {
namespace {

using ::testing::SizeIs;

constexpr char kIops[] = "disk.csi.example/iops";

class FaultsTest : public RealClusterTest {
 protected:
  // The number of driver calls for each volume that got any.
  std::map<std::string, int> CallsPerVolume() const {
    std::map<std::string, int> out;
    for (const auto& r : DriverRecords())
      if (r.value("method", "").ends_with("ModifyVolumeProperties")) ++out[r.value("name", "")];
    return out;
  }
  // Creates a bound claim "c<i>" and annotates it; returns its PV's name.
  std::string Request(int i, const std::string& value) {
    const std::string n = std::to_string(i);
    CreateBoundClaim("c" + n, "pv-" + n + "-" + ns_, "vol-" + n + "-" + ns_);
    Annotate("c" + n, kIops, value);
    return "pv-" + n + "-" + ns_;
  }
  // PATCHes a claim's annotation straight to the server, as fast as a
  // script would.
  void PatchAnnotation(const std::string& pvc, const std::string& value) {
    json patch = {{"metadata", {{"annotations", {{kIops, value}}}}}};
    HttpResult r = cp().Request("PATCH", "/api/v1/namespaces/" + ns_ + "/persistentvolumeclaims/" + pvc,
                                patch.dump(), "application/merge-patch+json");
    ASSERT_EQ(r.code, 200) << r.body;
  }
};

// Two replicas, each with its own host name: only the one the Lease names
// calls the driver, and the Lease handed over and back loses no request.
TEST_F(FaultsTest, TwoReplicasHandTheLeaseOverWithoutLossOrDoubles) {
  if (geteuid() != 0) GTEST_SKIP() << "host names of their own need a UTS namespace (root)";
  StartDriver();
  LeadWith("replica-a");
  auto a = LaunchCorvane({}, "replica-a");
  metricsPort_ = testnet::FreePort();
  auto b = LaunchCorvane({}, "replica-b");
  ASSERT_TRUE(a->WaitForLog("\"leaseHandler: Starting ModifyController\" leaseIdentity=\"replica-a\"", 30s))
      << a->Log();
  const std::string pv1 = Request(1, "1000");
  ASSERT_TRUE(Eventually([&] { return PvAnnotation(pv1, kIops) == "1000"; }, 30s));

  resizer_->SetHolder("replica-b");
  ASSERT_TRUE(b->WaitForLog("\"leaseHandler: Starting ModifyController\" leaseIdentity=\"replica-b\"", 30s))
      << b->Log();
  ASSERT_TRUE(a->WaitForLog("\"leaseHandler: Stopping ModifyController\"", 30s));
  const std::string pv2 = Request(2, "2000");
  ASSERT_TRUE(Eventually([&] { return PvAnnotation(pv2, kIops) == "2000"; }, 30s));

  resizer_->SetHolder("replica-a");
  ASSERT_TRUE(a->WaitForLog("\"leaseHandler: Starting ModifyController\"", 30s, 2));
  ASSERT_TRUE(b->WaitForLog("\"leaseHandler: Stopping ModifyController\"", 30s));
  const std::string pv3 = Request(3, "3000");
  PatchAnnotation("c1", "1500");
  ASSERT_TRUE(Eventually([&] { return PvAnnotation(pv3, kIops) == "3000"; }, 30s));
  ASSERT_TRUE(Eventually([&] { return PvAnnotation(pv1, kIops) == "1500"; }, 30s));

  std::map<std::string, int> want = {{"vol-1-" + ns_, 2}, {"vol-2-" + ns_, 1}, {"vol-3-" + ns_, 1}};
  EXPECT_EQ(CallsPerVolume(), want);
  EXPECT_TRUE(a->Running());
  EXPECT_TRUE(b->Running());
}

// kube-apiserver stopped and started under corvane, gracefully and killed:
// a call that the driver completed while the server was away is recorded
// once it is back, and later requests are applied (the watches resumed).
TEST_F(FaultsTest, ServerRestartLosesNoAppliedCall) {
  OwnControlPlane({});
  StartDriver({"--modify-delay=2s"});
  LeadWith(host_);
  // The Lease is silent while the server is away: a lease timeout longer
  // than the outage keeps corvane running, as the default (10m) does.
  StartCorvane({"--resync-period=90s"});
  ASSERT_TRUE(corvane_->WaitForLog("\"Starting external modifier\"", 30s));
  int next = 0;
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "SIGKILL" : "SIGTERM");
    const int i = ++next;
    const std::string pv = Request(i, "7000");
    const std::string handle = "vol-" + std::to_string(i) + "-" + ns_;
    // The call is in the driver: the server goes away before it answers.
    ASSERT_TRUE(Eventually([&] { return DriverCalls(handle).size() == 1; }, 30s));
    ASSERT_FALSE(cp().StopApiserver(kill));
    std::this_thread::sleep_for(3s);  // the call ends while the server is down
    ASSERT_FALSE(cp().StartApiserver());
    EXPECT_TRUE(Eventually([&] { return PvAnnotation(pv, kIops) == "7000"; }, 60s)) << corvane_->Log();
    EXPECT_TRUE(Eventually([&] {
      for (const auto& e : Events("c" + std::to_string(i)))
        if (e.value("reason", "") == "VolumeModificationSuccessful") return true;
      return false;
    }, 60s));
    const std::string after = Request(++next, "8000");
    EXPECT_TRUE(Eventually([&] { return PvAnnotation(after, kIops) == "8000"; }, 60s));
    // Each retry of the failed PV patch calls the driver again; back-off
    // spaces them out over the outage.
    EXPECT_LE(DriverCalls(handle).size(), 12u);
    EXPECT_THAT(DriverCalls("vol-" + std::to_string(next) + "-" + ns_), SizeIs(1));
  }
  EXPECT_TRUE(corvane_->Running());
}

// A watch resumed from a version that etcd has compacted away: the server
// answers 410, corvane lists again, and the request made meanwhile is not
// lost. The claims' watch cache is off here, so that resumed watches reach
// etcd (the watch cache would otherwise serve them from its history).
TEST_F(FaultsTest, WatchResumedFromACompactedVersionRelistsAndLosesNothing) {
  OwnControlPlane({{"--watch-cache-sizes=persistentvolumeclaims#0", "--etcd-compaction-interval=2s"}});
  std::unique_ptr<testnet::FaultyProxy> proxy;
  const int apiPort = std::stoi(cp().server().substr(cp().server().rfind(':') + 1));
  ASSERT_FALSE(testnet::FaultyProxy::Start(apiPort, &proxy));
  {
    std::string text;
    std::ifstream in(kubeconfig_);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    text.replace(text.find(cp().server()), cp().server().size(), proxy->url());
    std::ofstream(kubeconfig_) << text;
  }
  StartDriver();
  LeadWith(host_);
  // The Lease falls silent too while the connection is frozen: a long
  // lease timeout keeps corvane running until it has found the dead
  // connection (about 45 s: 30 s without reads, then 15 s for the ping).
  StartCorvane({"--resync-period=120s"});
  ASSERT_TRUE(corvane_->WaitForLog("\"Starting external modifier\"", 30s));
  const std::string pv1 = Request(1, "1000");
  ASSERT_TRUE(Eventually([&] { return PvAnnotation(pv1, kIops) == "1000"; }, 30s));

  // corvane's connection goes still; changes pass and are compacted away.
  proxy->FreezeOpenConnections();
  CreateBoundClaim("c2", "pv-2-" + ns_, "vol-2-" + ns_);
  PatchAnnotation("c2", "2000");
  for (int i = 0; i < 20; ++i) PatchAnnotation("c1", "1000");  // no change: writes nothing
  for (int i = 0; i < 20; ++i) {
    json patch = {{"metadata", {{"labels", {{"n", std::to_string(i)}}}}}};
    cp().Request("PATCH", "/api/v1/namespaces/" + ns_ + "/persistentvolumeclaims/c2", patch.dump(),
                 "application/merge-patch+json");
  }
  std::this_thread::sleep_for(5s);  // two compactions

  // corvane notices the dead connection and resumes on a new one.
  EXPECT_TRUE(Eventually([&] { return PvAnnotation("pv-2-" + ns_, kIops) == "2000"; }, 120s))
      << corvane_->Log();
  EXPECT_THAT(corvane_->LinesWith("watch cache of persistentvolumeclaims: The resourceVersion for "
                                  "the provided watch is too old.; listing again"),
              SizeIs(1));
  EXPECT_THAT(DriverCalls("vol-2-" + ns_), SizeIs(1));
  // Each fill of the claims' cache is one streamed listing (the server
  // audits the last one when it ends), or, where the server's WatchList
  // gate is off by default, a paged list.
  const bool streamed = cp().Setting("WATCH_LIST_DEFAULT") != "false";
  corvane_->Kill();
  EXPECT_TRUE(Eventually([&] {
    int fills = 0;
    for (const json& e : AuditedRequests(cp())) {
      const std::string uri = e.value("requestURI", "");
      const bool fill = streamed ? uri.find("sendInitialEvents=true") != std::string::npos
                                 : uri.find("watch=") == std::string::npos &&
                                       uri.find("limit=") != std::string::npos;
      fills += fill && e.value("objectRef", json::object()).value("resource", "") ==
                           "persistentvolumeclaims";
    }
    return fills >= 2;
  }, 20s)) << "no relist";
}

// A server that does not speak the streamed listing (kube-apiserver with
// the WatchList feature gate off) refuses it: each of the three caches says
// so once, lists in pages from then on, and requests are applied as on any
// server. (On the shared server every cache fills from one stream: see
// RequestsTest.)
TEST_F(FaultsTest, ServerWithoutStreamedListingsIsListedInPages) {
  OwnControlPlane({{"--feature-gates=WatchList=false"}});
  StartLeading();
  const std::string pv = Request(1, "1000");
  ASSERT_TRUE(Eventually([&] { return PvAnnotation(pv, kIops) == "1000"; }, 30s)) << corvane_->Log();
  const std::string log = corvane_->Log();
  for (const std::string cache :
       std::vector<std::string>{"persistentvolumes", "persistentvolumeclaims",
                                std::string("leases in ") + kPodNamespace}) {
    SCOPED_TRACE(cache);
    const std::string fallback = "watch cache of " + cache +
                                 ": listing in pages and watching from now on; the server refused "
                                 "it: streamed listing: ListOptions.meta.k8s.io";
    size_t at = log.find(fallback);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(fallback, at + 1), std::string::npos) << "said once";
  }
  EXPECT_EQ(log.find("filled by one streamed watch"), std::string::npos) << log;

  // What the server saw: each streamed listing refused with 422, once per
  // cache, then list pages and plain watches.
  std::map<std::string, int> refused, lists;
  for (const json& e : AuditedRequests(cp())) {
    const std::string uri = e.value("requestURI", "");
    const std::string resource = e.value("objectRef", json::object()).value("resource", "");
    const int code = e.value("responseStatus", json::object()).value("code", 0);
    if (uri.find("sendInitialEvents=true") != std::string::npos) {
      EXPECT_EQ(code, 422) << uri;
      ++refused[resource];
    } else if (e.value("verb", "") == "list" && resource != "events") {
      ++lists[resource];
    }
  }
  const std::map<std::string, int> once = {
      {"leases", 1}, {"persistentvolumeclaims", 1}, {"persistentvolumes", 1}};
  EXPECT_EQ(refused, once);
  EXPECT_EQ(lists, once);
}

// Many claims annotated at once: all applied, over one connection.
TEST_F(FaultsTest, ManyClaimsAtOnceOverOneConnection) {
  constexpr int kClaims = 200;
  for (int i = 0; i < kClaims; ++i) {
    const std::string n = std::to_string(i);
    json pv = fakes::PvJson("pv-" + n + "-" + ns_, kDriverName, "vol-" + n + "-" + ns_, json::object(),
                            ns_ + "/c" + n);
    pv.erase("status");
    json pvc = fakes::PvcJson(ns_, "c" + n, "pv-" + n + "-" + ns_, json::object(), "");
    pvc.erase("status");
    ASSERT_FALSE(cp().Create("/api/v1/persistentvolumes", pv));
    ASSERT_FALSE(cp().Create("/api/v1/namespaces/" + ns_ + "/persistentvolumeclaims", pvc));
  }
  ASSERT_TRUE(Eventually(
      [&] {
        json list = cp().Request("GET", "/api/v1/namespaces/" + ns_ + "/persistentvolumeclaims").Json();
        int bound = 0;
        for (const auto& c : list["items"]) bound += c["status"].value("phase", "") == "Bound";
        return bound == kClaims;
      },
      120s));
  // The transport says which request opened each connection, the caches
  // when they list again.
  StartLeading({"--kube-api-qps=500", "--kube-api-burst=1000", "--workers=20",
                "--vmodule=transport=4,reflector=4"});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kClaims; ++i) PatchAnnotation("c" + std::to_string(i), "4000");
  ASSERT_TRUE(Eventually(
      [&] {
        json list = cp().Request("GET", "/api/v1/persistentvolumes").Json();
        int done = 0;
        for (const auto& pv : list["items"])
          done += pv["metadata"].value("name", "").ends_with(ns_) &&
                  pv["metadata"].value("annotations", json::object()).value(kIops, "") == "4000";
        return done == kClaims;
      },
      180s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const int apiPort = std::stoi(cp().server().substr(cp().server().rfind(':') + 1));
  const int connections = testnet::TcpConnections(corvane_->pid(), apiPort);
  std::cout << "[ figures  ] " << kClaims << " claims applied in " << took.count() << " ms over "
            << connections << " connection(s)\n";
  // Every request and watch shares the one HTTP/2 connection; the
  // streamed listings' connections of their own, and those the server
  // refused, are closed by now (Connection::kOwn in pkg/kubeapi/transport.h
  // says why they must not touch the shared one).
  EXPECT_EQ(connections, 1) << testing::PrintToString(
      corvane_->LinesWith("connection to the API server"));
  auto calls = CallsPerVolume();
  EXPECT_EQ(calls.size(), size_t(kClaims));
  for (const auto& [volume, n] : calls) EXPECT_EQ(n, 1) << volume;
}

}  // namespace
}  // namespace corvane::realcluster
