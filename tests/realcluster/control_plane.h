// ControlPlane runs a real Kubernetes control plane (etcd, kube-apiserver and
// the controller-manager's volume controllers) for tests, through
// scripts/controlplane: it starts one in a fresh folder, speaks to it as the
// cluster's administrator, and stops it and removes the folder when
// destroyed. Should the test program die first, the script's watchdog stops
// it (the control plane is owned by this process). kubectl comes from the
// same release. Methods are thread-safe except Stop/StartApiserver and
// destruction.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "deploy/test_support.h"
#include "pkg/base/error.h"
#include "tools/apiserver-sim/sim_process.h"

namespace corvane::realcluster {

using sim::HttpResult;

using deploy::CommandResult;
using deploy::RunCommand;
using deploy::SourceDir;

class ControlPlane {
 public:
  struct Options {
    std::vector<std::string> apiserver_args;  // extra kube-apiserver flags
    bool controllers = true;                  // the controller-manager's volume controllers
  };
  static base::Error Up(const Options& options, std::unique_ptr<ControlPlane>* out);
  ~ControlPlane();

  const std::string& dir() const { return dir_; }
  const std::string& server() const { return server_; }  // https://127.0.0.1:PORT
  const std::string& ca_file() const { return ca_file_; }
  const std::string& admin_kubeconfig() const { return kubeconfig_; }
  const std::string& kubectl() const { return kubectl_; }
  // The server's audit log: one JSON object per request.
  std::string audit_log() const { return dir_ + "/audit.log"; }
  // A setting of the control plane's release (scripts/controlplane settings),
  // such as KUBE_RELEASE or VOLUME_ATTRIBUTES_CLASS_API; "" when unset.
  std::string Setting(const std::string& name) const;

  // One request as administrator; `path` includes any query.
  HttpResult Request(const std::string& method, const std::string& path,
                     const std::string& body = "",
                     const std::string& content_type = "application/json") const;
  // The same with another bearer token.
  HttpResult RequestAs(const std::string& token, const std::string& method,
                       const std::string& path, const std::string& body = "",
                       const std::string& content_type = "application/json") const;
  // Creates an object at a collection path; an error unless the server said 201.
  base::Error Create(const std::string& collection_path, const nlohmann::json& object,
                     nlohmann::json* stored = nullptr) const;

  // Runs kubectl as administrator with `args`, `input` on its standard input.
  CommandResult Kubectl(const std::vector<std::string>& args, const std::string& input = "") const;

  // Stops kube-apiserver (SIGTERM and a graceful shutdown, or SIGKILL) and
  // starts it again on the same port and etcd.
  base::Error StopApiserver(bool kill);
  base::Error StartApiserver();

 private:
  ControlPlane() = default;
  std::string dir_, server_, ca_file_, kubeconfig_, kubectl_, token_;
  std::map<std::string, std::string> settings_;  // what `scripts/controlplane env` printed
};

}  // namespace corvane::realcluster
