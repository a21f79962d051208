// Checks the deployment manifests offline, the way an API server would
// reject them, so that a typo in a kind, a verb or a mount cannot land.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<YAML::Node> LoadAll(const std::string& name) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  std::string path = std::string(src ? src : ".") + "/deploy/" + name;
  std::vector<YAML::Node> docs;
  for (const auto& doc : YAML::LoadAllFromFile(path)) {
    if (doc.IsNull()) continue;
    docs.push_back(doc);
  }
  return docs;
}

// The kinds these manifests may hold, with their only valid apiVersion.
const std::map<std::string, std::string> kApiVersions = {
    {"ServiceAccount", "v1"},
    {"ClusterRole", "rbac.authorization.k8s.io/v1"},
    {"ClusterRoleBinding", "rbac.authorization.k8s.io/v1"},
    {"Role", "rbac.authorization.k8s.io/v1"},
    {"RoleBinding", "rbac.authorization.k8s.io/v1"},
    {"Deployment", "apps/v1"},
};

std::map<std::string, YAML::Node> ByKind(const std::vector<YAML::Node>& docs) {
  std::map<std::string, YAML::Node> out;
  for (const auto& d : docs) out[d["kind"].as<std::string>()] = d;
  return out;
}

std::set<std::string> Strings(const YAML::Node& seq) {
  std::set<std::string> out;
  for (const auto& s : seq) out.insert(s.as<std::string>());
  return out;
}

// (apiGroup, resource) -> verbs of a rule list.
std::map<std::pair<std::string, std::string>, std::set<std::string>> Rights(const YAML::Node& rules) {
  std::map<std::pair<std::string, std::string>, std::set<std::string>> out;
  for (const auto& rule : rules) {
    for (const auto& group : rule["apiGroups"]) {
      for (const auto& res : rule["resources"]) {
        auto& verbs = out[{group.as<std::string>(), res.as<std::string>()}];
        for (const auto& v : Strings(rule["verbs"])) verbs.insert(v);
      }
    }
  }
  return out;
}

TEST(Manifests, EveryDocumentHasAKnownKindAndVersionAndAName) {
  for (const char* file : {"rbac.yaml", "controller.yaml"}) {
    for (const auto& doc : LoadAll(file)) {
      ASSERT_TRUE(doc["kind"]) << file;
      const auto kind = doc["kind"].as<std::string>();
      ASSERT_EQ(kApiVersions.count(kind), 1u) << file << ": unexpected kind " << kind;
      EXPECT_EQ(doc["apiVersion"].as<std::string>(), kApiVersions.at(kind)) << file << " " << kind;
      EXPECT_FALSE(doc["metadata"]["name"].as<std::string>("").empty()) << file << " " << kind;
    }
  }
}

TEST(Manifests, RolesGrantExactlyWhatCorvaneUses) {
  auto docs = ByKind(LoadAll("rbac.yaml"));
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::set<std::string>> cluster_want = {
      {{"", "persistentvolumes"}, {"get", "list", "watch", "patch"}},
      {{"", "persistentvolumeclaims"}, {"get", "list", "watch"}},
      {{"", "events"}, {"create", "patch"}},
  };
  EXPECT_EQ(Rights(docs["ClusterRole"]["rules"]), cluster_want);
  std::map<Key, std::set<std::string>> lease_want = {
      {{"coordination.k8s.io", "leases"}, {"get", "list", "watch"}},
  };
  EXPECT_EQ(Rights(docs["Role"]["rules"]), lease_want);
}

TEST(Manifests, BindingsNameTheRolesAndTheServiceAccount) {
  auto docs = ByKind(LoadAll("rbac.yaml"));
  const auto sa = docs["ServiceAccount"]["metadata"];
  for (const char* binding : {"ClusterRoleBinding", "RoleBinding"}) {
    const auto& b = docs[binding];
    const std::string role_kind = binding == std::string("RoleBinding") ? "Role" : "ClusterRole";
    EXPECT_EQ(b["roleRef"]["kind"].as<std::string>(), role_kind);
    EXPECT_EQ(b["roleRef"]["apiGroup"].as<std::string>(), "rbac.authorization.k8s.io");
    EXPECT_EQ(b["roleRef"]["name"].as<std::string>(),
              docs[role_kind]["metadata"]["name"].as<std::string>());
    ASSERT_EQ(b["subjects"].size(), 1u);
    EXPECT_EQ(b["subjects"][0]["kind"].as<std::string>(), "ServiceAccount");
    EXPECT_EQ(b["subjects"][0]["name"].as<std::string>(), sa["name"].as<std::string>());
    EXPECT_EQ(b["subjects"][0]["namespace"].as<std::string>(), sa["namespace"].as<std::string>());
  }
  EXPECT_EQ(docs["Role"]["metadata"]["namespace"].as<std::string>(), sa["namespace"].as<std::string>());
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

TEST(Manifests, ControllerPodRunsTheThreeContainersSideBySide) {
  auto docs = ByKind(LoadAll("controller.yaml"));
  auto rbac = ByKind(LoadAll("rbac.yaml"));
  const auto& deploy = docs["Deployment"];
  EXPECT_EQ(deploy["metadata"]["namespace"].as<std::string>(),
            rbac["ServiceAccount"]["metadata"]["namespace"].as<std::string>());
  const auto tmpl = deploy["spec"]["template"];
  // The selector must match the pod's labels or the API server refuses it.
  for (const auto& kv : deploy["spec"]["selector"]["matchLabels"]) {
    EXPECT_EQ(tmpl["metadata"]["labels"][kv.first.as<std::string>()].as<std::string>(""),
              kv.second.as<std::string>());
  }
  const auto pod = tmpl["spec"];
  EXPECT_EQ(pod["serviceAccountName"].as<std::string>(),
            rbac["ServiceAccount"]["metadata"]["name"].as<std::string>());
  ASSERT_EQ(pod["containers"].size(), 3u);

  std::set<std::string> volumes;
  for (const auto& v : pod["volumes"]) volumes.insert(v["name"].as<std::string>());
  for (const auto& c : pod["containers"]) {
    ASSERT_TRUE(c["volumeMounts"]) << c["name"];
    bool shares_socket = false;
    for (const auto& m : c["volumeMounts"]) {
      EXPECT_EQ(volumes.count(m["name"].as<std::string>()), 1u) << "undeclared volume in " << c["name"];
      shares_socket |= m["mountPath"].as<std::string>() == "/run/csi";
    }
    EXPECT_TRUE(shares_socket) << c["name"].as<std::string>() << " does not mount the socket folder";
  }

  EXPECT_TRUE(HasArg(Container(pod, "csi-resizer"), "--leader-election"));

  const auto corvane = Container(pod, "corvane");
  EXPECT_TRUE(HasArg(corvane, "--csi-address=/run/csi/socket"));
  EXPECT_TRUE(HasArg(corvane, "--http-endpoint=:8080"));
  EXPECT_EQ(corvane["terminationMessagePath"].as<std::string>(), "/dev/termination-log");
  bool pod_namespace = false;
  for (const auto& e : corvane["env"]) {
    if (e["name"].as<std::string>() == "POD_NAMESPACE") {
      pod_namespace = e["valueFrom"]["fieldRef"]["fieldPath"].as<std::string>() == "metadata.namespace";
    }
  }
  EXPECT_TRUE(pod_namespace) << "POD_NAMESPACE must come from the downward API";
  ASSERT_EQ(corvane["ports"].size(), 1u);
  EXPECT_EQ(corvane["ports"][0]["containerPort"].as<int>(), 8080);
}

}  // namespace
