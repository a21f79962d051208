/*
 * Gives real-cluster tests one shared control plane, plus a namespace, service-account token,
 * sample driver and corvane process for each test. A global environment registered at load time
 * brings the plane up before the first test and checks corvane's granted rights against the audit
 * log after the last. In between, a test's helpers all go through cp_, which points at the shared
 * plane until OwnControlPlane swaps in a private one. What corvane used on private planes is
 * collected in a static set during each test's teardown, so that the final check sees it too.
 */
#include "tests/realcluster/fixture.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "pkg/base/format.h"
#include "tests/fakes/objects.h"
#include "tests/net/http2_front.h"

namespace corvane::realcluster {

namespace {

// Empty until SharedControlPlane::SetUp fills it and again after TearDown resets it, so the plane
// stops while the test program is still running normally and not during static destruction.
std::unique_ptr<ControlPlane>& Shared() {
  static std::unique_ptr<ControlPlane> cp;
  return cp;
}

// A DNS label from the running test's name: "e2e-" and its name, lowercased.
std::string NamespaceForTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  // ManyClaimsAtOnceOverOneConnection of FaultsTest becomes
  // "t-faultstest-manyclaimsatonceoveroneconnection".
  std::string out = "t-";
  for (char c : name) {
    // A Kubernetes namespace name may have at most 63 characters. With the prefix, 58 characters
    // of suite and test name fit; two tests that agree in all of those get the same namespace, and
    // the second one's creation fails on a shared plane.
    if (out.size() >= 60) break;
    out += std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '-';
  }
  while (out.back() == '-') out.pop_back();
  return out;
}

// A file that cannot be opened reads as "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The user name Kubernetes gives a service account's token. Filtering the audit log by it leaves
// out the administrator's own requests, which the fixture and kubectl make.
const std::string kServiceAccountUser =
    std::string("system:serviceaccount:") + kPodNamespace + ":" + kServiceAccount;

// What the ServiceAccount did, from the audit log: "verb group/resource"
// (group empty for the core API), and every request the server refused.
struct AuditedUse {
  std::set<std::string> used;
  std::vector<std::string> refused;
};

// Entries have the form that TearDown builds from the role rules, subresource included: a status
// patch of a core claim reads "patch /persistentvolumeclaims/status".
AuditedUse ReadAudit(const ControlPlane& cp) {
  AuditedUse out;
  for (const json& e : AuditedRequests(cp)) {
    const json ref = e.value("objectRef", json::object());
    const std::string what = e.value("verb", "") + " " + ref.value("apiGroup", "") + "/" +
                             ref.value("resource", "") +
                             (ref.contains("subresource") ? "/" + ref.value("subresource", "") : "");
    // Recorded whatever the response code, so a refused request is in both lists.
    out.used.insert(what);
    const int code = e.value("responseStatus", json::object()).value("code", 0);
    if (code == 401 || code == 403) out.refused.push_back(std::to_string(code) + " " + what);
  }
  return out;
}

// What corvane used on the control planes of single tests (a server with
// other flags may need rights the shared one never asks for, such as the
// paged listing of a server without streamed listings).
std::set<std::string>& OwnPlanesUse() {
  // Grows over the whole run: RealClusterTest::TearDown adds to it, SharedControlPlane::TearDown
  // reads it.
  static std::set<std::string> used;
  return used;
}

}  // namespace

// Reads the whole log afresh on each call, so a caller can poll it while the server is still
// writing.
std::vector<json> AuditedRequests(const ControlPlane& cp) {
  std::vector<json> out;
  std::ifstream in(cp.audit_log());
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a half-written last line into a discarded value, which is
    // skipped and can be read whole on a later call.
    json e = json::parse(line, nullptr, false);
    // The server may log several stages of one request; taking only the final one counts each
    // request once. A watch therefore appears only when it has ended.
    if (e.is_discarded() || e.value("stage", "") != "ResponseComplete") continue;
    if (e.value("user", json::object()).value("username", "") != kServiceAccountUser) continue;
    out.push_back(std::move(e));
  }
  return out;
}

// Must run before CreateToken on a new plane, since nothing else here creates the service account
// or its namespace. The rendered manifests go from one kubectl to the other through standard
// input.
base::Error ApplyDeployment(const ControlPlane& cp) {
  CommandResult rendered = cp.Kubectl({"kustomize", SourceDir() + "/deploy/base"});
  if (rendered.status != 0) return base::Errorf("kubectl kustomize: %s", rendered.errors);
  CommandResult applied = cp.Kubectl({"apply", "-f", "-"}, rendered.output);
  if (applied.status != 0) return base::Errorf("kubectl apply: %s", applied.errors);
  return {};
}

void SharedControlPlane::SetUp() {
  base::Error err = ControlPlane::Up({}, &Shared());
  ASSERT_FALSE(err) << err.message();
  err = ApplyDeployment(*Shared());
  ASSERT_FALSE(err) << err.message();
}

// Every right that the deployment grants corvane was used by some test (on
// this control plane or on a test's own), and no request of corvane's was
// refused here. Reads the rendered rules, so a right added to corvane's roles
// without a use fails here.
void SharedControlPlane::TearDown() {
  // Nothing to check when the plane never came up.
  if (!Shared()) return;
  const auto* unit = ::testing::UnitTest::GetInstance();
  // A skipped scenario (one a release cannot serve) may be the one that
  // uses a right.
  const bool fullRun = unit->test_to_run_count() == unit->total_test_count() &&
                       unit->skipped_test_count() == 0;
  // The log lies in the plane's folder, which goes away with the plane, so it is read before the
  // reset at the end.
  AuditedUse audit = ReadAudit(*Shared());
  EXPECT_TRUE(audit.refused.empty()) << "refused requests of corvane's:\n"
                                     << ::testing::PrintToString(audit.refused);
  audit.used.insert(OwnPlanesUse().begin(), OwnPlanesUse().end());
  // Unused rights mean something only when every test ran. A filter or a disabled test leaves
  // test_to_run_count below total_test_count, and then only the refusals are checked.
  if (fullRun) {
    CommandResult rendered = Shared()->Kubectl({"kustomize", SourceDir() + "/deploy/base"});
    for (const YAML::Node& doc : YAML::LoadAll(rendered.output)) {
      const std::string kind = doc["kind"].as<std::string>();
      if (kind != "ClusterRole" && kind != "Role") continue;
      // corvane's roles alone, from the corvane Component: the
      // external-resizer's, bound to the same account, are not corvane's
      // to use.
      if (doc["metadata"]["labels"]["app.kubernetes.io/name"].as<std::string>("") != "corvane") {
        continue;
      }
      // Each rule stands for the product of its groups, resources and verbs: [""] with
      // ["persistentvolumes"] and ["get", "patch"] gives "get /persistentvolumes" and "patch
      // /persistentvolumes". The comparison is literal, so a "*" in a rule would match no recorded
      // use.
      for (const YAML::Node& rule : doc["rules"]) {
        for (const auto& group : rule["apiGroups"])
          for (const auto& resource : rule["resources"])
            for (const auto& verb : rule["verbs"]) {
              const std::string what = verb.as<std::string>() + " " + group.as<std::string>() +
                                       "/" + resource.as<std::string>();
              EXPECT_TRUE(audit.used.count(what))
                  << kind << " " << doc["metadata"]["name"] << " grants \"" << what
                  << "\", which corvane never used; used: "
                  << ::testing::PrintToString(audit.used);
            }
      }
    }
  }
  Shared().reset();
}

// Null outside the time between the environment's SetUp and TearDown. The pointer is borrowed;
// tests must not delete it.
ControlPlane* SharedControlPlane::Get() { return Shared().get(); }

void RealClusterTest::SetUp() {
  cp_ = SharedControlPlane::Get();
  ASSERT_NE(cp_, nullptr) << "the shared control plane did not start";
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/corvane-real.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  // Unix socket paths are limited to about 108 bytes on Linux, so the folder's path has to stay
  // short.
  socket_ = dir_ + "/csi.sock";
  // gethostname need not terminate a truncated name; the zeroed buffer and the byte held back do.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  host_ = host;
  // LaunchCorvane reads this at each launch, so a test that runs a second replica picks another
  // port first.
  metricsPort_ = testnet::FreePort();
  ns_ = NamespaceForTest();
  CommandResult r = cp_->Kubectl({"create", "namespace", ns_});
  ASSERT_EQ(r.status, 0) << r.errors;
  tokenFile_ = dir_ + "/token";
  WriteKubeconfig(CreateToken());
}

// Call this before LeadWith and before corvane starts: the Lease renewer keeps the plane it was
// created with, and corvane needs the kubeconfig written here. The namespace and token are made
// again because those from the shared plane do not exist on this one.
void RealClusterTest::OwnControlPlane(ControlPlane::Options options) {
  base::Error err = ControlPlane::Up(options, &own_);
  ASSERT_FALSE(err) << err.message();
  err = ApplyDeployment(*own_);
  ASSERT_FALSE(err) << err.message();
  cp_ = own_.get();
  CommandResult r = cp_->Kubectl({"create", "namespace", ns_});
  ASSERT_EQ(r.status, 0) << r.errors;
  WriteKubeconfig(CreateToken());
}

// The order matters. Diagnostics need the processes and folder still there, the Lease renewer
// holds a bare pointer to the plane and must go before own_, and the private plane's audit log
// must be read before own_ removes it.
void RealClusterTest::TearDown() {
  if (HasFailure()) std::cerr << Diagnostics();
  resizer_.reset();
  corvane_.reset();
  driver_.reset();
  if (own_) {
    AuditedUse audit = ReadAudit(*own_);
    OwnPlanesUse().insert(audit.used.begin(), audit.used.end());
  }
  own_.reset();
  // Empty when SetUp stopped before it had made the folder.
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// With boundSecret the token is tied to that Secret and stops being valid once the Secret is
// deleted. A kubectl failure is recorded without ending the test, as ASSERT cannot be used in a
// function that returns a value.
std::string RealClusterTest::CreateToken(const std::string& boundSecret) const {
  std::vector<std::string> args = {"create", "token", kServiceAccount, "-n", kPodNamespace,
                                   "--duration=1h"};
  if (!boundSecret.empty()) {
    args.insert(args.end(), {"--bound-object-kind=Secret", "--bound-object-name=" + boundSecret});
  }
  CommandResult r = cp_->Kubectl(args);
  EXPECT_EQ(r.status, 0) << r.errors;
  std::string token = r.output;
  while (!token.empty() && token.back() == '\n') token.pop_back();
  return token;
}

// The kubeconfig names the token file and not the token, so calling this again replaces the token
// under a running corvane. It also writes the server address anew, so a test that edits the
// kubeconfig has to do it afterwards.
void RealClusterTest::WriteKubeconfig(const std::string& token) {
  {
    // The inner scope closes the file before the rename, which swaps it in whole: a reader sees
    // the old token or the new one, never part of one.
    std::ofstream t(tokenFile_ + ".new");
    t << token;
  }
  std::filesystem::rename(tokenFile_ + ".new", tokenFile_);
  kubeconfig_ = dir_ + "/kubeconfig";
  std::ofstream k(kubeconfig_);
  k << "apiVersion: v1\nkind: Config\n"
    << "clusters:\n- name: c\n  cluster:\n    server: " << cp_->server()
    << "\n    certificate-authority: " << cp_->ca_file() << "\n"
    << "users:\n- name: corvane\n  user:\n    tokenFile: " << tokenFile_ << "\n"
    << "contexts:\n- name: x\n  context: {cluster: c, user: corvane}\ncurrent-context: x\n";
}

void RealClusterTest::StartDriver(std::vector<std::string> flags) {
  // DriverRecords reads the calls back from this records file.
  flags.insert(flags.begin(), {"--endpoint=" + socket_, "--name=" + std::string(kDriverName),
                               "--record=" + dir_ + "/records.jsonl", "--quiet"});
  base::Error err = sampledriver::ChildDriver::Start(sampledriver::SampleDriverBinary(), socket_,
                                                     flags, &driver_);
  ASSERT_FALSE(err) << err.message();
}

// The caller owns the process. Unlike StartCorvane, this leaves corvane_ alone, so a test can run
// several replicas side by side.
std::unique_ptr<CorvaneProcess> RealClusterTest::LaunchCorvane(std::vector<std::string> args,
                                                               const std::string& identity) {
  std::vector<std::string> all = {"--kubeconfig=" + kubeconfig_,
                                  "--csi-address=" + socket_,
                                  "--http-endpoint=127.0.0.1:" + std::to_string(metricsPort_),
                                  "--timeout=10s",
                                  "--resync-period=10s",
                                  "--retry-interval-start=200ms",
                                  "-v=5"};
  // The caller's flags follow the defaults so that they can replace them: "--resync-period=90s"
  // comes after the "--resync-period=10s" above.
  all.insert(all.end(), args.begin(), args.end());
  // What the downward API gives the container.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", std::string("POD_NAMESPACE=") + kPodNamespace};
  std::string binary;
  // The shell gets identity as $0 and corvane's path and flags as "$@". It sets the host name
  // inside the new namespace, then exec puts corvane in its own place, so the process ID stays the
  // same and signals reach corvane itself. Creating the namespace needs root; an identity equal to
  // host_ needs none.
  if (!identity.empty() && identity != host_) {
    // A pod's host name is its own: a UTS namespace gives this process one.
    all.insert(all.begin(), {"--uts", "--", "/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"",
                             identity, e2e::CorvaneBinary()});
    binary = "/usr/bin/unshare";
  }
  std::unique_ptr<CorvaneProcess> p;
  base::Error err = CorvaneProcess::Start(all, env, &p, binary);
  EXPECT_FALSE(err) << err.message();
  return p;
}

// A process already in corvane_ is destroyed only after the new one has been launched.
void RealClusterTest::StartCorvane(std::vector<std::string> args) {
  corvane_ = LaunchCorvane(std::move(args));
  ASSERT_NE(corvane_, nullptr);
}

// Can be called again to change the holder. The old renewer goes first, so that two of them never
// write different holders to the same Lease.
void RealClusterTest::LeadWith(std::optional<std::string> holder) {
  resizer_.reset();
  json lease = {{"apiVersion", "coordination.k8s.io/v1"},
                {"kind", "Lease"},
                {"metadata", {{"name", kLeaseName}, {"namespace", kPodNamespace}}},
                {"spec", {{"leaseDurationSeconds", 15}}}};
  base::Error err = cp_->Create(
      std::string("/apis/coordination.k8s.io/v1/namespaces/") + kPodNamespace + "/leases", lease);
  // On the shared plane an earlier test may have created the Lease already; the server's 409 then
  // means it can be used as it is.
  ASSERT_TRUE(!err || err.message().find("409") != std::string::npos) << err.message();
  ControlPlane* cp = cp_;
  // The patch's result is ignored, so renewals that fail while a test has the server stopped do
  // not fail the test. The lambda holds the plane's pointer, not the fixture, and a later change
  // of cp_ does not redirect it.
  resizer_ = std::make_unique<e2e::LeaseRenewer>(
      [cp](const std::string& p, const std::string& patch) {
        cp->Request("PATCH", p, patch, "application/merge-patch+json");
      },
      kPodNamespace, kLeaseName, std::move(holder));
}

// The driver and the Lease's holder are in place before corvane starts, so it can find both at
// once; returning only after the log line means the modifier is running when the test makes its
// first request.
void RealClusterTest::StartLeading(std::vector<std::string> args) {
  StartDriver();
  LeadWith(host_);
  StartCorvane(std::move(args));
  ASSERT_TRUE(corvane_->WaitForLog("\"Starting external modifier\"", 30s)) << corvane_->Log();
}

// The volume names the claim and the claim names the volume, so the volume controller binds
// exactly this pair. It needs a plane with controllers on; without them the wait runs out after 60
// s.
void RealClusterTest::CreateBoundClaim(const std::string& pvc, const std::string& pv,
                                       const std::string& handle, const json& pvcSpec,
                                       const json& pvSpec) {
  json volume = fakes::PvJson(pv, kDriverName, handle, json::object(), ns_ + "/" + pvc);
  // Status is the controllers' to write; the Bound phase awaited below must come from them and not
  // from the fake object.
  volume.erase("status");
  // The update is shallow: a nested object in pvSpec replaces the default one whole. The same
  // holds for pvcSpec.
  volume["spec"].update(pvSpec);
  json claim = fakes::PvcJson(ns_, pvc, pv, json::object(), "");
  claim.erase("status");
  claim["spec"].update(pvcSpec);
  base::Error err = cp_->Create("/api/v1/persistentvolumes", volume);
  ASSERT_FALSE(err) << err.message();
  err = cp_->Create("/api/v1/namespaces/" + ns_ + "/persistentvolumeclaims", claim);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(Eventually(
      [&] {
        json got = cp_->Request("GET", "/api/v1/namespaces/" + ns_ + "/persistentvolumeclaims/" + pvc)
                       .Json();
        return got.is_object() && got["status"].value("phase", "") == "Bound";
      },
      60s))
      << "the controller-manager did not bind " << pvc;
}

// Without --overwrite kubectl refuses to change an annotation that already has another value.
void RealClusterTest::Annotate(const std::string& pvc, const std::string& key,
                               const std::string& value) {
  CommandResult r = cp_->Kubectl({"annotate", "--overwrite", "-n", ns_, "pvc", pvc, key + "=" + value});
  ASSERT_EQ(r.status, 0) << r.errors;
}

// Returns "" for a missing volume, a missing annotation and an empty value alike, which lets
// callers poll it.
std::string RealClusterTest::PvAnnotation(const std::string& pv, const std::string& key) const {
  json got = cp_->Request("GET", "/api/v1/persistentvolumes/" + pv).Json();
  if (!got.is_object()) return "";
  return got["metadata"].value("annotations", json::object()).value(key, "");
}

std::vector<json> RealClusterTest::Events(const std::string& pvc) const {
  CommandResult r = cp_->Kubectl({"get", "events", "-n", ns_, "-o", "json"});
  std::vector<json> out;
  json list = json::parse(r.output, nullptr, false);
  // kubectl output that is not JSON, as after a failed call, gives an empty list, so a polling
  // caller simply tries again.
  if (list.is_discarded()) return out;
  for (const auto& e : list["items"]) {
    // An empty pvc selects all events of the namespace. Otherwise only the object's name is
    // compared, not its kind.
    if (pvc.empty() || e["involvedObject"].value("name", "") == pvc) out.push_back(e);
  }
  return out;
}

std::vector<json> RealClusterTest::DriverRecords() const {
  return e2e::ReadDriverRecords(dir_ + "/records.jsonl");
}

// Matches the end of the method name, so the service prefix does not matter. Outcomes are not
// looked at: a retried call counts each time.
std::vector<json> RealClusterTest::DriverCalls(const std::string& handle) const {
  std::vector<json> out;
  for (const auto& r : DriverRecords()) {
    if (r.value("method", "").ends_with("ModifyVolumeProperties") && r.value("name", "") == handle)
      out.push_back(r);
  }
  return out;
}

// Also works after a SetUp that stopped early, hence the null checks.
std::string RealClusterTest::Diagnostics() const {
  std::ostringstream out;
  if (corvane_) out << "corvane log:\n" << corvane_->Log() << "\n";
  out << "driver records:\n";
  for (const auto& r : DriverRecords()) out << r.dump() << "\n";
  if (cp_) {
    for (const char* name : {"apiserver", "controller-manager"}) {
      out << name << " log (tail):\n";
      std::string log = ReadFile(cp_->dir() + "/" + name + ".log");
      // Keeps the last 4000 bytes: a log of 10000 starts at 6000, one of 3000 at 0. The comparison
      // keeps the unsigned subtraction from wrapping on short logs.
      out << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << "\n";
    }
  }
  return out.str();
}

}  // namespace corvane::realcluster

namespace corvane::realcluster {
namespace {
::testing::Environment* const kSharedControlPlane =
    ::testing::AddGlobalTestEnvironment(new SharedControlPlane);
}  // namespace
}  // namespace corvane::realcluster
