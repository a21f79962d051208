// Checks the deployment offline, the way an API server would reject it, so
// that a typo in a kind, a verb or a mount cannot land: the base and every
// overlay under deploy/overlays are rendered with the real `kubectl
// kustomize` (no server needed) and every rendering is checked as a whole;
// the corvane Component is rendered into a user's kustomization of a
// driver of their own.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "deploy/test_support.h"

namespace corvane::deploy {
namespace {

namespace fs = std::filesystem;

// The kinds a rendering may hold, with their only valid apiVersion.
const std::map<std::string, std::string> kApiVersions = {
    {"Namespace", "v1"},
    {"ServiceAccount", "v1"},
    {"Service", "v1"},
    {"ClusterRole", "rbac.authorization.k8s.io/v1"},
    {"ClusterRoleBinding", "rbac.authorization.k8s.io/v1"},
    {"Role", "rbac.authorization.k8s.io/v1"},
    {"RoleBinding", "rbac.authorization.k8s.io/v1"},
    {"Deployment", "apps/v1"},
    {"ServiceMonitor", "monitoring.coreos.com/v1"},
    {"PrometheusRule", "monitoring.coreos.com/v1"},
};
const std::set<std::string> kClusterScoped = {"Namespace", "ClusterRole", "ClusterRoleBinding"};

// What corvane uses of the cluster and of its container, from its own
// figures: bench/idle (VmRSS 23388 kB when idle, run of 2027-01-03) and
// bench/informers (about 0.66 KB per volume: a PV and its PVC cached).
constexpr double kIdleBytes = 23388.0 * 1024;
constexpr double kBytesPer10kVolumes = 6.6 * 1024 * 1024;

using Rights = std::map<std::pair<std::string, std::string>, std::set<std::string>>;

// What corvane uses, cluster-wide and in its namespace (the Lease).
const Rights kCorvaneClusterRights = {
    {{"", "persistentvolumes"}, {"list", "watch", "patch"}},
    {{"", "persistentvolumeclaims"}, {"list", "watch"}},
    {{"", "events"}, {"create", "patch"}},
};
const Rights kCorvaneLeaseRights = {
    {{"coordination.k8s.io", "leases"}, {"list", "watch"}},
};

// The objects of the corvane Component carry its name label; the driver's
// and the external-resizer's do not.
bool IsCorvanes(const YAML::Node& doc) {
  return doc["metadata"]["labels"]["app.kubernetes.io/name"].as<std::string>("") == "corvane";
}

// A rendering: the documents of one `kubectl kustomize` run.
struct Rendering {
  std::string dir;  // below deploy/
  std::vector<YAML::Node> docs;

  std::vector<YAML::Node> OfKind(const std::string& kind) const {
    std::vector<YAML::Node> out;
    for (const auto& d : docs) {
      if (d["kind"].as<std::string>() == kind) out.push_back(d);
    }
    return out;
  }
  // The one object of `kind`; a test failure when there is not exactly one.
  YAML::Node One(const std::string& kind) const {
    auto all = OfKind(kind);
    EXPECT_EQ(all.size(), 1u) << dir << ": objects of kind " << kind;
    return all.empty() ? YAML::Node() : all.front();
  }
  // The one object of `kind` that the corvane Component made, or the one
  // that it did not.
  YAML::Node OneOf(const std::string& kind, bool corvanes) const {
    std::vector<YAML::Node> all;
    for (const auto& d : OfKind(kind)) {
      if (IsCorvanes(d) == corvanes) all.push_back(d);
    }
    EXPECT_EQ(all.size(), 1u) << dir << ": objects of kind " << kind
                              << (corvanes ? " of corvane's" : " not of corvane's");
    return all.empty() ? YAML::Node() : all.front();
  }
};

// Renders the kustomization in `dir` with the real `kubectl kustomize`.
CommandResult Kustomize(const std::string& dir, Rendering* r) {
  CommandResult res = RunCommand({"kubectl", "kustomize", dir});
  if (res.status == 0) {
    for (const auto& doc : YAML::LoadAll(res.output)) {
      if (!doc.IsNull()) r->docs.push_back(doc);
    }
  }
  return res;
}

// The base and every overlay, rendered once for all the tests below.
const std::vector<Rendering>& Renderings() {
  static const std::vector<Rendering> all = [] {
    std::vector<Rendering> out;
    std::vector<std::string> dirs = {"base"};
    for (const auto& e : fs::directory_iterator(SourceDir() + "/deploy/overlays")) {
      if (e.is_directory()) dirs.push_back("overlays/" + e.path().filename().string());
    }
    for (const auto& dir : dirs) {
      Rendering r{dir, {}};
      CommandResult res = Kustomize(SourceDir() + "/deploy/" + dir, &r);
      if (res.status != 0) ADD_FAILURE() << "kubectl kustomize " << dir << " failed:\n" << res.errors;
      out.push_back(std::move(r));
    }
    return out;
  }();
  return all;
}

class ManifestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("kubectl")) GTEST_SKIP() << "kubectl is not on the PATH";
  }
};

std::set<std::string> Strings(const YAML::Node& seq) {
  std::set<std::string> out;
  for (const auto& s : seq) out.insert(s.as<std::string>());
  return out;
}

// (apiGroup, resource) -> verbs of a rule list.
Rights RightsOf(const YAML::Node& rules) {
  Rights out;
  for (const auto& rule : rules) {
    EXPECT_FALSE(rule["resourceNames"]) << "rules name no single objects";
    for (const auto& group : rule["apiGroups"]) {
      for (const auto& res : rule["resources"]) {
        auto& verbs = out[{group.as<std::string>(), res.as<std::string>()}];
        for (const auto& v : Strings(rule["verbs"])) verbs.insert(v);
      }
    }
  }
  return out;
}

YAML::Node Container(const YAML::Node& pod, const std::string& name) {
  for (const auto& c : pod["containers"]) {
    if (c["name"].as<std::string>() == name) return c;
  }
  ADD_FAILURE() << "no container " << name;
  return YAML::Node();
}

bool HasArg(const YAML::Node& c, const std::string& arg) {
  for (const auto& a : c["args"]) {
    if (a.as<std::string>() == arg) return true;
  }
  return false;
}

// A resource quantity ("64Mi", "1G", "100m", "2") as a number of units.
double Quantity(const std::string& q) {
  static const std::map<std::string, double> kSuffixes = {
      {"", 1},    {"m", 1e-3},    {"k", 1e3},        {"M", 1e6},
      {"G", 1e9}, {"Ki", 1024.0}, {"Mi", 1048576.0}, {"Gi", 1073741824.0},
  };
  size_t end = q.find_first_not_of("0123456789.");
  auto it = kSuffixes.find(q.substr(end == std::string::npos ? q.size() : end));
  EXPECT_NE(it, kSuffixes.end()) << "unknown quantity " << q;
  return it == kSuffixes.end() ? 0 : std::stod(q) * it->second;
}

TEST_F(ManifestsTest, EveryObjectHasAKnownKindAndVersionAndOneNamespace) {
  for (const auto& r : Renderings()) {
    SCOPED_TRACE(r.dir);
    ASSERT_FALSE(r.docs.empty());
    const std::string ns = r.One("ServiceAccount")["metadata"]["namespace"].as<std::string>("");
    EXPECT_FALSE(ns.empty());
    for (const auto& doc : r.docs) {
      const auto kind = doc["kind"].as<std::string>("");
      ASSERT_EQ(kApiVersions.count(kind), 1u) << "unexpected kind " << kind;
      EXPECT_EQ(doc["apiVersion"].as<std::string>(), kApiVersions.at(kind)) << kind;
      EXPECT_FALSE(doc["metadata"]["name"].as<std::string>("").empty()) << kind;
      // Everything namespaced lives beside the ServiceAccount: the Lease
      // role must be in the pod's namespace, where the Lease is.
      const std::string got = doc["metadata"]["namespace"].as<std::string>("");
      EXPECT_EQ(got, kClusterScoped.count(kind) ? "" : ns) << kind;
      // The example brings its namespace, so that it applies to a fresh
      // cluster, and an overlay moves it with everything else.
      if (kind == "Namespace") EXPECT_EQ(doc["metadata"]["name"].as<std::string>(), ns);
    }
  }
}

// corvane's roles grant what it uses; the external-resizer's, bound to the
// same account (a pod has one), what that sidecar publishes for itself.
TEST_F(ManifestsTest, RolesGrantCorvaneWhatItUsesAndTheResizerWhatItPublishes) {
  const Rights resizer_cluster = {
      {{"", "persistentvolumes"}, {"get", "list", "watch", "patch"}},
      {{"", "persistentvolumeclaims"}, {"get", "list", "watch"}},
      {{"", "pods"}, {"get", "list", "watch"}},
      {{"", "persistentvolumeclaims/status"}, {"patch"}},
      {{"", "events"}, {"list", "watch", "create", "update", "patch"}},
      {{"storage.k8s.io", "volumeattributesclasses"}, {"get", "list", "watch"}},
  };
  const Rights resizer_lease = {
      {{"coordination.k8s.io", "leases"}, {"get", "watch", "list", "delete", "update", "create"}},
  };
  for (const auto& r : Renderings()) {
    SCOPED_TRACE(r.dir);
    EXPECT_EQ(RightsOf(r.OneOf("ClusterRole", true)["rules"]), kCorvaneClusterRights);
    EXPECT_EQ(RightsOf(r.OneOf("Role", true)["rules"]), kCorvaneLeaseRights);
    EXPECT_EQ(RightsOf(r.OneOf("ClusterRole", false)["rules"]), resizer_cluster);
    EXPECT_EQ(RightsOf(r.OneOf("Role", false)["rules"]), resizer_lease);
  }
}

// Every role is bound, by exactly one binding of the right kind, to the
// pod's ServiceAccount and to nothing else.
void ExpectRolesBoundTo(const Rendering& r, const std::string& account, const std::string& ns) {
  for (const std::string binding : {"ClusterRoleBinding", "RoleBinding"}) {
    SCOPED_TRACE(binding);
    const std::string role_kind = binding == "RoleBinding" ? "Role" : "ClusterRole";
    std::map<std::string, bool> roles;  // name -> made by the corvane Component
    std::set<std::string> bound;
    for (const auto& role : r.OfKind(role_kind)) {
      roles[role["metadata"]["name"].as<std::string>()] = IsCorvanes(role);
    }
    for (const auto& b : r.OfKind(binding)) {
      EXPECT_EQ(b["roleRef"]["kind"].as<std::string>(), role_kind);
      EXPECT_EQ(b["roleRef"]["apiGroup"].as<std::string>(), "rbac.authorization.k8s.io");
      const std::string role = b["roleRef"]["name"].as<std::string>();
      ASSERT_EQ(roles.count(role), 1u) << "the binding names no rendered role: " << role;
      EXPECT_EQ(IsCorvanes(b), roles[role]) << role << " is bound by another's binding";
      EXPECT_TRUE(bound.insert(role).second) << role << " is bound twice";
      ASSERT_EQ(b["subjects"].size(), 1u);
      EXPECT_EQ(b["subjects"][0]["kind"].as<std::string>(), "ServiceAccount");
      EXPECT_EQ(b["subjects"][0]["name"].as<std::string>(), account);
      // A namespace overlay must move the subject along with the account.
      EXPECT_EQ(b["subjects"][0]["namespace"].as<std::string>(), ns);
      if (binding == "RoleBinding") {
        EXPECT_EQ(b["metadata"]["namespace"].as<std::string>(), ns);
      }
    }
    EXPECT_EQ(bound.size(), roles.size()) << "a role without a binding";
  }
}

TEST_F(ManifestsTest, BindingsNameTheRolesAndTheServiceAccount) {
  for (const auto& r : Renderings()) {
    SCOPED_TRACE(r.dir);
    const auto sa = r.One("ServiceAccount")["metadata"];
    ExpectRolesBoundTo(r, sa["name"].as<std::string>(), sa["namespace"].as<std::string>());
  }
}

TEST_F(ManifestsTest, ControllerPodRunsTheThreeContainersOnOneSocketFolder) {
  for (const auto& r : Renderings()) {
    SCOPED_TRACE(r.dir);
    const auto deploy = r.One("Deployment");
    const auto tmpl = deploy["spec"]["template"];
    // The selector must match the pod's labels or the API server refuses it.
    for (const auto& kv : deploy["spec"]["selector"]["matchLabels"]) {
      EXPECT_EQ(tmpl["metadata"]["labels"][kv.first.as<std::string>()].as<std::string>(""),
                kv.second.as<std::string>());
    }
    const auto pod = tmpl["spec"];
    EXPECT_EQ(pod["serviceAccountName"].as<std::string>(),
              r.One("ServiceAccount")["metadata"]["name"].as<std::string>());
    ASSERT_EQ(pod["containers"].size(), 3u);

    std::set<std::string> volumes;
    for (const auto& v : pod["volumes"]) volumes.insert(v["name"].as<std::string>());
    for (const auto& c : pod["containers"]) {
      const std::string name = c["name"].as<std::string>();
      ASSERT_TRUE(c["volumeMounts"]) << name;
      bool shares_socket = false;
      for (const auto& m : c["volumeMounts"]) {
        EXPECT_EQ(volumes.count(m["name"].as<std::string>()), 1u)
            << "undeclared volume in " << name;
        shares_socket |= m["mountPath"].as<std::string>() == "/run/csi";
      }
      EXPECT_TRUE(shares_socket) << name << " does not mount the socket folder";
    }
    EXPECT_TRUE(HasArg(Container(pod, "csi-driver"), "--endpoint=unix:///run/csi/socket"));
    EXPECT_TRUE(HasArg(Container(pod, "csi-resizer"), "--leader-election"));
    EXPECT_TRUE(HasArg(Container(pod, "csi-resizer"), "--csi-address=/run/csi/socket"));

    const auto corvane = Container(pod, "corvane");
    EXPECT_TRUE(HasArg(corvane, "--csi-address=/run/csi/socket"));
    EXPECT_TRUE(HasArg(corvane, "--http-endpoint=:8080"));
    EXPECT_EQ(corvane["terminationMessagePath"].as<std::string>(), "/dev/termination-log");
    bool pod_namespace = false;
    for (const auto& e : corvane["env"]) {
      if (e["name"].as<std::string>() == "POD_NAMESPACE") {
        pod_namespace =
            e["valueFrom"]["fieldRef"]["fieldPath"].as<std::string>("") == "metadata.namespace";
      }
    }
    EXPECT_TRUE(pod_namespace) << "POD_NAMESPACE must come from the downward API";
    ASSERT_EQ(corvane["ports"].size(), 1u);
    EXPECT_EQ(corvane["ports"][0]["containerPort"].as<int>(), 8080);
    EXPECT_EQ(corvane["ports"][0]["name"].as<std::string>(), "metrics");
  }
}

TEST_F(ManifestsTest, CorvaneRunsLockedDown) {
  for (const auto& r : Renderings()) {
    SCOPED_TRACE(r.dir);
    const auto sc =
        Container(r.One("Deployment")["spec"]["template"]["spec"], "corvane")["securityContext"];
    ASSERT_TRUE(sc);
    EXPECT_TRUE(sc["runAsNonRoot"].as<bool>(false));
    EXPECT_NE(sc["runAsUser"].as<int>(0), 0);
    EXPECT_TRUE(sc["readOnlyRootFilesystem"].as<bool>(false));
    EXPECT_FALSE(sc["allowPrivilegeEscalation"].as<bool>(true));
    EXPECT_FALSE(sc["privileged"].as<bool>(false));
    EXPECT_EQ(Strings(sc["capabilities"]["drop"]), std::set<std::string>{"ALL"});
    EXPECT_FALSE(sc["capabilities"]["add"]);
    EXPECT_EQ(sc["seccompProfile"]["type"].as<std::string>(""), "RuntimeDefault");
  }
}

TEST_F(ManifestsTest, CorvaneResourcesFollowTheMeasuredFigures) {
  for (const auto& r : Renderings()) {
    SCOPED_TRACE(r.dir);
    const auto res =
        Container(r.One("Deployment")["spec"]["template"]["spec"], "corvane")["resources"];
    ASSERT_TRUE(res["requests"]["cpu"]);
    ASSERT_TRUE(res["requests"]["memory"]);
    ASSERT_TRUE(res["limits"]["memory"]);
    const double request = Quantity(res["requests"]["memory"].as<std::string>());
    const double limit = Quantity(res["limits"]["memory"].as<std::string>());
    // The request holds an idle process with 10k volumes cached; the limit
    // leaves room for ten times that many.
    EXPECT_GE(request, kIdleBytes + kBytesPer10kVolumes);
    EXPECT_GE(limit, kIdleBytes + 10 * kBytesPer10kVolumes);
    EXPECT_GT(Quantity(res["requests"]["cpu"].as<std::string>()), 0);
    // A CPU limit would throttle the bursts of a listing or a request storm.
    EXPECT_FALSE(res["limits"]["cpu"]);
  }
}

// The metrics Service reaches corvane's port, the ServiceMonitor finds the
// Service, and the alert rules select the job the operator names after the
// Service.
TEST_F(ManifestsTest, MetricsOverlayScrapesCorvaneUnderTheRulesJobName) {
  const Rendering* metrics = nullptr;
  for (const auto& r : Renderings()) {
    if (r.dir == "overlays/metrics") metrics = &r;
  }
  ASSERT_NE(metrics, nullptr) << "no metrics overlay";
  const auto pod_labels = metrics->One("Deployment")["spec"]["template"]["metadata"]["labels"];
  const auto svc = metrics->One("Service");
  for (const auto& kv : svc["spec"]["selector"]) {
    EXPECT_EQ(pod_labels[kv.first.as<std::string>()].as<std::string>(""),
              kv.second.as<std::string>());
  }
  ASSERT_EQ(svc["spec"]["ports"].size(), 1u);
  const auto port = svc["spec"]["ports"][0];
  EXPECT_EQ(port["targetPort"].as<std::string>(), "metrics");

  const auto monitor = metrics->One("ServiceMonitor");
  for (const auto& kv : monitor["spec"]["selector"]["matchLabels"]) {
    EXPECT_EQ(svc["metadata"]["labels"][kv.first.as<std::string>()].as<std::string>(""),
              kv.second.as<std::string>());
  }
  ASSERT_EQ(monitor["spec"]["endpoints"].size(), 1u);
  EXPECT_EQ(monitor["spec"]["endpoints"][0]["port"].as<std::string>(),
            port["name"].as<std::string>());
  EXPECT_EQ(monitor["spec"]["endpoints"][0]["path"].as<std::string>(), "/metrics");

  const std::string job = "job=\"" + svc["metadata"]["name"].as<std::string>() + "\"";
  const auto rule = metrics->One("PrometheusRule");
  int rules = 0;
  for (const auto& group : rule["spec"]["groups"]) {
    for (const auto& r : group["rules"]) {
      ++rules;
      EXPECT_NE(r["expr"].as<std::string>().find(job), std::string::npos) << r["alert"];
    }
  }
  EXPECT_GT(rules, 0);
}

// The admission component (deploy/admission) added to the base and to the
// metrics overlay by an operator's overlay that sets a namespace and a name
// prefix: every reference between its objects follows the renaming, the
// roll-out component turns only the requests binding to warnings, and the
// ConfigMap can be replaced for another driver as the README shows.
TEST_F(ManifestsTest, AdmissionComponentFitsTheBaseAndTheMetricsOverlay) {
  struct {
    const char* resource;
    bool warn;
    bool ownPatterns;
  } cases[] = {{"base", false, true}, {"overlays/metrics", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    TempDir dir;
    const auto rel = [&](const std::string& p) {
      return fs::relative(SourceDir() + "/deploy/" + p, dir.path()).string();
    };
    {
      std::ofstream k(dir.path() + "/kustomization.yaml");
      k << "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\n"
        << "namespace: storage-system\nnamePrefix: disk-\n"
        << "resources:\n  - " << rel(c.resource) << "\n"
        << "components:\n  - " << rel("admission") << "\n";
      if (c.warn) k << "  - " << rel("admission/warn") << "\n";
      if (c.ownPatterns) {
        k << "patches:\n"
          << "  - target: {kind: ConfigMap, name: corvane-request-patterns}\n"
          << "    patch: |-\n"
          << "      apiVersion: v1\n      kind: ConfigMap\n"
          << "      metadata:\n        name: corvane-request-patterns\n"
          << "      data:\n        $patch: replace\n        _driver: nfs.csi.example\n"
          << "        tier: hot|cold\n";
      }
    }
    CommandResult res = RunCommand({"kubectl", "kustomize", dir.path()});
    ASSERT_EQ(res.status, 0) << res.errors;
    Rendering r{c.resource, {}};
    for (const auto& doc : YAML::LoadAll(res.output)) {
      if (!doc.IsNull()) r.docs.push_back(doc);
    }
    // The deployment itself is all there still.
    EXPECT_EQ(r.One("Deployment")["metadata"]["name"].as<std::string>(), "disk-csi-controller");

    const auto cm = r.One("ConfigMap")["metadata"];
    EXPECT_EQ(cm["name"].as<std::string>(), "disk-corvane-request-patterns");
    EXPECT_EQ(cm["namespace"].as<std::string>(), "storage-system");
    const auto data = r.One("ConfigMap")["data"];
    if (c.ownPatterns) {
      EXPECT_EQ(data["_driver"].as<std::string>(""), "nfs.csi.example");
      EXPECT_EQ(data.size(), 2u) << "the shipped attributes are gone";
    } else {
      EXPECT_EQ(data["_driver"].as<std::string>(""), "disk.csi.example");
    }

    std::map<std::string, YAML::Node> policies;
    for (const auto& p : r.OfKind("ValidatingAdmissionPolicy")) {
      EXPECT_EQ(p["apiVersion"].as<std::string>(), "admissionregistration.k8s.io/v1");
      EXPECT_EQ(p["spec"]["failurePolicy"].as<std::string>(), "Fail");
      policies[p["metadata"]["name"].as<std::string>()] = p;
    }
    // The resources a policy matches ("" for the core group).
    const auto resources = [](const YAML::Node& policy) {
      std::set<std::string> out;
      for (const auto& rule : policy["spec"]["matchConstraints"]["resourceRules"]) {
        EXPECT_EQ(Strings(rule["operations"]), (std::set<std::string>{"CREATE", "UPDATE"}));
        for (const auto& res : rule["resources"]) out.insert(res.as<std::string>());
      }
      return out;
    };
    const auto bindings = r.OfKind("ValidatingAdmissionPolicyBinding");
    ASSERT_EQ(bindings.size(), 2u);
    ASSERT_EQ(policies.size(), 2u);
    for (const auto& b : bindings) {
      const std::string name = b["metadata"]["name"].as<std::string>();
      SCOPED_TRACE(name);
      EXPECT_EQ(b["apiVersion"].as<std::string>(), "admissionregistration.k8s.io/v1");
      const std::string policy = b["spec"]["policyName"].as<std::string>();
      ASSERT_EQ(policies.count(policy), 1u) << "the binding names no rendered policy";
      EXPECT_EQ(policy, name);
      const auto spec = b["spec"];
      if (name == "disk-corvane-pvc-requests") {
        EXPECT_EQ(resources(policies[policy]), std::set<std::string>{"persistentvolumeclaims"});
        EXPECT_EQ(policies[policy]["spec"]["paramKind"]["kind"].as<std::string>(), "ConfigMap");
        EXPECT_EQ(spec["paramRef"]["name"].as<std::string>(), cm["name"].as<std::string>());
        EXPECT_EQ(spec["paramRef"]["namespace"].as<std::string>(),
                  cm["namespace"].as<std::string>());
        EXPECT_EQ(spec["paramRef"]["parameterNotFoundAction"].as<std::string>(), "Allow");
        EXPECT_EQ(Strings(spec["validationActions"]),
                  std::set<std::string>{c.warn ? "Warn" : "Deny"});
        // Cluster-wide: every claim of every namespace.
        EXPECT_FALSE(spec["matchResources"]);
      } else {
        EXPECT_EQ(name, "disk-corvane-request-patterns");
        EXPECT_EQ(resources(policies[policy]), std::set<std::string>{"configmaps"});
        ASSERT_EQ(spec["matchResources"]["resourceRules"].size(), 1u);
        EXPECT_EQ(Strings(spec["matchResources"]["resourceRules"][0]["resourceNames"]),
                  std::set<std::string>{cm["name"].as<std::string>()});
        EXPECT_EQ(Strings(spec["validationActions"]), std::set<std::string>{"Deny"});
      }
    }
  }
}


// A driver's controller as a user runs it, with names of its own for
// everything, a third sidecar, a probe and pod-wide settings of its own.
constexpr char kDriverManifests[] = R"yaml(apiVersion: v1
kind: ServiceAccount
metadata:
  name: disk-csi-controller-sa
  namespace: kube-system
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: disk-csi-controller
  namespace: kube-system
  labels: {app: disk-csi-controller}
spec:
  replicas: 2
  selector: {matchLabels: {app: disk-csi-controller}}
  template:
    metadata:
      labels: {app: disk-csi-controller}
      annotations: {kubectl.kubernetes.io/default-container: disk-driver}
    spec:
      serviceAccountName: disk-csi-controller-sa
      priorityClassName: system-cluster-critical
      securityContext: {fsGroup: 1000}
      containers:
        - name: disk-driver
          image: registry.example.com/disk-driver:v1.4.2
          args: ["--endpoint=unix:///csi/csi.sock", "--socket-mode=0660"]
          env: [{name: CSI_ENDPOINT, value: "unix:///csi/csi.sock"}]
          ports: [{name: healthz, containerPort: 9808}]
          livenessProbe: {httpGet: {path: /healthz, port: healthz}}
          volumeMounts: [{name: plugin-dir, mountPath: /csi}]
        - name: resizer
          image: registry.k8s.io/sig-storage/csi-resizer:v1.12.0
          args: ["--csi-address=$(ADDRESS)", "--leader-election", "--timeout=60s"]
          env: [{name: ADDRESS, value: /csi/csi.sock}]
          volumeMounts: [{name: plugin-dir, mountPath: /csi}]
        - name: liveness-probe
          image: registry.k8s.io/sig-storage/livenessprobe:v2.14.0
          args: ["--csi-address=/csi/csi.sock"]
          volumeMounts: [{name: plugin-dir, mountPath: /csi}]
      volumes:
        - name: plugin-dir
          emptyDir: {}
        - name: cloud-config
          secret: {secretName: disk-cloud-config}
)yaml";

// corvane mounts the socket folder somewhere else than the driver does, so
// that the mount path is seen to come from the settings.
constexpr char kSettings[] = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: corvane-settings
  annotations: {config.kubernetes.io/local-config: "true"}
data:
  socketVolume: plugin-dir
  socketMountPath: /var/lib/csi/sockets/pluginproxy
  csiAddress: /var/lib/csi/sockets/pluginproxy/csi.sock
)";

// A user's kustomization in a fresh folder: the driver's manifests, and
// with `component` also the settings and the corvane Component.
struct UserKustomization {
  TempDir dir;
  UserKustomization(const std::string& manifests, bool component, bool settings = true) {
    std::ofstream(dir.path() + "/driver.yaml") << manifests;
    std::ofstream(dir.path() + "/corvane-settings.yaml") << kSettings;
    std::ofstream k(dir.path() + "/kustomization.yaml");
    k << "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\n"
      << "resources:\n  - driver.yaml\n";
    if (component) {
      if (settings) k << "  - corvane-settings.yaml\n";
      k << "components:\n  - "
        << fs::relative(SourceDir() + "/deploy/components/corvane", dir.path()).string() << "\n";
    }
  }
};

// The Component adds corvane's container, last, and changes nothing else of
// the Deployment, byte for byte; it mounts the driver's socket where the
// settings say; corvane's roles are bound to the pod's own ServiceAccount,
// under names of that account, so that each driver gets its own.
TEST_F(ManifestsTest, ComponentAddsCorvaneToADriversDeploymentAndNothingElse) {
  Rendering plain{"the driver alone", {}}, with{"the driver with the Component", {}};
  UserKustomization plain_dir(kDriverManifests, false), with_dir(kDriverManifests, true);
  ASSERT_EQ(Kustomize(plain_dir.dir.path(), &plain).status, 0);
  CommandResult res = Kustomize(with_dir.dir.path(), &with);
  ASSERT_EQ(res.status, 0) << res.errors;

  const YAML::Node before = plain.One("Deployment");
  const YAML::Node after = with.One("Deployment");
  const YAML::Node containers = after["spec"]["template"]["spec"]["containers"];
  ASSERT_EQ(containers.size(), 4u);
  YAML::Node others = YAML::Clone(after);
  YAML::Node first_three;
  for (size_t i = 0; i < 3; ++i) first_three.push_back(YAML::Clone(containers[i]));
  others["spec"]["template"]["spec"]["containers"] = first_three;
  EXPECT_EQ(YAML::Dump(others), YAML::Dump(before));
  EXPECT_EQ(YAML::Dump(with.One("ServiceAccount")), YAML::Dump(plain.One("ServiceAccount")));
  EXPECT_TRUE(with.OfKind("ConfigMap").empty()) << "the settings are rendered";

  const YAML::Node corvane = containers[3];
  EXPECT_EQ(corvane["name"].as<std::string>(), "corvane");
  EXPECT_EQ(corvane["args"][0].as<std::string>(),
            "--csi-address=/var/lib/csi/sockets/pluginproxy/csi.sock");
  ASSERT_EQ(corvane["volumeMounts"].size(), 1u);
  EXPECT_EQ(corvane["volumeMounts"][0]["name"].as<std::string>(), "plugin-dir");
  EXPECT_EQ(corvane["volumeMounts"][0]["mountPath"].as<std::string>(),
            "/var/lib/csi/sockets/pluginproxy");
  EXPECT_FALSE(corvane["livenessProbe"] || corvane["readinessProbe"] || corvane["startupProbe"])
      << "corvane serves no health path";

  EXPECT_EQ(with.OneOf("ClusterRole", true)["metadata"]["name"].as<std::string>(),
            "corvane:kube-system:disk-csi-controller-sa");
  EXPECT_EQ(with.OneOf("Role", true)["metadata"]["name"].as<std::string>(),
            "corvane-lease-reader:disk-csi-controller-sa");
  EXPECT_EQ(RightsOf(with.OneOf("ClusterRole", true)["rules"]), kCorvaneClusterRights);
  EXPECT_EQ(RightsOf(with.OneOf("Role", true)["rules"]), kCorvaneLeaseRights);
  ExpectRolesBoundTo(with, "disk-csi-controller-sa", "kube-system");
}

// What the Component cannot do right it refuses to render.
TEST_F(ManifestsTest, ComponentRefusesAKustomizationItCannotFit) {
  const auto without = [](std::string text, const std::string& line) {
    for (size_t at; (at = text.find(line)) != std::string::npos;) text.erase(at, line.size());
    return text;
  };
  const std::string second_deployment = std::string(kDriverManifests) +
      "---\napiVersion: apps/v1\nkind: Deployment\nmetadata: {name: snapshot-controller, "
      "namespace: kube-system}\nspec:\n  selector: {matchLabels: {app: s}}\n  template:\n"
      "    metadata: {labels: {app: s}}\n    spec:\n      serviceAccountName: s\n"
      "      containers: [{name: s, image: s}]\n";
  struct {
    const char* what;
    std::string manifests;
    bool settings;
    const char* error;  // a part of kubectl's message
  } cases[] = {
      {"two Deployments", second_deployment, true, "multiple matches"},
      {"no settings", kDriverManifests, false, "corvane-settings"},
      {"no ServiceAccount named",
       without(kDriverManifests, "      serviceAccountName: disk-csi-controller-sa\n"), true,
       "serviceAccountName"},
      {"no namespace", without(kDriverManifests, "  namespace: kube-system\n"), true,
       "metadata.namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserKustomization user(c.manifests, true, c.settings);
    Rendering r{c.what, {}};
    CommandResult res = Kustomize(user.dir.path(), &r);
    EXPECT_NE(res.status, 0) << res.output;
    EXPECT_NE(res.errors.find(c.error), std::string::npos) << res.errors;
  }
}

}  // namespace
}  // namespace corvane::deploy
