/*
 * Runs a Kubernetes control plane for tests by calling the scripts/controlplane script as a child
 * process. Up starts it and takes the folder that the script prints as the handle for every later
 * script call. It then asks the script for that folder's settings, which supply the server
 * address, CA, token and kubectl that the request methods use. The destructor hands the same
 * folder back to the script to take everything down.
 */
#include "tests/realcluster/control_plane.h"

#include <unistd.h>

#include <sstream>

#include "pkg/base/format.h"

namespace corvane::realcluster {

namespace {

using json = nlohmann::json;

std::string Script() { return SourceDir() + "/scripts/controlplane"; }

// Strips the newline that ends a command's output, so "/tmp/cp\n" becomes "/tmp/cp" and can be
// passed on as an argument.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Joins `args` into one word list for a setting read by the script.
std::string Joined(const std::vector<std::string>& args) {
  // {"--a=1", "--b"} becomes "--a=1 --b"; an argument that itself holds a space would read as two.
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

// `*out` is assigned only after both script calls succeed, so on an error it keeps what it had.
base::Error ControlPlane::Up(const Options& options, std::unique_ptr<ControlPlane>* out) {
  std::vector<std::string> env = {
      "CONTROLPLANE_OWNER=" + std::to_string(getpid()),
      "CONTROLPLANE_APISERVER_ARGS=" + Joined(options.apiserver_args),
      std::string("CONTROLPLANE_CONTROLLERS=") + (options.controllers ? "1" : "0"),
  };
  CommandResult up = RunCommand({Script(), "up"}, "", env);
  if (up.status != 0) {
    return base::Errorf("scripts/controlplane up failed (status %d): %s", up.status, up.errors);
  }
  // From here on the object owns the running control plane: if the env call below fails, its
  // destructor still runs "down" on dir_.
  std::unique_ptr<ControlPlane> cp(new ControlPlane());
  cp->dir_ = Trimmed(up.output);
  CommandResult vars = RunCommand({Script(), "env", cp->dir_});
  if (vars.status != 0) return base::Errorf("scripts/controlplane env: %s", vars.errors);
  std::map<std::string, std::string> values;
  std::istringstream lines(vars.output);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=' only, so a value may contain more of them: "K=ab==" gives "ab==".
    // Lines without one are skipped.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  cp->server_ = values["KUBE_SERVER"];
  cp->ca_file_ = values["KUBE_CA"];
  cp->kubeconfig_ = values["KUBECONFIG"];
  cp->kubectl_ = values["KUBECTL"];
  cp->token_ = values["KUBE_ADMIN_TOKEN"];
  // Moved last, because the lookups above still need the map.
  cp->settings_ = std::move(values);
  *out = std::move(cp);
  return {};
}

// An unknown name and a setting with an empty value both give "".
std::string ControlPlane::Setting(const std::string& name) const {
  auto it = settings_.find(name);
  return it == settings_.end() ? "" : it->second;
}

ControlPlane::~ControlPlane() { RunCommand({Script(), "down", dir_}); }

HttpResult ControlPlane::Request(const std::string& method, const std::string& path,
                                 const std::string& body, const std::string& content_type) const {
  return RequestAs(token_, method, path, body, content_type);
}

HttpResult ControlPlane::RequestAs(const std::string& token, const std::string& method,
                                   const std::string& path, const std::string& body,
                                   const std::string& content_type) const {
  // Nothing is put between the two parts, so `path` brings its own leading slash.
  return sim::HttpsRequest(server_ + path, ca_file_, token, method, body, content_type);
}

base::Error ControlPlane::Create(const std::string& collection_path, const json& object,
                                 json* stored) const {
  HttpResult r = Request("POST", collection_path, object.dump());
  if (r.error) return r.error;
  // Only 201 counts as created; any other status, even 200, is an error and leaves `stored`
  // untouched.
  if (r.code != 201) return base::Errorf("POST %s: %d %s", collection_path, r.code, r.body);
  if (stored != nullptr) *stored = r.Json();
  return {};
}

CommandResult ControlPlane::Kubectl(const std::vector<std::string>& args,
                                    const std::string& input) const {
  // The cache folder replaces kubectl's default one in the user's home, so control planes share no
  // cached discovery data.
  std::vector<std::string> argv = {kubectl_, "--kubeconfig=" + kubeconfig_,
                                   "--cache-dir=" + dir_ + "/kubectl-cache"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, input);
}

base::Error ControlPlane::StopApiserver(bool kill) {
  std::vector<std::string> argv = {Script(), "stop-apiserver", dir_};
  if (kill) argv.push_back("--kill");
  CommandResult r = RunCommand(argv);
  if (r.status != 0) return base::Errorf("stop-apiserver: %s", r.errors);
  return {};
}

base::Error ControlPlane::StartApiserver() {
  CommandResult r = RunCommand({Script(), "start-apiserver", dir_});
  if (r.status != 0) return base::Errorf("start-apiserver: %s", r.errors);
  return {};
}

}  // namespace corvane::realcluster
