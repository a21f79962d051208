// The admission policies of deploy/admission on the real API server, written
// to as a user writes (the real kubectl): which claim writes they refuse and
// with what message, the warn-only roll-out, their behaviour with a missing or
// broken ConfigMap, and that a request they admit is still applied by corvane.
//
// The policies are rendered through an overlay of the test's own, as an
// operator's overlay would: the namespace is the test's and the names carry a
// prefix of the test's. Since the shared control plane serves the other
// tests, the overlay also limits the requests binding to the test's namespace.
#include <gmock/gmock.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tests/realcluster/fixture.h"

namespace corvane::realcluster {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kIops[] = "disk.csi.example/iops";
// A class that exists nowhere: claims that name it stay pending, as do the
// claims of a storage class without a provisioner.
constexpr char kNoProvisioner[] = "corvane-admission-none";

// kube-apiserver (1.36 and older) watches the params of the policies of one paramKind
// with an informer that it stops when the last binding of such a policy goes,
// and never runs again: its informer factory counts it as started (1.37 asks
// the server itself for a ConfigMap that its stopped cache lacks). A policy
// installed after that finds no ConfigMap, and with parameterNotFoundAction
// Allow it admits everything. The scenarios remove their policies, and the
// next one installs its own up to a few seconds later; so that the informer
// of ConfigMaps outlives them all, this policy of paramKind ConfigMap stays
// on the shared server for good. It checks nothing: no namespace has the
// label that its binding selects.
constexpr char kParamsKeeper[] = R"(
apiVersion: admissionregistration.k8s.io/v1
kind: ValidatingAdmissionPolicy
metadata: {name: corvane-test-keeps-configmap-params}
spec:
  paramKind: {apiVersion: v1, kind: ConfigMap}
  matchConstraints:
    resourceRules:
      - {apiGroups: [""], apiVersions: [v1], operations: [CREATE], resources: [configmaps]}
  validations:
    - expression: "true"
---
apiVersion: admissionregistration.k8s.io/v1
kind: ValidatingAdmissionPolicyBinding
metadata: {name: corvane-test-keeps-configmap-params}
spec:
  policyName: corvane-test-keeps-configmap-params
  paramRef: {name: none, namespace: default, parameterNotFoundAction: Allow}
  validationActions: [Deny]
  matchResources:
    namespaceSelector: {matchLabels: {corvane-test-selects: nothing}}
)";

// A claim that nothing binds.
json Claim(const std::string& name, const std::map<std::string, std::string>& annotations = {},
           const std::string& attributesClass = "") {
  json claim = {{"apiVersion", "v1"},
                {"kind", "PersistentVolumeClaim"},
                {"metadata", {{"name", name}}},
                {"spec",
                 {{"accessModes", {"ReadWriteOnce"}},
                  {"resources", {{"requests", {{"storage", "1Gi"}}}}},
                  {"storageClassName", kNoProvisioner}}}};
  if (!annotations.empty()) claim["metadata"]["annotations"] = annotations;
  if (!attributesClass.empty()) claim["spec"]["volumeAttributesClassName"] = attributesClass;
  return claim;
}

std::string Emit(const std::vector<YAML::Node>& docs) {
  std::string out;
  for (const auto& d : docs) {
    YAML::Emitter e;
    e << d;
    out += std::string("---\n") + e.c_str() + "\n";
  }
  return out;
}

class AdmissionTest : public RealClusterTest {
 protected:
  struct Install {
    std::string prefix;  // the overlay's namePrefix, after the test's namespace
    bool warn = false;   // with the roll-out component
    // The ConfigMap's data; unset: the shipped one.
    std::optional<std::map<std::string, std::string>> patterns;
  };

  // The policies are admissionregistration.k8s.io/v1, served from 1.30, and
  // their rules sort lists, which the server's CEL takes from 1.35.
  void SetUp() override {
    if (const ControlPlane* shared = SharedControlPlane::Get(); shared != nullptr) {
      const std::string release = shared->Setting("KUBE_RELEASE");
      if (shared->Setting("VALIDATING_ADMISSION_POLICY_API") != "admissionregistration.k8s.io/v1") {
        GTEST_SKIP() << release << " serves no ValidatingAdmissionPolicy v1";
      }
      if (shared->Setting("CEL_LIST_SORT") != "true") {
        GTEST_SKIP() << release << " refuses the policies: its CEL has no sort() on lists";
      }
    }
    RealClusterTest::SetUp();
    if (HasFatalFailure()) return;
    CommandResult r = cp().Kubectl({"apply", "-f", "-"}, kParamsKeeper);
    ASSERT_EQ(r.status, 0) << "the keeper of the ConfigMap params was refused: " << r.errors;
  }

  void TearDown() override {
    for (const auto& objects : installed_) {
      cp().Kubectl({"delete", "--ignore-not-found", "--wait=false", "-f", "-"}, objects);
    }
    RealClusterTest::TearDown();
  }

  std::string Prefix(const std::string& prefix) const { return ns_ + "-" + prefix; }
  std::string PatternsName(const std::string& prefix) const {
    return Prefix(prefix) + "corvane-request-patterns";
  }

  // `kubectl kustomize` of an overlay in the test's folder that adds the
  // component (and the roll-out component) to nothing else.
  std::vector<YAML::Node> Render(const Install& in) {
    namespace fs = std::filesystem;
    const std::string dir = dir_ + "/overlay-" + in.prefix;
    fs::create_directories(dir);
    const std::string component =
        fs::relative(SourceDir() + "/deploy/admission", dir).string();
    std::ofstream k(dir + "/kustomization.yaml");
    k << "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\n"
      << "namespace: " << ns_ << "\nnamePrefix: " << Prefix(in.prefix) << "\n"
      << "components:\n  - " << component << "\n";
    if (in.warn) k << "  - " << component << "/warn\n";
    k << "patches:\n"
      << "  - target: {kind: ValidatingAdmissionPolicyBinding, name: corvane-pvc-requests}\n"
      << "    patch: |-\n"
      << "      - op: add\n"
      << "        path: /spec/matchResources\n"
      << "        value: {namespaceSelector: {matchLabels: {kubernetes.io/metadata.name: "
      << ns_ << "}}}\n";
    k.close();
    CommandResult r = cp().Kubectl({"kustomize", dir});
    EXPECT_EQ(r.status, 0) << r.errors;
    std::vector<YAML::Node> docs;
    for (const auto& d : YAML::LoadAll(r.output)) {
      if (!d.IsNull()) docs.push_back(d);
    }
    return docs;
  }

  // Applies the policies, waits until they are in force, then writes the
  // ConfigMap (which the patterns policy must admit) unless `withConfigMap`
  // is false, and waits until the requests policy acts on it.
  void Apply(const Install& in, bool withConfigMap = true) {
    std::vector<YAML::Node> policies, configMap;
    for (const auto& d : Render(in)) {
      (d["kind"].as<std::string>() == "ConfigMap" ? configMap : policies).push_back(d);
    }
    ASSERT_EQ(configMap.size(), 1u);
    if (in.patterns) {
      configMap[0]["data"] = YAML::Node(YAML::NodeType::Map);
      for (const auto& [k, v] : *in.patterns) configMap[0]["data"][k] = v;
    }
    installed_.push_back(Emit(policies));
    CommandResult r = cp().Kubectl({"apply", "-f", "-"}, installed_.back());
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_TRUE(Eventually(
        [&] {
          return WritePatterns(in.prefix, {}, /*dryRun=*/true).errors.find("_driver must be") !=
                 std::string::npos;
        },
        30s))
        << "the patterns policy did not come into force";
    if (!withConfigMap) return;
    r = cp().Kubectl({"apply", "-f", "-"}, Emit(configMap));
    ASSERT_EQ(r.status, 0) << "the ConfigMap was refused: " << r.errors;
    const std::string driver = configMap[0]["data"]["_driver"].as<std::string>();
    ASSERT_TRUE(Eventually([&] { return CreateClaim(ProbeClaim(driver), true).status != 0; }, 30s))
        << "the requests policy did not come into force";
  }

  // A claim with a request for an attribute that no driver has.
  json ProbeClaim(const std::string& driver) const {
    return Claim("probe", {{driver + "/no-such-attribute", "1"}});
  }

  CommandResult CreateClaim(const json& claim, bool dryRun = false) const {
    std::vector<std::string> args = {"create", "-n", ns_, "-f", "-"};
    if (dryRun) args.push_back("--dry-run=server");
    return cp().Kubectl(args, claim.dump());
  }

  CommandResult WritePatterns(const std::string& prefix,
                              const std::map<std::string, std::string>& data, bool dryRun) const {
    json cm = {{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", PatternsName(prefix)}, {"namespace", ns_}}},
               {"data", data}};
    std::vector<std::string> args = {"apply", "-f", "-"};
    if (dryRun) args.push_back("--dry-run=server");
    return cp().Kubectl(args, cm.dump());
  }

  // `kubectl <args>` on a claim of the test's namespace, e.g.
  // {"annotate", "--overwrite"} with "data" and {"k=v"}.
  CommandResult OnClaim(std::vector<std::string> verb, const std::string& claim,
                        const std::vector<std::string>& rest) const {
    verb.insert(verb.end(), {"-n", ns_, "pvc", claim});
    verb.insert(verb.end(), rest.begin(), rest.end());
    return cp().Kubectl(verb);
  }

  std::map<std::string, std::string> Annotations(const std::string& claim) const {
    json got =
        cp().Request("GET", "/api/v1/namespaces/" + ns_ + "/persistentvolumeclaims/" + claim).Json();
    std::map<std::string, std::string> out;
    if (!got.is_object()) return out;
    const json annotations = got["metadata"].value("annotations", json::object());
    for (const auto& [k, v] : annotations.items()) out[k] = v.get<std::string>();
    return out;
  }

  std::vector<std::string> installed_;  // what TearDown deletes
};

// A case is one write of a user: either the creation of its claim (no
// `verb`), or a change by kubectl of its claim, which was stored before the
// policies were installed (so it may hold what they would refuse today).
TEST_F(AdmissionTest, RefusesWhatCannotBeAppliedAndAdmitsTheRest) {
  const std::string badIops =
      "disk.csi.example/iops: disk.csi.example does not accept \"fast\", the value of iops must "
      "match [0-9]{3,6}";
  const std::string useClass =
      "the claim uses the VolumeAttributesClass gold, so its volume is modified through the "
      "class, not through annotations: instead of disk.csi.example/iops, set "
      "spec.volumeAttributesClassName to a class with the properties you need";
  struct Case {
    const char* name;
    json claim;
    std::vector<std::string> verb;  // empty: the case creates the claim
    std::vector<std::string> rest;
    std::string denied;  // empty: admitted
    bool bound = false;  // the claim is bound to a volume (its class can change only then)
  };
  const std::vector<std::string> annotate = {"annotate", "--overwrite"};
  std::vector<Case> cases = {
      {"a valid request", Claim("valid"), annotate, {std::string(kIops) + "=4000"}, ""},
      {"an attribute the driver does not have", Claim("typo"), annotate,
       {"disk.csi.example/iosp=4000"},
       "disk.csi.example/iosp: disk.csi.example has no attribute \"iosp\", only iops, "
       "throughput, type"},
      {"a value out of the pattern", Claim("value"), annotate, {std::string(kIops) + "=fast"},
       badIops},
      {"a value that matches only in part", Claim("partial"), annotate,
       {"disk.csi.example/type=gp3x"},
       "disk.csi.example/type: disk.csi.example does not accept \"gp3x\", the value of type must "
       "match gp3|io2"},
      {"a status key", Claim("status"), annotate, {std::string(kIops) + "-status=fast"}, ""},
      {"another driver's prefix", Claim("other"), annotate, {"other.csi.example/iosp=fast"}, ""},
      {"a driver name that only begins alike", Claim("alike"), annotate,
       {"disk.csi.example2/iosp=fast"}, ""},
      {"an unrelated annotation", Claim("unrelated"), annotate, {"example.com/owner=me"}, ""},
      {"a claim created with a bad request", Claim("created", {{kIops, "fast"}}), {}, {},
       badIops},
      {"a claim created with a class", Claim("class", {}, "gold"), {}, {}, ""},
      {"a claim created with a class and a request",
       Claim("class-request", {{kIops, "4000"}}, "gold"), {}, {}, useClass},
      {"a request on a claim with a class", Claim("has-class", {}, "gold"), annotate,
       {std::string(kIops) + "=4000"}, useClass},
      {"a class set on a claim with requests", Claim("gets-class", {{kIops, "4000"}}),
       {"patch", "--type=merge"}, {"-p", R"({"spec":{"volumeAttributesClassName":"gold"}})"},
       "the claim holds the modification requests disk.csi.example/iops, which are not applied "
       "to a claim that uses a VolumeAttributesClass: remove them first (kubectl annotate pvc "
       "gets-class disk.csi.example/iops-), then set spec.volumeAttributesClassName to gold",
       /*bound=*/true},
      {"another change of a claim with an old bad request", Claim("old", {{kIops, "fast"}}),
       {"label"}, {"team=storage"}, ""},
      {"a valid request beside an old bad one", Claim("old-beside", {{kIops, "fast"}}), annotate,
       {"disk.csi.example/type=io2"}, ""},
      {"an old bad request changed to another bad one", Claim("old-changed", {{kIops, "fast"}}),
       annotate, {std::string(kIops) + "=faster"},
       "disk.csi.example/iops: disk.csi.example does not accept \"faster\", the value of iops "
       "must match [0-9]{3,6}"},
      {"an old bad request removed", Claim("old-removed", {{kIops, "fast"}}), annotate,
       {std::string(kIops) + "-"}, ""},
  };
  for (const auto& c : cases) {
    if (c.verb.empty()) continue;
    if (c.bound) {
      const std::string name = c.claim["metadata"]["name"];
      ASSERT_NO_FATAL_FAILURE(CreateBoundClaim(name, "pv-" + ns_, "vol-" + ns_));
      for (const auto& [k, v] : c.claim["metadata"]["annotations"].items()) {
        Annotate(name, k, v.get<std::string>());
      }
      continue;
    }
    CommandResult r = CreateClaim(c.claim);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.errors;
  }
  Apply({});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string claim = c.claim["metadata"]["name"];
    CommandResult r = c.verb.empty() ? CreateClaim(c.claim) : OnClaim(c.verb, claim, c.rest);
    if (c.denied.empty()) {
      EXPECT_EQ(r.status, 0) << r.errors;
      continue;
    }
    EXPECT_NE(r.status, 0);
    // What kubectl prints: the claim, the policy, its binding and the reason.
    EXPECT_THAT(r.errors, HasSubstr("persistentvolumeclaims \"" + claim + "\" is invalid"));
    EXPECT_THAT(r.errors, HasSubstr("ValidatingAdmissionPolicy '" + Prefix("") +
                                    "corvane-pvc-requests' with binding '" + Prefix("") +
                                    "corvane-pvc-requests' denied request: " + c.denied));
  }
  EXPECT_EQ(Annotations("valid").at(kIops), "4000");
  EXPECT_EQ(Annotations("value").count(kIops), 0u);
  EXPECT_EQ(Annotations("old-changed").at(kIops), "fast");
}

// The roll-out: a bad request is stored, and kubectl shows the reason.
TEST_F(AdmissionTest, WarnModeWarnsAndStores) {
  ASSERT_EQ(CreateClaim(Claim("data")).status, 0);
  Install in;
  in.warn = true;
  // In warn mode the probe is not refused: wait for its warning instead.
  std::vector<YAML::Node> docs = Render(in);
  installed_.push_back(Emit(docs));
  CommandResult r = cp().Kubectl({"apply", "-f", "-"}, installed_.back());
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_TRUE(Eventually(
      [&] {
        CommandResult p = CreateClaim(ProbeClaim("disk.csi.example"), true);
        return p.status == 0 && p.errors.find("no-such-attribute") != std::string::npos;
      },
      30s));

  r = OnClaim({"annotate", "--overwrite"}, "data", {std::string(kIops) + "=fast"});
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_THAT(r.errors, HasSubstr("Warning: Validation failed for ValidatingAdmissionPolicy '" +
                                  Prefix("") + "corvane-pvc-requests' with binding '" +
                                  Prefix("") + "corvane-pvc-requests': disk.csi.example/iops: "
                                  "disk.csi.example does not accept \"fast\", the value of "
                                  "iops must match [0-9]{3,6}"));
  EXPECT_THAT(r.output, HasSubstr("annotated"));
  EXPECT_EQ(Annotations("data").at(kIops), "fast");
}

// Two drivers' components in one cluster, each under its own prefix: each
// checks its own driver's requests with its own ConfigMap.
TEST_F(AdmissionTest, SeveralDriversEachCheckTheirOwnRequests) {
  ASSERT_EQ(CreateClaim(Claim("data")).status, 0);
  Install disk, file;
  disk.prefix = "disk-";
  file.prefix = "file-";
  file.patterns = {{"_driver", "file.csi.example"}, {"tier", "hot|cold"}};
  Apply(disk);
  Apply(file);
  struct {
    const char* annotation;
    const char* binding;  // the prefix of the binding that refuses it; "" when admitted
    const char* message;
  } cases[] = {
      {"disk.csi.example/iops=4000", "", ""},
      {"file.csi.example/tier=cold", "", ""},
      {"disk.csi.example/tier=cold", "disk-", "disk.csi.example has no attribute \"tier\""},
      {"file.csi.example/iops=4000", "file-",
       "file.csi.example has no attribute \"iops\", only tier"},
      {"file.csi.example/tier=warm", "file-", "the value of tier must match hot|cold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.annotation);
    CommandResult r = OnClaim({"annotate", "--overwrite"}, "data", {c.annotation});
    if (*c.binding == '\0') {
      EXPECT_EQ(r.status, 0) << r.errors;
      continue;
    }
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.errors, HasSubstr("binding '" + Prefix(c.binding) +
                                    "corvane-pvc-requests' denied request"));
    EXPECT_THAT(r.errors, HasSubstr(c.message));
  }
}

// The ConfigMap is checked when it is written: the shipped one passes, and
// each mistake is refused with its reason.
TEST_F(AdmissionTest, PatternsAreCheckedWhenWritten) {
  Apply({});  // writes the shipped ConfigMap, which must be admitted
  const std::map<std::string, std::string> shipped = {
      {"_driver", "disk.csi.example"}, {"iops", "[0-9]{3,6}"}};
  struct {
    const char* name;
    std::map<std::string, std::string> data;
    const char* denied;  // "" when admitted
  } cases[] = {
      {"a driver and a pattern", shipped, ""},
      {"no driver", {{"iops", "[0-9]+"}}, "_driver must be the name that the CSI driver reports"},
      {"a driver name that is not one", {{"_driver", "disk csi"}}, "_driver must be the name"},
      {"an unclosed bracket", {{"_driver", "disk.csi.example"}, {"iops", "[0-9"}},
       "missing closing ]: `[0-9`"},
      {"a look-ahead, which RE2 lacks", {{"_driver", "disk.csi.example"}, {"iops", "(?=1)[0-9]+"}},
       "invalid or unsupported Perl syntax"},
      {"an empty pattern", {{"_driver", "disk.csi.example"}, {"iops", ""}},
       "no pattern for iops (\".*\" accepts any value)"},
      {"a key that no annotation can have", {{"_driver", "disk.csi.example"}, {"-iops", ".*"}},
       "not an attribute name: -iops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = WritePatterns("", c.data, /*dryRun=*/false);
    if (*c.denied == '\0') {
      EXPECT_EQ(r.status, 0) << r.errors;
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_THAT(r.errors, HasSubstr("with binding '" + PatternsName("") + "' denied request"));
      EXPECT_THAT(r.errors, HasSubstr(c.denied));
    }
  }
}

// A ConfigMap that is missing, or broken (stored while its policy was not
// there), never refuses every claim: without it or without a driver name
// nothing is checked, and a pattern that is not valid fails only the
// requests for its own attribute.
TEST_F(AdmissionTest, MissingOrBrokenPatternsRefuseNoOtherClaim) {
  ASSERT_EQ(CreateClaim(Claim("data")).status, 0);
  Apply({});
  auto admitted = [&](const std::string& annotation) {
    return OnClaim({"annotate", "--overwrite", "--dry-run=server"}, "data", {annotation}).status ==
           0;
  };
  ASSERT_FALSE(admitted(std::string(kIops) + "=fast"));

  CommandResult r = cp().Kubectl({"delete", "-n", ns_, "configmap", PatternsName("")});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_TRUE(Eventually([&] { return admitted(std::string(kIops) + "=fast"); }, 30s))
      << "a claim was refused without the ConfigMap";

  // Broken ConfigMaps get in only while their own policy's binding is gone.
  r = cp().Kubectl({"delete", "validatingadmissionpolicybinding", PatternsName("")});
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_TRUE(Eventually([&] { return WritePatterns("", {}, true).status == 0; }, 30s));

  r = WritePatterns("", {{"_driver", "disk.csi.example"}, {"iops", "[0-9"}, {"type", "gp3|io2"}},
                    false);
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_TRUE(Eventually([&] { return !admitted("disk.csi.example/type=gp4"); }, 30s));
  EXPECT_TRUE(admitted("disk.csi.example/type=gp3"));
  EXPECT_TRUE(admitted("example.com/owner=me"));
  r = OnClaim({"annotate", "--overwrite"}, "data", {std::string(kIops) + "=4000"});
  EXPECT_NE(r.status, 0) << "a request whose pattern cannot be evaluated is refused";
  EXPECT_THAT(r.errors, HasSubstr("error parsing regexp: missing closing ]"));

  // No driver named: nothing is checked.
  r = WritePatterns("", {{"iops", "[0-9"}, {"type", "gp3|io2"}}, false);
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_TRUE(Eventually([&] { return admitted("disk.csi.example/type=gp4"); }, 30s));
  EXPECT_TRUE(admitted(std::string(kIops) + "=fast"));
}

// corvane's own work goes through the policy too (the controller-manager's
// binding of the claim is an update of it): a valid request is applied as
// without the policy.
TEST_F(AdmissionTest, AnAdmittedRequestIsApplied) {
  Apply({});
  StartLeading();
  CreateBoundClaim("data", "pv-" + ns_, "vol-" + ns_);
  CommandResult r = OnClaim({"annotate", "--overwrite"}, "data", {std::string(kIops) + "=fast"});
  ASSERT_NE(r.status, 0);
  Annotate("data", kIops, "4000");
  ASSERT_TRUE(Eventually([&] { return PvAnnotation("pv-" + ns_, kIops) == "4000"; }, 30s))
      << Diagnostics();
  auto calls = DriverCalls("vol-" + ns_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["parameters"], json({{"iops", "4000"}}));
}

}  // namespace
}  // namespace corvane::realcluster
