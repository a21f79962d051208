// The world of a test against the real control plane: one control plane for
// the whole test program (started before the first test, with corvane's
// deployment applied to it), and per test a namespace for its claims, the
// sample driver as a child process and corvane started as the deployment's
// ServiceAccount, with a token from the TokenRequest API. The Lease of the
// external-resizer lives in the pod's namespace, as in the Deployment.
//
// Scenarios that restart the server or need other server flags start a
// control plane of their own (OwnControlPlane).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/corvane_process.h"
#include "tests/e2e/fixture.h"
#include "tests/realcluster/control_plane.h"
#include "tools/sample-driver/sample_driver.h"

namespace corvane::realcluster {

using json = nlohmann::json;
using namespace std::chrono_literals;
using e2e::CorvaneProcess;
using e2e::kDriverName;
using e2e::kLeaseName;
using fakes::Eventually;

// The namespace of the deployment (deploy/base) and its ServiceAccount.
inline constexpr char kPodNamespace[] = "csi-driver";
inline constexpr char kServiceAccount[] = "corvane";

// Starts the shared control plane and applies `kubectl kustomize deploy/base`
// to it; stops it after the last test, once the audit log has been checked
// against the rights the deployment grants corvane (the roles of the corvane
// Component; the external-resizer's, bound to the same account, are not
// checked).
class SharedControlPlane : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static ControlPlane* Get();
};

// The completed requests of corvane's ServiceAccount in the server's audit
// log, in order.
std::vector<json> AuditedRequests(const ControlPlane& cp);

// Applies the rendered deployment to `cp` (namespace included).
base::Error ApplyDeployment(const ControlPlane& cp);

class RealClusterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the shared control plane, for this test only, by one of its own.
  void OwnControlPlane(ControlPlane::Options options);
  ControlPlane& cp() const { return *cp_; }

  // A token of corvane's ServiceAccount; `boundSecret` ties it to a Secret
  // of the pod's namespace, so that deleting the Secret revokes it.
  std::string CreateToken(const std::string& boundSecret = "") const;
  // Writes corvane's kubeconfig: the server, its CA and the token file.
  void WriteKubeconfig(const std::string& token);

  void StartDriver(std::vector<std::string> flags = {});
  // Starts corvane with `args` after the usual ones; `identity` (the host
  // name a pod would have) other than this machine's runs it in a UTS
  // namespace of its own with that host name.
  std::unique_ptr<CorvaneProcess> LaunchCorvane(std::vector<std::string> args = {},
                                                const std::string& identity = "");
  void StartCorvane(std::vector<std::string> args = {});

  // The external-resizer's Lease in the pod's namespace, created or taken
  // over with `holder`, then renewed in the background.
  void LeadWith(std::optional<std::string> holder);
  void StartLeading(std::vector<std::string> args = {});

  // A PV with a CSI source and its claim in the test's namespace, both bound
  // by the controller-manager. `pvcSpec` is merged into the claim's spec.
  void CreateBoundClaim(const std::string& pvc, const std::string& pv, const std::string& handle,
                        const json& pvcSpec = json::object(), const json& pvSpec = json::object());
  // `kubectl annotate --overwrite pvc NAME KEY=VALUE` in the test's namespace.
  void Annotate(const std::string& pvc, const std::string& key, const std::string& value);
  // The PV's annotation `key`, "" when absent.
  std::string PvAnnotation(const std::string& pv, const std::string& key) const;
  // The events of the test's namespace as `kubectl get events -o json` shows them.
  std::vector<json> Events(const std::string& pvc = "") const;
  std::vector<json> DriverRecords() const;
  // The driver's ModifyVolumeProperties calls for volume `handle`.
  std::vector<json> DriverCalls(const std::string& handle) const;
  std::string Diagnostics() const;

  std::unique_ptr<ControlPlane> own_;  // set by OwnControlPlane
  ControlPlane* cp_ = nullptr;
  std::string dir_;
  std::string host_;
  std::string ns_;  // the test's namespace for its claims
  std::string socket_;
  std::string kubeconfig_;
  std::string tokenFile_;
  int metricsPort_ = 0;
  std::unique_ptr<sampledriver::ChildDriver> driver_;
  std::unique_ptr<e2e::LeaseRenewer> resizer_;
  std::unique_ptr<CorvaneProcess> corvane_;
};

}  // namespace corvane::realcluster
