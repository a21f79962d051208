// The real kubectl against the simulator, as users and the demo drive it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tools/apiserver-sim/sim_process.h"

namespace corvane::sim {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// The status is kubectl's exit code, or -1 when the pipe could not be made or the process did not
// exit normally.
struct KubectlRun {
  int status = -1;
  std::string out;  // standard output and error together
};

// Runs kubectl with `args`; no shell is involved.
KubectlRun Kubectl(const std::string& kubeconfig, const std::string& cache,
                   std::vector<std::string> args) {
  // The first element becomes argv[0]. The cache folder is passed in so that discovery data from
  // one simulator does not mix with the user's own kubectl cache.
  args.insert(args.begin(), {"kubectl", "--kubeconfig=" + kubeconfig, "--cache-dir=" + cache,
                             "--request-timeout=30s"});
  std::vector<char*> argv;
  // The pointers refer to the strings inside `args`, so `args` must not change from here until
  // execvp. The list is built before the fork, which leaves the child with little more than system
  // calls to make.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  // Both output streams go into the pipe. If execvp returns, it has failed, and _exit(127) ends
  // the child without running the test program's exit handlers or flushing its copied buffers.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execvp("kubectl", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  KubectlRun run;
  char buf[4096];
  // Output is read to its end before waitpid, because a child that fills the pipe would block and
  // the wait would not finish. The end is seen only because the parent has closed its own copy of
  // the write end.
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Only these three folders are looked at, so a kubectl installed elsewhere on the PATH makes the
// tests skip.
bool HaveKubectl() {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (::access((std::string(dir) + "/kubectl").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The two objects refer to each other through claimRef and volumeName and already carry the Bound
// phase, so the test needs no controller to bind them. The claim names no namespace and is later
// read from "default".
const char kPvAndPvc[] = R"(apiVersion: v1
kind: PersistentVolume
metadata:
  name: pv-1
spec:
  capacity: {storage: 1Gi}
  accessModes: [ReadWriteOnce]
  csi: {driver: disk.csi.example, volumeHandle: vol-1}
  claimRef: {namespace: default, name: data}
status: {phase: Bound}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: data
spec:
  accessModes: [ReadWriteOnce]
  resources: {requests: {storage: 1Gi}}
  volumeName: pv-1
status: {phase: Bound}
)";

// GoogleTest makes a new fixture object for each test, so each one starts its own simulator and
// sees no objects from the other.
class KubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
    auto err = SimProcess::Start(&sim_);
    ASSERT_FALSE(err) << err.message();
  }
  void TearDown() override {
    // TearDown runs after a skip or a failed start too, when `sim_` may be null, hence the second
    // condition.
    if (HasFailure() && sim_) std::cerr << "simulator output:\n" << sim_->Output();
  }
  KubectlRun K(std::vector<std::string> args) {
    return Kubectl(sim_->kubeconfig_path(), sim_->dir() + "/kubectl-cache", std::move(args));
  }

  std::unique_ptr<SimProcess> sim_;
};

TEST_F(KubectlTest, CreateAnnotateAndReadBack) {
  // An empty list is a success for kubectl: it exits with 0 and prints its notice to standard
  // error, which the joined output includes.
  KubectlRun empty = K({"get", "pv"});
  EXPECT_EQ(empty.status, 0) << empty.out;
  EXPECT_THAT(empty.out, HasSubstr("No resources found"));

  std::string file = sim_->dir() + "/pv-and-pvc.yaml";
  std::ofstream(file) << kPvAndPvc;
  // Turning validation off keeps kubectl from checking the manifest against a schema fetched from
  // the server.
  KubectlRun created = K({"create", "-f", file, "--validate=false"});
  ASSERT_EQ(created.status, 0) << created.out;
  EXPECT_THAT(created.out, HasSubstr("persistentvolume/pv-1 created"));
  EXPECT_THAT(created.out, HasSubstr("persistentvolumeclaim/data created"));

  KubectlRun pvs = K({"get", "pv"});
  EXPECT_EQ(pvs.status, 0) << pvs.out;
  EXPECT_THAT(pvs.out, HasSubstr("pv-1"));
  // jsonpath output has no trailing newline, so the two fields and the slash can be compared
  // exactly.
  KubectlRun phase = K({"get", "pvc", "data", "-o", "jsonpath={.spec.volumeName}/{.status.phase}"});
  EXPECT_EQ(phase.out, "pv-1/Bound");

  // Clearing the request log here means that the PATCH found below was sent by the annotate
  // command, not by an earlier step.
  ASSERT_FALSE(sim_->ClearRequests());
  KubectlRun annotated = K({"annotate", "pvc", "data", "disk.csi.example/iops=4000"});
  ASSERT_EQ(annotated.status, 0) << annotated.out;
  EXPECT_THAT(annotated.out, HasSubstr("persistentvolumeclaim/data annotated"));

  json pvc = sim_->Request("GET", "/api/v1/namespaces/default/persistentvolumeclaims/data").Json();
  EXPECT_EQ(pvc["metadata"]["annotations"]["disk.csi.example/iops"], "4000");
  // kubectl may send other requests around the patch, so the loop picks out PATCH ones. The flag
  // makes the test fail if there were none, when the checks inside the loop would not run at all.
  bool patched = false;
  for (const auto& r : sim_->Requests()) {
    if (r["method"] == "PATCH") {
      patched = true;
      EXPECT_EQ(r["contentType"], "application/merge-patch+json");
      EXPECT_THAT(r["query"].get<std::string>(), HasSubstr("fieldManager=kubectl-annotate"));
    }
  }
  EXPECT_TRUE(patched);

  // kubectl patch (strategic by default) and delete, which waits for the
  // object to go through a watch.
  KubectlRun patch = K({"patch", "pv", "pv-1", "-p", R"({"metadata":{"labels":{"tier":"gold"}}})"});
  EXPECT_EQ(patch.status, 0) << patch.out;
  // Selecting by the new label proves both that the strategic patch was stored and that label
  // selectors filter on it.
  EXPECT_EQ(K({"get", "pv", "-l", "tier=gold", "-o", "name"}).out, "persistentvolume/pv-1\n");
  KubectlRun deleted = K({"delete", "pvc", "data"});
  EXPECT_EQ(deleted.status, 0) << deleted.out;
  // The claim is looked up over plain HTTP, so the result does not depend on how kubectl reports a
  // deletion.
  EXPECT_EQ(sim_->Request("GET", "/api/v1/namespaces/default/persistentvolumeclaims/data").code,
            404);
}

TEST_F(KubectlTest, EventsLeasesAndClientCertificates) {
  json event = {{"metadata", {{"name", "data.17a0b1c2d3e4f506"}}},
                {"involvedObject",
                 {{"kind", "PersistentVolumeClaim"}, {"namespace", "default"}, {"name", "data"}}},
                {"reason", "VolumeModificationStarted"},
                {"message", "External modifier is modifying volume pv-1"},
                {"type", "Normal"},
                {"count", 1}};
  json pvc;
  ASSERT_FALSE(sim_->Create("/api/v1/namespaces/default/persistentvolumeclaims",
                            {{"metadata", {{"name", "data"}}}, {"status", {{"phase", "Bound"}}}},
                            &pvc));
  // The uid is known only once the server has created the claim, and kubectl describe includes it
  // in its event selector.
  event["involvedObject"]["uid"] = pvc["metadata"]["uid"];
  ASSERT_FALSE(sim_->Create("/api/v1/namespaces/default/events", event));
  // The second event keeps the same kind, namespace and uid and differs in the involved name, so
  // it stays out of the description only if the name selector is honoured.
  event["metadata"]["name"] = "other.17a0b1c2d3e4f507";
  event["involvedObject"]["name"] = "other";
  event["reason"] = "Unrelated";
  ASSERT_FALSE(sim_->Create("/api/v1/namespaces/default/events", event));
  // describe lists the claim's events through field selectors.
  KubectlRun described = K({"describe", "pvc", "data"});
  EXPECT_EQ(described.status, 0) << described.out;
  EXPECT_THAT(described.out, HasSubstr("VolumeModificationStarted"));
  EXPECT_THAT(described.out, ::testing::Not(HasSubstr("Unrelated")));
  KubectlRun events = K({"get", "events"});
  EXPECT_EQ(events.status, 0) << events.out;
  EXPECT_THAT(events.out, HasSubstr("data.17a0b1c2d3e4f506"));
  // With both events selected, the expression would print two reasons separated by a space, so
  // equality shows that just one matched.
  EXPECT_EQ(K({"get", "events", "--field-selector", "involvedObject.name=data", "-o",
               "jsonpath={.items[*].reason}"})
                .out,
            "VolumeModificationStarted");

  std::string file = sim_->dir() + "/lease.yaml";
  std::ofstream(file) << "apiVersion: coordination.k8s.io/v1\nkind: Lease\n"
                         "metadata: {name: external-resizer-disk-csi-example}\n"
                         "spec: {holderIdentity: host-a}\n";
  ASSERT_EQ(K({"create", "-f", file, "--validate=false"}).status, 0);
  // A merge patch changes the holder from host-a to host-b, as when leadership passes from one
  // host to another.
  KubectlRun moved = K({"patch", "lease", "external-resizer-disk-csi-example", "--type=merge", "-p",
                        R"({"spec":{"holderIdentity":"host-b"}})"});
  EXPECT_EQ(moved.status, 0) << moved.out;
  EXPECT_EQ(K({"get", "lease", "external-resizer-disk-csi-example", "-o",
               "jsonpath={.spec.holderIdentity}"})
                .out,
            "host-b");

  // The same server is reached through the second kubeconfig, and the lease made with the first
  // must be visible. Its printed name includes the API group because leases are outside the core
  // group.
  KubectlRun cert = Kubectl(sim_->cert_kubeconfig_path(), sim_->dir() + "/kubectl-cache",
                            {"get", "leases", "-o", "name"});
  EXPECT_EQ(cert.status, 0) << cert.out;
  EXPECT_EQ(cert.out, "lease.coordination.k8s.io/external-resizer-disk-csi-example\n");
}

}  // namespace
}  // namespace corvane::sim
