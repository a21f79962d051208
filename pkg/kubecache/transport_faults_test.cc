// The REST client's transport when the network path breaks without a word:
// connections frozen mid-watch and mid-request, a server that accepts TCP
// and never answers TLS, connections cut every second. Each runs over
// HTTP/1.1 (the simulator straight) and over HTTP/2 (nghttpx in front of the
// simulator), with a faulty proxy between the client and the server, and
// short settings in place of the production ones (15 s + 10 s over HTTP/2,
// 80 s per watch).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/kubecache/factory.h"
#include "pkg/kubeapi/rest_client.h"
#include "tests/fakes/objects.h"
#include "tests/fakes/wait.h"
#include "tests/net/faulty_proxy.h"
#include "tests/net/http2_front.h"
#include "tools/apiserver-sim/sim_process.h"

namespace corvane::kube {
namespace {

// The context of requests that nothing here cancels.
const base::Context kBackground = base::Context::Background();

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

enum class Protocol { kHttp1, kHttp2 };

std::string Name(const ::testing::TestParamInfo<Protocol>& p) {
  return p.param == Protocol::kHttp2 ? "Http2" : "Http1";
}

// The bar for finding a dead connection and resuming with these settings;
// without the checks a frozen watch goes unnoticed for minutes.
constexpr auto kBar = 30s;

class TransportTest : public ::testing::TestWithParam<Protocol> {
 protected:
  static void SetUpTestSuite() {
    base::Error err = sim::SimProcess::Start({.args = {"--bookmark-interval-ms=200"}}, &sim_);
    ASSERT_FALSE(err) << err.message();
    err = testnet::Http2Front::Start(*sim_, &front_);
    ASSERT_FALSE(err) << err.message();
  }
  static void TearDownTestSuite() {
    front_.reset();
    sim_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(sim_ && front_);
    const std::string& u = sim_->url();
    int target = GetParam() == Protocol::kHttp2 ? front_->port()
                                                : std::stoi(u.substr(u.rfind(':') + 1));
    base::Error err = testnet::FaultyProxy::Start(target, &proxy_);
    ASSERT_FALSE(err) << err.message();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : name) ch = std::isalnum(ch) ? char(std::tolower(ch)) : '-';
    err = BuildConfig(testnet::KubeconfigFor(*sim_, proxy_->url(), name), "", &config_);
    ASSERT_FALSE(err) << err.message();
    prefix_ = name + "-" + std::to_string(getpid());

    ClientOptions o;
    o.readIdleTimeout = 1s;
    o.pingTimeout = 1s;
    o.watchReadIdleTimeout = 2s;
    o.requestTimeout = 5s;
    o.connectTimeout = 4s;
    ASSERT_FALSE(NewClient(config_, o, &client_));

    InformerFactoryOptions fo;
    fo.initialBackoff = 10ms;
    fo.maxBackoff = 200ms;
    fo.watchTimeout = 0s;
    factory_ = NewInformerFactory(client_, fo);
    pvs_ = &factory_->PersistentVolumes();
    pvs_->AddEventHandler({}, 0s);
    factory_->Start();
    ASSERT_TRUE(fakes::Eventually([&] { return pvs_->HasSynced(); }, 10s));
  }
  void TearDown() override {
    if (HasFailure() && front_) std::cerr << "nghttpx:\n" << front_->Log();
    if (factory_) factory_->Shutdown();
    factory_.reset();
    client_.reset();
    proxy_.reset();
  }

  std::string Pv(const std::string& suffix) {
    std::string name = prefix_ + "-" + suffix;
    base::Error err = sim_->Create("/api/v1/persistentvolumes",
                                   fakes::PvJson(name, "disk.csi.example", "vol-" + name));
    EXPECT_FALSE(err) << err.message();
    return name;
  }

  bool InCache(const std::string& name) {
    ObjectPtr obj;
    bool exists = false;
    return !pvs_->GetStore().GetByKey(name, &obj, &exists) && exists;
  }

  // The annotation `key` of the cached PV, or "" when it has none.
  std::string Cached(const std::string& name, const std::string& key) {
    ObjectPtr obj;
    bool exists = false;
    if (pvs_->GetStore().GetByKey(name, &obj, &exists) || !exists) return "";
    const Annotations& a = obj->Meta()->annotations;
    return a.count(key) ? std::string(a.at(key)) : "";
  }

  // A user's change, made at the server past the broken path.
  void AnnotateAtServer(const std::string& name, const std::string& key, const std::string& v) {
    json patch = {{"metadata", {{"annotations", {{key, v}}}}}};
    auto r = sim_->Request("PATCH", "/api/v1/persistentvolumes/" + name, patch.dump(),
                           "application/merge-patch+json");
    ASSERT_EQ(r.code, 200) << r.body;
  }

  // Patches through the client as the controller does: again after each
  // failure, until `limit`.
  base::Error AnnotateThroughClient(const std::string& name, const std::string& key,
                                    const std::string& v, std::chrono::seconds limit) {
    json patch = {{"metadata", {{"annotations", {{key, v}}}}}};
    base::Error err;
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      std::string out;
      err = client_->Patch(kBackground, kPersistentVolumes, "", name, kMergePatch, patch.dump(),
                           &out);
      if (!err) return {};
      std::this_thread::sleep_for(50ms);
    }
    return err;
  }

  // Lists of PVs the server served since request `since`.
  int PvListsSince(int64_t since) {
    int n = 0;
    for (const json& r : sim_->Requests()) {
      if (r.value("seq", int64_t(0)) > since && r.value("method", "") == "GET" &&
          r.value("path", "") == "/api/v1/persistentvolumes" &&
          r.value("query", "").find("watch") == std::string::npos)
        ++n;
    }
    return n;
  }
  int64_t LastRequest() {
    int64_t seq = 0;
    for (const json& r : sim_->Requests()) seq = std::max(seq, r.value("seq", int64_t(0)));
    return seq;
  }

  static std::unique_ptr<sim::SimProcess> sim_;
  static std::unique_ptr<testnet::Http2Front> front_;
  std::unique_ptr<testnet::FaultyProxy> proxy_;
  RestConfig config_;
  std::string prefix_;
  ClientPtr client_;
  InformerFactoryPtr factory_;
  Informer* pvs_ = nullptr;
};
std::unique_ptr<sim::SimProcess> TransportTest::sim_;
std::unique_ptr<testnet::Http2Front> TransportTest::front_;

TEST_P(TransportTest, FrozenConnectionsAreReplacedAndTheWatchResumes) {
  std::string pv = Pv("frozen");
  ASSERT_TRUE(fakes::Eventually([&] { return InCache(pv); }, 10s));
  int64_t before = LastRequest();

  proxy_->FreezeOpenConnections();
  auto frozen = Clock::now();
  AnnotateAtServer(pv, "user/iops", "4000");
  // A request made on the dead path fails within its own time-out; made
  // again, it goes over a new connection.
  base::Error err = AnnotateThroughClient(pv, "client/mark", "1", kBar);
  EXPECT_FALSE(err) << err.message();
  EXPECT_LT(Clock::now() - frozen, kBar);

  EXPECT_TRUE(fakes::Eventually([&] { return Cached(pv, "user/iops") == "4000"; }, kBar))
      << "the watch did not resume";
  EXPECT_TRUE(fakes::Eventually([&] { return Cached(pv, "client/mark") == "1"; }, 5s));
  EXPECT_LT(Clock::now() - frozen, kBar);
  // It went on from where it was: no list.
  EXPECT_EQ(PvListsSince(before), 0);
}

TEST_P(TransportTest, ServerThatNeverAnswersTlsLosesNothing) {
  std::string pv = Pv("blackhole");
  ASSERT_TRUE(fakes::Eventually([&] { return InCache(pv); }, 10s));

  proxy_->SetBlackHole(true);
  proxy_->FreezeOpenConnections();
  AnnotateAtServer(pv, "user/iops", "1000");
  std::string out;
  auto start = Clock::now();
  EXPECT_TRUE(client_->Get(kBackground, kPersistentVolumes, "", pv, &out)) << "no server answered";
  EXPECT_LT(Clock::now() - start, 10s) << "the connect time-out covers the handshake";
  AnnotateAtServer(pv, "user/iops", "2000");

  proxy_->SetBlackHole(false);
  auto healed = Clock::now();
  EXPECT_TRUE(fakes::Eventually([&] { return Cached(pv, "user/iops") == "2000"; }, kBar));
  EXPECT_LT(Clock::now() - healed, kBar);
  EXPECT_FALSE(client_->Get(kBackground, kPersistentVolumes, "", pv, &out));
}

TEST_P(TransportTest, ConnectionsCutEverySecondLoseNothing) {
  std::string pv = Pv("cut");
  std::atomic<bool> stop{false};
  std::thread cutter([&] {
    while (!stop) {
      std::this_thread::sleep_for(700ms);
      proxy_->CutAll();
    }
  });
  for (int i = 1; i <= 8; ++i) {
    base::Error err = AnnotateThroughClient(pv, "client/n", std::to_string(i), kBar);
    EXPECT_FALSE(err) << err.message();
    AnnotateAtServer(pv, "user/n", std::to_string(i));
    std::this_thread::sleep_for(300ms);
  }
  stop = true;
  cutter.join();
  EXPECT_TRUE(fakes::Eventually(
      [&] { return Cached(pv, "client/n") == "8" && Cached(pv, "user/n") == "8"; }, kBar));
}

// Over HTTP/2 every request and watch shares one connection, beside the
// one the streamed listing had to itself; over HTTP/1.1 each watch holds
// one of its own.
TEST_P(TransportTest, ConnectionsInUse) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::string pv = Pv("conns");
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      std::string out;
      if (client_->Get(kBackground, kPersistentVolumes, "", pv, &out)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  if (GetParam() == Protocol::kHttp2) {
    EXPECT_EQ(proxy_->accepted(), 2);
  } else {
    EXPECT_GE(proxy_->accepted(), 2);  // the watch's and at least one for the requests
  }
}

// A handler slower than the stream: over HTTP/1.1 the transfer pauses once
// the bytes held back for it pass their limit, and goes on where it
// stopped. (Last: it leaves many objects behind.)
TEST_P(TransportTest, SlowWatchHandlerPausesTheStreamAndLosesNothing) {
  // Over HTTP/2 nothing pauses: the bytes are only held.
  if (GetParam() == Protocol::kHttp2) GTEST_SKIP() << "HTTP/1.1 only";
  const long kCount = 12000;  // about 1.1 kB each: more than the 8 MiB held back
  json pv = {{"apiVersion", "v1"},
             {"kind", "PersistentVolume"},
             {"metadata",
              {{"name", prefix_ + "-bulk-$i"}, {"annotations", {{"pad", std::string(1000, 'x')}}}}},
             {"spec", {{"csi", {{"driver", "disk.csi.example"}, {"volumeHandle", "vol-$i"}}}}}};
  base::Error err = sim_->BulkCreate("", "persistentvolumes", "", pv, kCount);
  ASSERT_FALSE(err) << err.message();

  // The simulator takes a while to send the first of so many objects: the
  // usual read-idle limit, not the fixture's short one.
  ClientPtr client;
  ASSERT_FALSE(NewClient(config_, {}, &client));
  WatchOptions o;
  o.resourceVersion = "0";  // every object first, as ADDED
  long seen = 0;
  auto ctx = base::Context::Background();
  err = client->Watch(kPersistentVolumes, "", o, ctx, [&](const WatchEvent& ev) {
    if (seen == 0) std::this_thread::sleep_for(4s);  // the bytes pile up meanwhile
    if (ev.type == "ADDED" && ev.object.find(prefix_ + "-bulk-") != std::string::npos) ++seen;
    return seen < kCount;
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(seen, kCount);
}

INSTANTIATE_TEST_SUITE_P(Protocols, TransportTest,
                         ::testing::Values(Protocol::kHttp1, Protocol::kHttp2), Name);

}  // namespace
}  // namespace corvane::kube
