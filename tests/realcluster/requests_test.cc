// Requests on the real control plane, made as a user makes them (the real
// kubectl), with corvane running as the deployment's ServiceAccount: what the
// server stores of its patches and events is read back from the server.
#include <gmock/gmock.h>

#include <filesystem>

#include "tests/realcluster/fixture.h"

namespace corvane::realcluster {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

// The part after the slash reaches the driver as the parameter name: this annotation with value
// 4000 arrives as {"iops": "4000"}.
constexpr char kIops[] = "disk.csi.example/iops";

class RequestsTest : public RealClusterTest {
 protected:
  json Claim(const std::string& name) const {
    return cp().Request("GET", "/api/v1/namespaces/" + ns_ + "/persistentvolumeclaims/" + name).Json();
  }
  // Keeps duplicates, so that a test can count how often a reason was stored.
  std::vector<std::string> Reasons(const std::string& pvc) const {
    std::vector<std::string> out;
    for (const auto& e : Events(pvc)) out.push_back(e.value("reason", ""));
    return out;
  }
};

TEST_F(RequestsTest, RequestIsAppliedOnceAndTheServerStoresBothEvents) {
  StartLeading();
  CreateBoundClaim("data", "pv-" + ns_, "vol-" + ns_);
  Annotate("data", kIops, "4000");
  ASSERT_TRUE(Eventually([&] { return PvAnnotation("pv-" + ns_, kIops) == "4000"; }, 30s));
  ASSERT_TRUE(Eventually([&] { return Events("data").size() == 2; }, 30s));

  auto calls = DriverCalls("vol-" + ns_);
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0]["parameters"], json({{"iops", "4000"}}));
  // A server that speaks the streamed listing (kube-apiserver from 1.34,
  // and 1.32) fills every cache from one stream and lists no page, the
  // volumes' and claims' in protobuf; one whose WatchList gate is off by
  // default refuses it, and each cache says once that it lists in pages.
  const bool streamed = cp().Setting("WATCH_LIST_DEFAULT") != "false";
  for (const std::string cache :
       std::vector<std::string>{"persistentvolumes", "persistentvolumeclaims",
                                std::string("leases in ") + kPodNamespace}) {
    const std::string encoding = cache.starts_with("leases") ? " in JSON" : " in protobuf";
    const std::string want =
        streamed ? ": filled by one streamed watch" + encoding : ": listing in pages";
    EXPECT_NE(corvane_->Log().find("watch cache of " + cache + want), std::string::npos)
        << corvane_->Log();
  }
  if (streamed) {
    EXPECT_EQ(corvane_->Log().find("listing in pages"), std::string::npos) << corvane_->Log();
  }

  const json claim = Claim("data");
  struct {
    const char* reason;
    const char* message;
  } want[] = {
      {"VolumeModificationStarted", "External modifier is modifying volume pv-"},
      {"VolumeModificationSuccessful", "External modifier has successfully modified volume pv-"},
  };
  auto events = Events("data");
  std::sort(events.begin(), events.end(), [](const json& a, const json& b) {
    return a.value("reason", "") < b.value("reason", "");
  });
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].reason);
    const json& e = events[i];
    EXPECT_EQ(e["reason"], want[i].reason);
    EXPECT_EQ(e["type"], "Normal");
    EXPECT_EQ(e["message"], std::string(want[i].message) + ns_);
    EXPECT_EQ(e["involvedObject"]["kind"], "PersistentVolumeClaim");
    EXPECT_EQ(e["involvedObject"]["namespace"], ns_);
    EXPECT_EQ(e["involvedObject"]["uid"], claim["metadata"]["uid"]);
    EXPECT_EQ(e["metadata"]["namespace"], ns_);
    EXPECT_EQ(e["count"], 1);
    EXPECT_FALSE(e["source"].value("component", "").empty()) << e.dump();
    EXPECT_FALSE(e.value("firstTimestamp", "").empty()) << e.dump();
  }

}

TEST_F(RequestsTest, FailingCallsAreRetriedWithBackOffUntilTheyPass) {
  // StartLeading starts the driver without flags, so its steps are spelled out here to pass the
  // failures to the driver and the longer first wait to corvane.
  StartDriver({"--fail-modify=Internal:disk busy", "--fail-modify-times=3"});
  LeadWith(host_);
  StartCorvane({"--retry-interval-start=500ms"});
  ASSERT_TRUE(corvane_->WaitForLog("\"Starting external modifier\"", 30s));
  CreateBoundClaim("slow", "pv-" + ns_, "vol-" + ns_);
  // Taken before the request is made, so the measured span covers every wait. 500 + 1000 + 2000 ms
  // gives the 3500 ms checked below; the calls and the polling can only lengthen it.
  const auto asked = std::chrono::steady_clock::now();
  Annotate("slow", kIops, "5000");
  ASSERT_TRUE(Eventually([&] { return PvAnnotation("pv-" + ns_, kIops) == "5000"; }, 60s));
  // Three failures, then success; the waits between them grew: 500 ms,
  // 1 s, 2 s at the least.
  EXPECT_THAT(DriverCalls("vol-" + ns_), SizeIs(4));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 3500ms);
  // The failures became one Warning event that the server counted up.
  ASSERT_TRUE(Eventually(
      [&] {
        // The count has to reach exactly 3, one for each failed call, on a single event; three
        // separate events with count 1 would not pass.
        for (const auto& e : Events("slow"))
          if (e.value("reason", "") == "VolumeModificationFailed" && e.value("count", 0) == 3)
            return true;
        return false;
      },
      30s))
      << ::testing::PrintToString(Events("slow"));
  for (const auto& e : Events("slow")) {
    if (e.value("reason", "") != "VolumeModificationFailed") continue;
    EXPECT_EQ(e["type"], "Warning");
    EXPECT_THAT(e.value("message", ""), HasSubstr("disk busy"));
  }
  // The success event may be stored later than the annotation, hence another wait. Exactly one is
  // expected, despite the four calls.
  EXPECT_TRUE(Eventually([&] {
    auto r = Reasons("slow");
    return std::count(r.begin(), r.end(), "VolumeModificationSuccessful") == 1;
  }));
}

TEST_F(RequestsTest, ClaimOfAVolumeAttributesClassIsRefused) {
  // Before 1.34 the class is served by an alpha or beta API behind a gate
  // (scripts/controlplane turns both on); before 1.29 it does not exist.
  const std::string api = cp().Setting("VOLUME_ATTRIBUTES_CLASS_API");
  if (api.empty()) {
    GTEST_SKIP() << cp().Setting("KUBE_RELEASE") << " has no VolumeAttributesClass";
  }
  json vac = {{"apiVersion", api},
              {"kind", "VolumeAttributesClass"},
              {"metadata", {{"name", "gold-" + ns_}}},
              {"driverName", kDriverName},
              {"parameters", {{"iops", "9000"}}}};
  ASSERT_FALSE(cp().Create("/apis/" + api + "/volumeattributesclasses", vac));
  StartLeading();
  CreateBoundClaim("gold", "pv-" + ns_, "vol-" + ns_, {{"volumeAttributesClassName", "gold-" + ns_}},
                   {{"volumeAttributesClassName", "gold-" + ns_}});
  // A server with the gate off drops the field without a word: the claim
  // would then hold no class, and the refusal below would test nothing.
  HttpResult stored =
      cp().Request("GET", "/api/v1/namespaces/" + ns_ + "/persistentvolumeclaims/gold");
  ASSERT_EQ(stored.code, 200) << stored.body;
  ASSERT_EQ(stored.Json()["spec"].value("volumeAttributesClassName", ""), "gold-" + ns_)
      << "the server did not keep spec.volumeAttributesClassName";
  Annotate("gold", kIops, "4000");
  ASSERT_TRUE(Eventually([&] { return !Events("gold").empty(); }, 30s));
  auto events = Events("gold");
  EXPECT_EQ(events[0]["type"], "Warning");
  EXPECT_EQ(events[0]["reason"], "VolumeModificationFailed");
  EXPECT_EQ(events[0]["message"], "Refusing to modify pv-" + ns_ +
                                      " (via annotation) because PVC gold has a VAC associated");
  EXPECT_THAT(DriverCalls("vol-" + ns_), SizeIs(0));
  EXPECT_EQ(PvAnnotation("pv-" + ns_, kIops), "");
}

TEST_F(RequestsTest, StatusPluginShowsTheClaimsOfTheRealServer) {
  StartLeading();
  CreateBoundClaim("done", "pv-done-" + ns_, "vol-done-" + ns_);
  Annotate("done", kIops, "4000");
  ASSERT_TRUE(Eventually([&] { return PvAnnotation("pv-done-" + ns_, kIops) == "4000"; }, 30s));
  // The plugin's output is checked for the success reason below, so the events must be on the
  // server before it runs.
  ASSERT_TRUE(Eventually([&] { return Events("done").size() == 2; }, 30s));

  // kubectl finds the plugin on the PATH, as an operator installs it.
  const std::string bin = dir_ + "/bin";
  std::filesystem::create_directories(bin);
  // CORVANE_BUILD_DIR must be set to the build tree. The link's name matters, since kubectl turns
  // "kubectl corvane" into a search for an executable called kubectl-corvane.
  std::filesystem::create_symlink(
      std::string(std::getenv("CORVANE_BUILD_DIR")) + "/cmd/kubectl-corvane/kubectl-corvane",
      bin + "/kubectl-corvane");
  // The plugin runs with the admin kubeconfig, so its reads are not logged as the ServiceAccount's
  // and cannot make one of corvane's rights look used.
  CommandResult r = RunCommand({cp().kubectl(), "corvane", "status", "-n", ns_}, "",
                               {"PATH=" + bin + ":" + std::getenv("PATH"),
                                "KUBECONFIG=" + cp().admin_kubeconfig()});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_THAT(r.output, HasSubstr("done"));
  EXPECT_THAT(r.output, HasSubstr("Applied"));
  EXPECT_THAT(r.output, HasSubstr("iops=4000"));
  EXPECT_THAT(r.output, HasSubstr("VolumeModificationSuccessful"));
}

// As in a pod whose projected token the kubelet renews: the file is
// replaced, and the old token stops being valid.
TEST_F(RequestsTest, RotatedTokenIsTakenUpWhileRunning) {
  // A failed ASSERT leaves only this lambda, not the test; a missing Secret then shows up when the
  // token is requested.
  auto secret = [&](const std::string& name) {
    json s = {{"apiVersion", "v1"},
              {"kind", "Secret"},
              {"metadata", {{"name", name}, {"namespace", kPodNamespace}}}};
    ASSERT_FALSE(cp().Create(std::string("/api/v1/namespaces/") + kPodNamespace + "/secrets", s));
  };
  // Both Secrets live in the pod's namespace, which tests share, so the test's namespace is part
  // of the name. Cut to 40 characters, it makes names of at most 49.
  const std::string first = "holder-1-" + ns_.substr(0, 40), second = "holder-2-" + ns_.substr(0, 40);
  secret(first);
  const std::string oldToken = CreateToken(first);
  // Replaces the unbound token from SetUp before corvane starts; that one would outlive the
  // deletion of the Secret, and the test would prove nothing.
  WriteKubeconfig(oldToken);
  StartLeading();
  CreateBoundClaim("a", "pv-a-" + ns_, "vol-a-" + ns_);
  Annotate("a", kIops, "1000");
  ASSERT_TRUE(Eventually([&] { return PvAnnotation("pv-a-" + ns_, kIops) == "1000"; }, 30s));

  secret(second);
  // The new token is in place before the old one is revoked, so the file names a valid token
  // throughout.
  WriteKubeconfig(CreateToken(second));
  CommandResult del = cp().Kubectl({"delete", "secret", "-n", kPodNamespace, first});
  ASSERT_EQ(del.status, 0) << del.errors;
  // The server caches a token's verdict for a few seconds.
  ASSERT_TRUE(Eventually([&] { return cp().RequestAs(oldToken, "GET", "/api").code == 401; }, 30s));

  // One claim is new and the other was known before the rotation, so both paths are tried. The
  // value 3000 differs from the earlier 1000, so the old annotation cannot satisfy the check.
  CreateBoundClaim("b", "pv-b-" + ns_, "vol-b-" + ns_);
  Annotate("b", kIops, "2000");
  Annotate("a", kIops, "3000");
  EXPECT_TRUE(Eventually([&] { return PvAnnotation("pv-b-" + ns_, kIops) == "2000"; }, 30s));
  EXPECT_TRUE(Eventually([&] { return PvAnnotation("pv-a-" + ns_, kIops) == "3000"; }, 30s));
  // Shows that the same process took up the token, without exiting on the way.
  EXPECT_TRUE(corvane_->Running());
}

}  // namespace
}  // namespace corvane::realcluster
