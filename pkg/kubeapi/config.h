// RestConfig says how to reach and authenticate to one Kubernetes API
// server. It is built once at start-up from a kubeconfig file and/or an API
// server URL, or from the pod's in-cluster credentials, and is a plain value
// afterwards (copy it freely; it is not shared state).
//
// Error messages name what is missing or malformed and never contain a
// token, a key or a password.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace corvane::kube {

// A credential plugin of the kubeconfig (users[].user.exec): a program that
// prints an ExecCredential with a token or a client certificate.
struct ExecConfig {
  std::string apiVersion;  // client.authentication.k8s.io/v1 or /v1beta1
  std::string command;     // absolute, found on PATH, or resolved against the kubeconfig's folder
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string installHint;
  bool provideClusterInfo = false;
  std::string interactiveMode;  // "Never", "IfAvailable", "Always" (we never have a terminal)
};

struct RestConfig {
  // Base URL of the API server ("https://10.0.0.1:6443", maybe with a path).
  std::string host;
  // Namespace of the kubeconfig's current context ("" when none).
  std::string namespace_;

  // TLS: PEM of the CA bundle that verifies the server ("" uses the system's).
  std::string caData;
  std::string tlsServerName;  // name to verify instead of the host's
  bool insecure = false;      // skip server verification (kubeconfig's choice only)

  // Authentication, in order of precedence: exec plugin, token file, token,
  // client certificate (may come with any of them), basic auth.
  std::optional<ExecConfig> exec;
  std::string bearerTokenFile;  // read again whenever it changes (rotating tokens)
  std::string bearerToken;
  std::string certData;  // PEM client certificate
  std::string keyData;   // PEM client key
  std::string username;
  std::string password;

  std::string proxyUrl;

  // Client-side flow control: steady rate and burst of the token bucket.
  float qps = 5;
  int burst = 10;
  std::string userAgent;
};

// The User-Agent corvane sends: "corvane/<version> (<os>/<arch>)".
std::string DefaultUserAgent();

// Builds the configuration by the rules of the command line: with a
// kubeconfig path and/or a master URL, from the file (its current context)
// with the server replaced by the URL when given; with neither, in-cluster.
base::Error BuildConfig(const std::string& kubeconfigPath, const std::string& masterUrl,
                        RestConfig* out);

// Reads a kubeconfig file: its current context, cluster and user. Relative
// file names in it are resolved against the file's folder.
base::Error LoadKubeconfig(const std::string& path, RestConfig* out);
// The same with the context named `context` instead of the current one
// (kubectl's --context); "" means the current context.
base::Error LoadKubeconfigContext(const std::string& path, const std::string& context,
                                  RestConfig* out);

// The pod's own credentials: KUBERNETES_SERVICE_HOST/PORT and the service
// account's token and CA under `secretsDir`.
inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
base::Error InClusterConfig(RestConfig* out, const std::string& secretsDir = kServiceAccountDir);

}  // namespace corvane::kube
