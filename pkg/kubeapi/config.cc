/*
 * Builds a RestConfig, which holds the server address, TLS data and credentials for the Kubernetes
 * API, from a kubeconfig, from a server URL with or without such a file, or from a pod's
 * environment and service account files. Both file routes go through LoadChecked, which turns YAML
 * exceptions into errors; the public function then completes the host with a scheme, moves
 * user-info out of it and sets the user agent. The scheme has to come first, because MoveUserInfo
 * locates the authority by "://". Each public loader fills a local RestConfig and hands it over
 * only on success, so a failed load leaves the caller's object unchanged.
 */
#include "pkg/kubeapi/config.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "pkg/base/base64.h"
#include "pkg/base/format.h"

#ifndef CORVANE_VERSION
// Fallback for a build that defines no version; the value goes into the user agent.
#define CORVANE_VERSION "v0.0.0-dev"
#endif

namespace corvane::kube {
namespace {

namespace fs = std::filesystem;

base::Error ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("cannot read %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  // Inserting an empty buffer sets the fail bit on ss, not on in, so an empty file reads as an
  // empty string without an error. A caller that needs content must check for it.
  ss << in.rdbuf();
  if (in.bad()) return base::Errorf("cannot read %s", path);
  *out = ss.str();
  return {};
}

// Text made only of white space becomes empty. Tokens pass through here because a file's trailing
// newline must not end up in a request header.
std::string TrimSpace(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Resolve(const std::string& dir, const std::string& path) {
  // An empty path stays empty, so that "not configured" does not turn into the directory itself.
  if (path.empty() || fs::path(path).is_absolute()) return path;
  // Normalised by text alone, without following symbolic links: "../pki/ca.crt" under "/etc/kube"
  // gives "/etc/pki/ca.crt".
  return (fs::path(dir) / path).lexically_normal().string();
}

// A named entry of the kubeconfig's clusters, users or contexts lists.
std::optional<YAML::Node> FindNamed(const YAML::Node& list, const std::string& name,
                                    const char* inner) {
  if (!list || !list.IsSequence()) return std::nullopt;
  for (const auto& item : list) {
    // The first entry of that name wins. A name that is not plain text throws, and LoadChecked
    // turns that into an error.
    if (item["name"] && item["name"].as<std::string>() == name) {
      YAML::Node n = item[inner];
      // An entry that exists but has no body counts as an empty mapping, so its fields read as
      // empty; nullopt is kept for a name that is not in the list.
      if (!n || n.IsNull()) return YAML::Node(YAML::NodeType::Map);
      return n;
    }
  }
  return std::nullopt;
}

// A missing key and an explicit null both give an empty string. A list or mapping in place of text
// throws from as(), which LoadChecked catches.
std::string Str(const YAML::Node& node, const char* key) {
  YAML::Node v = node[key];
  if (!v || v.IsNull()) return {};
  return v.as<std::string>();
}

// Inline data ("<key>-data", base64) or a file ("<key>"), read now.
base::Error DataOrFile(const YAML::Node& node, const std::string& key, const std::string& dir,
                       const std::string& where, std::string* out) {
  // Inline data wins: when it is present, the file key is not looked at and its file is not
  // opened.
  std::string data = Str(node, (key + "-data").c_str());
  if (!data.empty()) {
    if (!base::Base64Decode(data, out))
      return base::Errorf("%s: %s-data is not valid base64", where, key);
    return {};
  }
  std::string file = Str(node, key.c_str());
  // Having neither is no error here; the output stays as it was and the caller decides whether the
  // value was required.
  if (file.empty()) return {};
  if (auto err = ReadFile(Resolve(dir, file), out))
    return base::Errorf("%s: %s: %v", where, key, err);
  return {};
}

base::Error ParseExec(const YAML::Node& node, const std::string& dir, const std::string& where,
                      ExecConfig* out) {
  out->apiVersion = Str(node, "apiVersion");
  // The version is checked before the other fields are read, so an unsupported plugin is reported
  // as such and not by some later missing field.
  if (out->apiVersion != "client.authentication.k8s.io/v1" &&
      out->apiVersion != "client.authentication.k8s.io/v1beta1")
    return base::Errorf(
        "%s: exec plugin apiVersion %q is not supported (want "
        "client.authentication.k8s.io/v1 or v1beta1)",
        where, out->apiVersion);
  out->command = Str(node, "command");
  if (out->command.empty()) return base::Errorf("%s: exec plugin has no command", where);
  // A command with a slash but no leading one is relative to the kubeconfig.
  if (out->command.find('/') != std::string::npos) out->command = Resolve(dir, out->command);
  // Arguments that are absent or not a list are taken as none.
  if (YAML::Node args = node["args"]; args && args.IsSequence())
    for (const auto& a : args) out->args.push_back(a.as<std::string>());
  if (YAML::Node env = node["env"]; env && env.IsSequence()) {
    for (const auto& e : env) {
      // The name is required, but the value may be missing and is then passed as an empty string.
      std::string name = Str(e, "name");
      if (name.empty()) return base::Errorf("%s: exec plugin env entry without a name", where);
      out->env.emplace_back(name, Str(e, "value"));
    }
  }
  out->installHint = Str(node, "installHint");
  out->provideClusterInfo = node["provideClusterInfo"] && node["provideClusterInfo"].as<bool>();
  out->interactiveMode = Str(node, "interactiveMode");
  // Only "Always" is refused; any other mode, or none, is kept as read.
  if (out->interactiveMode == "Always")
    return base::Errorf("%s: exec plugin needs an interactive terminal (interactiveMode Always)",
                        where);
  return {};
}

// Reads the kubeconfig into `out`. `serverGiven`: the caller supplies the
// server, so a file without a current context yields no credentials rather
// than an error. `contextName` names the context to use ("": the current one).
base::Error LoadKubeconfigImpl(const std::string& path, bool serverGiven, RestConfig* out,
                               const std::string& contextName = "") {
  YAML::Node root;
  // BadFile derives from YAML::Exception, so its handler has to come first. The parser counts
  // lines and columns from 0, hence the + 1 in the message.
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::BadFile&) {
    // The library does not report the system's reason itself; if errno holds nothing, the message
    // falls back to "no such file".
    return base::Errorf("cannot read kubeconfig %s: %s", path,
                        std::strerror(errno ? errno : ENOENT));
  } catch (const YAML::Exception& e) {
    // The parser's message tells line and column; it quotes no content.
    return base::Errorf("kubeconfig %s is not valid YAML: line %d, column %d: %s", path,
                        e.mark.line + 1, e.mark.column + 1, e.msg);
  }
  // An empty file loads as a null node and is refused here too.
  if (!root.IsMap()) return base::Errorf("kubeconfig %s is not a YAML mapping", path);
  // For a bare file name this is empty, and relative paths inside the file then resolve against
  // the working directory.
  const std::string dir = fs::path(path).parent_path().string();

  std::string current = contextName.empty() ? Str(root, "current-context") : contextName;
  // Only a missing choice of context is excused when the server is given. A context that is named
  // but not defined fails below in either case.
  if (current.empty()) {
    if (serverGiven) return {};
    return base::Errorf("kubeconfig %s has no current-context", path);
  }
  auto found = FindNamed(root["contexts"], current, "context");
  if (!found) return base::Errorf("kubeconfig %s: context %q is not defined", path, current);
  YAML::Node context = *found;
  out->namespace_ = Str(context, "namespace");

  // The cluster must be named and defined even when the caller's URL replaces its server, because
  // the TLS and proxy settings are still taken from it.
  std::string clusterName = Str(context, "cluster");
  if (clusterName.empty())
    return base::Errorf("kubeconfig %s: context %q names no cluster", path, current);
  // (YAML::Node assignment writes through to the tree: no reuse of `found`.)
  auto foundCluster = FindNamed(root["clusters"], clusterName, "cluster");
  if (!foundCluster)
    return base::Errorf("kubeconfig %s: cluster %q is not defined", path, clusterName);
  YAML::Node cluster = *foundCluster;
  std::string where = base::Sprintf("kubeconfig %s: cluster %q", path, clusterName);
  // May stay empty here; the public loaders check it, since BuildConfig can supply the server
  // itself.
  out->host = Str(cluster, "server");
  out->tlsServerName = Str(cluster, "tls-server-name");
  out->proxyUrl = Str(cluster, "proxy-url");
  out->insecure =
      cluster["insecure-skip-tls-verify"] && cluster["insecure-skip-tls-verify"].as<bool>();
  if (auto err = DataOrFile(cluster, "certificate-authority", dir, where, &out->caData)) return err;
  // Tested after DataOrFile, so that an authority given inline and one given as a file are both
  // caught.
  if (out->insecure && !out->caData.empty())
    return base::Errorf(
        "%s: a certificate authority together with insecure-skip-tls-verify is not allowed", where);

  std::string userName = Str(context, "user");
  if (userName.empty()) return {};  // anonymous
  auto foundUser = FindNamed(root["users"], userName, "user");
  if (!foundUser) return base::Errorf("kubeconfig %s: user %q is not defined", path, userName);
  YAML::Node user = *foundUser;
  where = base::Sprintf("kubeconfig %s: user %q", path, userName);
  out->bearerToken = Str(user, "token");
  // The path is kept even when an inline token is present, but the file is read only when there is
  // none.
  out->bearerTokenFile = Resolve(dir, Str(user, "tokenFile"));
  if (!out->bearerTokenFile.empty() && out->bearerToken.empty()) {
    if (auto err = ReadFile(out->bearerTokenFile, &out->bearerToken))
      return base::Errorf("%s: tokenFile: %v", where, err);
    out->bearerToken = TrimSpace(out->bearerToken);
  }
  if (auto err = DataOrFile(user, "client-certificate", dir, where, &out->certData)) return err;
  if (auto err = DataOrFile(user, "client-key", dir, where, &out->keyData)) return err;
  // The comparison is true when exactly one of the two is empty; having both or neither passes.
  if (out->certData.empty() != out->keyData.empty())
    return base::Errorf("%s: a client certificate needs a client key and the other way round",
                        where);
  out->username = Str(user, "username");
  out->password = Str(user, "password");
  if (YAML::Node exec = user["exec"]; exec && !exec.IsNull()) {
    // The optional must be filled before ParseExec writes into it. Its presence alone later counts
    // as a credential in MoveUserInfo.
    out->exec.emplace();
    if (auto err = ParseExec(exec, dir, where, &*out->exec)) return err;
  }
  // Ignoring the entry would let requests go out without the credentials that the user configured.
  if (user["auth-provider"] && !user["auth-provider"].IsNull())
    return base::Errorf("%s: auth-provider plugins are not supported; use an exec plugin", where);
  return {};
}

base::Error LoadChecked(const std::string& path, bool serverGiven, RestConfig* out,
                        const std::string& contextName = "") {
  // The inner function catches only what loading the file throws. Conversions while walking the
  // tree throw later, and this block keeps them from reaching callers, who expect a base::Error.
  try {
    return LoadKubeconfigImpl(path, serverGiven, out, contextName);
  } catch (const YAML::Exception& e) {
    // A value of the wrong kind (a list where a text belongs, say).
    return base::Errorf("kubeconfig %s is malformed: line %d, column %d: %s", path, e.mark.line + 1,
                        e.mark.column + 1, e.msg);
  }
}

// "https://" + host, unless a scheme is given.
std::string WithScheme(const std::string& host) {
  // An explicit scheme, including plain http, is kept; "host:6443" becomes an https URL.
  if (host.find("://") != std::string::npos) return host;
  return "https://" + host;
}

// Turns "%xx" escapes of a URL's user-info back into bytes; a malformed
// escape is kept as it is.
std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%" or "%4" is copied as it is. For
    // "%40" the digits give 4 << 4 | 0 = 0x40, which is "@".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(char(hex(s[i + 1]) << 4 | hex(s[i + 2])));
      // Skips the two digits; the loop's own increment skips the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Takes the user-info out of the server URL, so that the password never
// reaches a log line, an error or an event through the address. Like the Go
// client, the URL's user and password are sent as basic auth when nothing
// else in the configuration authenticates the requests.
void MoveUserInfo(RestConfig* cfg) {
  size_t scheme = cfg->host.find("://");
  if (scheme == std::string::npos) return;
  size_t start = scheme + 3;
  // Limits the search to the authority, so an "@" in the path or query is not mistaken for the end
  // of user-info.
  size_t end = cfg->host.find_first_of("/?#", start);
  if (end == std::string::npos) end = cfg->host.size();
  // The last "@" of the authority is the separator, so an unescaped one inside the password stays
  // part of the password.
  size_t at = cfg->host.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return;
  // This view points into cfg->host, so user and password must be copied out before the erase
  // below changes that string.
  std::string_view info = std::string_view(cfg->host).substr(start, at - start);
  size_t colon = info.find(':');
  // Split first and decode afterwards, so that an escaped colon in the user name is not taken for
  // the separator. Without a colon the whole text is the user and the password is empty.
  std::string user = PercentDecode(info.substr(0, colon));
  std::string password = colon == std::string_view::npos ? "" : PercentDecode(info.substr(colon + 1));
  // Removed even if the credentials are not used below. With "u:p@host:6443" after the scheme,
  // four bytes go and "host:6443" remains.
  cfg->host.erase(start, at + 1 - start);
  bool otherCredentials = cfg->exec || !cfg->bearerTokenFile.empty() ||
                          !cfg->bearerToken.empty() || !cfg->username.empty() ||
                          !cfg->password.empty();
  if (!otherCredentials) {
    cfg->username = std::move(user);
    cfg->password = std::move(password);
  }
}

}  // namespace

std::string DefaultUserAgent() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return base::Sprintf("corvane/%s (linux/%s)", CORVANE_VERSION, arch);
}

base::Error LoadKubeconfig(const std::string& path, RestConfig* out) {
  return LoadKubeconfigContext(path, "", out);
}

base::Error LoadKubeconfigContext(const std::string& path, const std::string& context,
                                  RestConfig* out) {
  RestConfig cfg;
  if (auto err = LoadChecked(path, false, &cfg, context)) return err;
  if (cfg.host.empty()) return base::Errorf("kubeconfig %s: the cluster has no server", path);
  cfg.host = WithScheme(cfg.host);
  MoveUserInfo(&cfg);
  cfg.userAgent = DefaultUserAgent();
  *out = std::move(cfg);
  return {};
}

base::Error BuildConfig(const std::string& kubeconfigPath, const std::string& masterUrl,
                        RestConfig* out) {
  // With neither a file nor a URL, the process is taken to run inside a cluster.
  if (kubeconfigPath.empty() && masterUrl.empty()) return InClusterConfig(out);
  RestConfig cfg;
  if (!kubeconfigPath.empty()) {
    if (auto err = LoadChecked(kubeconfigPath, !masterUrl.empty(), &cfg)) return err;
  }
  // Replaced before MoveUserInfo runs, so a user and password inside the given URL are taken out
  // as well. The file's TLS and proxy settings stay in force.
  if (!masterUrl.empty()) cfg.host = masterUrl;  // the file's credentials, the URL's server
  if (cfg.host.empty())
    return base::Errorf("kubeconfig %s: the cluster has no server", kubeconfigPath);
  cfg.host = WithScheme(cfg.host);
  MoveUserInfo(&cfg);
  cfg.userAgent = DefaultUserAgent();
  *out = std::move(cfg);
  return {};
}

base::Error InClusterConfig(RestConfig* out, const std::string& secretsDir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  // A variable that is set but empty counts as undefined.
  if (!host || !*host || !port || !*port)
    return base::Error::New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  RestConfig cfg;
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";  // IPv6
  cfg.host = "https://" + h + ":" + port;
  cfg.bearerTokenFile = secretsDir + "/token";
  if (auto err = ReadFile(cfg.bearerTokenFile, &cfg.bearerToken))
    return base::Errorf("in-cluster configuration: service account token: %v", err);
  cfg.bearerToken = TrimSpace(cfg.bearerToken);
  // Checked after trimming, so a file holding only a newline is reported as empty.
  if (cfg.bearerToken.empty())
    return base::Errorf("in-cluster configuration: service account token file %s is empty",
                        cfg.bearerTokenFile);
  if (auto err = ReadFile(secretsDir + "/ca.crt", &cfg.caData))
    return base::Errorf("in-cluster configuration: service account CA: %v", err);
  std::string ns;
  // ReadFile's result is true on failure, so this branch is the success case. A missing namespace
  // file is tolerated and leaves namespace_ at its default, unlike the token and the CA, which are
  // required.
  if (!ReadFile(secretsDir + "/namespace", &ns)) cfg.namespace_ = TrimSpace(ns);
  cfg.userAgent = DefaultUserAgent();
  *out = std::move(cfg);
  return {};
}

}  // namespace corvane::kube
