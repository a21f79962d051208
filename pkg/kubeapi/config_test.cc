#include "pkg/kubeapi/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/base/clock.h"
#include "pkg/base/rfc3339.h"
#include "pkg/kubeapi/credentials.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/scoped_env.h"
#include "tests/fakes/wait.h"

namespace corvane::kube {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kToken = "s3cr3t-token-value";

class tempDir {
 public:
  tempDir() {
    char tmpl[] = "/tmp/corvane-config-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~tempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content, int mode = 0644) const {
    std::string p = path_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << content;
    chmod(p.c_str(), mode_t(mode));
    return p;
  }

 private:
  std::string path_;
};

// Runs `kubectl config <args>` on the kubeconfig `file`.
// kubectl turns relative file names into absolute ones against its working
// directory, so it runs in the kubeconfig's folder.
void Kubectl(const std::string& file, const std::string& args) {
  std::string cmd = "cd " + fs::path(file).parent_path().string() +
                    " && kubectl config --kubeconfig=" + file + " " + args + " >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

TEST(KubeconfigTest, KubectlWrittenVariants) {
  tempDir dir;
  dir.Write("certs/ca.pem", "CA-PEM");
  dir.Write("certs/client.pem", "CERT-PEM");
  dir.Write("certs/client.key", "KEY-PEM");
  dir.Write("certs/token", std::string(kToken) + "\n");

  struct {
    const char* name;
    std::string cluster;  // set-cluster arguments
    std::string user;     // set-credentials arguments
    std::string masterUrl;
    RestConfig want;
  } cases[] = {
      {"token and relative CA",
       "--server=https://10.0.0.1:6443 --certificate-authority=certs/ca.pem",
       std::string("--token=") + kToken,
       "",
       {.host = "https://10.0.0.1:6443",
        .namespace_ = "team",
        .caData = "CA-PEM",
        .bearerToken = kToken}},
      {"client certificate files, server name, proxy",
       "--server=https://api.example:443 --certificate-authority=certs/ca.pem "
       "--tls-server-name=kube.internal "
       "--proxy-url=http://proxy:3128",
       "--client-certificate=certs/client.pem --client-key=certs/client.key",
       "",
       {.host = "https://api.example:443",
        .namespace_ = "team",
        .caData = "CA-PEM",
        .tlsServerName = "kube.internal",
        .certData = "CERT-PEM",
        .keyData = "KEY-PEM",
        .proxyUrl = "http://proxy:3128"}},
      {"embedded certificates",
       "--server=https://10.0.0.1:6443 --certificate-authority=certs/ca.pem --embed-certs",
       "--client-certificate=certs/client.pem --client-key=certs/client.key --embed-certs",
       "",
       {.host = "https://10.0.0.1:6443",
        .namespace_ = "team",
        .caData = "CA-PEM",
        .certData = "CERT-PEM",
        .keyData = "KEY-PEM"}},
      {"basic auth, insecure",
       "--server=https://10.0.0.1:6443 --insecure-skip-tls-verify",
       "--username=admin --password=hunter2",
       "",
       {.host = "https://10.0.0.1:6443",
        .namespace_ = "team",
        .insecure = true,
        .username = "admin",
        .password = "hunter2"}},
      {"token file",
       "--server=https://10.0.0.1:6443",
       "--token=PLACEHOLDER",
       "",
       {.host = "https://10.0.0.1:6443",
        .namespace_ = "team",
        .bearerTokenFile = dir.path() + "/certs/token",
        .bearerToken = kToken}},
      {"URL override keeps the file's credentials",
       "--server=https://10.0.0.1:6443 --certificate-authority=certs/ca.pem",
       std::string("--token=") + kToken,
       "https://127.0.0.1:8443",
       {.host = "https://127.0.0.1:8443",
        .namespace_ = "team",
        .caData = "CA-PEM",
        .bearerToken = kToken}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.path() + "/config";
    fs::remove(file);
    Kubectl(file, "set-cluster c1 " + c.cluster);
    Kubectl(file, "set-credentials u1 " + c.user);
    if (std::string(c.name) == "token file") {
      // kubectl has no flag for tokenFile; users write it by hand.
      std::string cmd = "sed -i 's|token: PLACEHOLDER|tokenFile: certs/token|' " + file;
      ASSERT_EQ(system(cmd.c_str()), 0);
    }
    Kubectl(file, "set-context ctx --cluster=c1 --user=u1 --namespace=team");
    Kubectl(file, "use-context ctx");
    RestConfig got;
    base::Error err = BuildConfig(file, c.masterUrl, &got);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.namespace_, c.want.namespace_);
    EXPECT_EQ(got.caData, c.want.caData);
    EXPECT_EQ(got.tlsServerName, c.want.tlsServerName);
    EXPECT_EQ(got.insecure, c.want.insecure);
    EXPECT_EQ(got.bearerToken, c.want.bearerToken);
    EXPECT_EQ(got.bearerTokenFile, c.want.bearerTokenFile);
    EXPECT_EQ(got.certData, c.want.certData);
    EXPECT_EQ(got.keyData, c.want.keyData);
    EXPECT_EQ(got.username, c.want.username);
    EXPECT_EQ(got.password, c.want.password);
    EXPECT_EQ(got.proxyUrl, c.want.proxyUrl);
    EXPECT_EQ(got.userAgent.rfind("corvane/v", 0), 0u) << got.userAgent;
  }
}

TEST(KubeconfigTest, RelativePathsResolveAgainstTheFilesFolder) {
  tempDir dir;
  dir.Write("pki/ca.pem", "CA-PEM");
  dir.Write("pki/client.pem", "CERT-PEM");
  dir.Write("pki/client.key", "KEY-PEM");
  dir.Write("pki/token", "tok\n");
  std::string file = dir.Write("conf/kubeconfig", R"(apiVersion: v1
kind: Config
clusters:
- name: c
  cluster: {server: "10.0.0.1:6443", certificate-authority: ../pki/ca.pem}
users:
- name: u
  user: {client-certificate: ../pki/client.pem, client-key: ../pki/client.key, tokenFile: ../pki/token}
contexts:
- name: x
  context: {cluster: c, user: u}
current-context: x
)");
  RestConfig got;
  ASSERT_FALSE(LoadKubeconfig(file, &got));
  EXPECT_EQ(got.host, "https://10.0.0.1:6443");  // no scheme: https
  EXPECT_EQ(got.caData, "CA-PEM");
  EXPECT_EQ(got.certData, "CERT-PEM");
  EXPECT_EQ(got.keyData, "KEY-PEM");
  EXPECT_EQ(got.bearerTokenFile, dir.path() + "/pki/token");
  EXPECT_EQ(got.bearerToken, "tok");
  EXPECT_EQ(got.namespace_, "");
}

TEST(KubeconfigTest, ErrorsNameTheProblemAndNoSecret) {
  tempDir dir;
  const std::string user = std::string("users:\n- name: u\n  user:\n    token: ") + kToken +
                           "\n    password: pw-" + kToken + "\n";
  const std::string ctx =
      "contexts:\n- name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n";
  struct {
    const char* name;
    std::string content;  // empty: no file at all
    const char* want;
  } cases[] = {
      {"missing file", "", "cannot read kubeconfig"},
      {"not YAML", "clusters: [\n", "is not valid YAML"},
      {"no current context", "clusters: []\n", "has no current-context"},
      {"unknown context", "current-context: nope\ncontexts: []\n",
       "context \"nope\" is not defined"},
      {"unknown cluster", ctx + user, "cluster \"c\" is not defined"},
      {"no server", "clusters:\n- name: c\n  cluster: {}\n" + ctx + user, "has no server"},
      {"bad base64",
       "clusters:\n- name: c\n  cluster: {server: 'https://a', certificate-authority-data: "
       "'!!notbase64'}\n" +
           ctx + user,
       "certificate-authority-data is not valid base64"},
      {"missing CA file",
       "clusters:\n- name: c\n  cluster: {server: 'https://a', certificate-authority: nope.pem}\n" +
           ctx + user,
       "nope.pem"},
      {"CA with insecure",
       "clusters:\n- name: c\n  cluster: {server: 'https://a', certificate-authority-data: 'Q0E=', "
       "insecure-skip-tls-verify: true}\n" +
           ctx + user,
       "not allowed"},
      {"unknown user",
       "clusters:\n- name: c\n  cluster: {server: 'https://a'}\ncontexts:\n- name: x\n  context: "
       "{cluster: c, "
       "user: v}\ncurrent-context: x\n" +
           user,
       "user \"v\" is not defined"},
      {"bad client key data",
       "clusters:\n- name: c\n  cluster: {server: 'https://a'}\n" + ctx +
           "users:\n- name: u\n  user: {client-certificate-data: 'Q0VSVA==', client-key-data: 'x y "
           "z %%'}\n",
       "client-key-data is not valid base64"},
      // Values of the wrong kind anywhere in the file.
      {"server a list", "clusters:\n- name: c\n  cluster: {server: [a]}\n" + ctx + user,
       "is malformed"},
      {"cluster entry a text", "clusters: [c]\n" + ctx + user, "is malformed"},
      {"exec args not texts",
       "clusters:\n- name: c\n  cluster: {server: 'https://a'}\n" + ctx +
           "users:\n- name: u\n  user:\n    exec: {apiVersion: client.authentication.k8s.io/v1, "
           "command: x, args: [{a: 1}]}\n",
       "is malformed"},
      {"exec api version",
       "clusters:\n- name: c\n  cluster: {server: 'https://a'}\n" + ctx +
           "users:\n- name: u\n  user:\n    exec: {apiVersion: "
           "client.authentication.k8s.io/v1alpha1, command: x}\n",
       "is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.path() + "/kc-" + std::to_string(&c - cases);
    if (!c.content.empty()) dir.Write(fs::path(file).filename(), c.content);
    RestConfig got;
    base::Error err = BuildConfig(file, "", &got);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find(kToken), std::string::npos) << err.message();
  }
}

TEST(KubeconfigTest, UserInfoOfTheServerUrlBecomesBasicAuth) {
  tempDir dir;
  const std::string withToken = dir.Write("kc", R"(clusters:
- name: c
  cluster: {server: "https://alice:kc-pass@kube.example:6443"}
contexts:
- name: x
  context: {cluster: c, user: u}
current-context: x
users:
- name: u
  user: {token: tok}
)");
  struct {
    const char* name;
    std::string kubeconfig;
    const char* url;
    const char* host;
    const char* username;
    const char* password;
  } cases[] = {
      {"escaped password and a path", "", "https://bob:p%40ss%3Aw@10.0.0.1:6443/base",
       "https://10.0.0.1:6443/base", "bob", "p@ss:w"},
      {"user without password, no scheme", "", "carol@kube.example", "https://kube.example",
       "carol", ""},
      {"an @ in the path only", "", "https://kube.example/a@b", "https://kube.example/a@b", "",
       ""},
      // Other credentials win, as in the Go client; the address loses its
      // user-info all the same.
      {"kubeconfig with a token", withToken, "", "https://kube.example:6443", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestConfig got;
    ASSERT_FALSE(BuildConfig(c.kubeconfig, c.url, &got));
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.username, c.username);
    EXPECT_EQ(got.password, c.password);
  }
}

TEST(InClusterTest, EnvironmentAndServiceAccountFiles) {
  tempDir dir;
  dir.Write("token", std::string(kToken) + "\n");
  dir.Write("ca.crt", "CA-PEM");
  dir.Write("namespace", "kube-system");
  {
    fakes::ScopedEnv h("KUBERNETES_SERVICE_HOST", "fd00::1");
    fakes::ScopedEnv p("KUBERNETES_SERVICE_PORT", "443");
    RestConfig got;
    ASSERT_FALSE(InClusterConfig(&got, dir.path()));
    EXPECT_EQ(got.host, "https://[fd00::1]:443");
    EXPECT_EQ(got.bearerToken, kToken);
    EXPECT_EQ(got.bearerTokenFile, dir.path() + "/token");
    EXPECT_EQ(got.caData, "CA-PEM");
    EXPECT_EQ(got.namespace_, "kube-system");
  }
  {
    fakes::ScopedEnv h("KUBERNETES_SERVICE_HOST", std::nullopt);
    fakes::ScopedEnv p("KUBERNETES_SERVICE_PORT", "443");
    RestConfig got;
    base::Error err = BuildConfig("", "", &got);  // neither flag: in-cluster
    ASSERT_TRUE(err);
    EXPECT_NE(
        err.message().find("KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"),
        std::string::npos);
  }
  {
    fakes::ScopedEnv h("KUBERNETES_SERVICE_HOST", "10.0.0.1");
    fakes::ScopedEnv p("KUBERNETES_SERVICE_PORT", "443");
    RestConfig got;
    base::Error err = InClusterConfig(&got, dir.path() + "/missing");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("service account token"), std::string::npos) << err.message();
  }
}

TEST(TokenFileTest, RotatedTokenIsReadAgain) {
  tempDir dir;
  std::string file = dir.Write("token", "first\n");
  TokenFileSource src(file, "first");
  Credential c;
  ASSERT_FALSE(src.Get(&c));
  EXPECT_EQ(c.token, "first");
  // Kubelet swaps the file for a new one.
  dir.Write("token.new", "second\n");
  fs::rename(dir.path() + "/token.new", file);
  ASSERT_FALSE(src.Get(&c));
  EXPECT_EQ(c.token, "second");
  // A file caught empty mid-rotation keeps the last good token.
  dir.Write("token", "");
  ASSERT_FALSE(src.Get(&c));
  EXPECT_EQ(c.token, "second");
}

TEST(ExecPluginTest, CachesUntilExpiryAndRefetchesWhenRefused) {
  tempDir dir;
  // The plugin counts its runs, checks what it was told, and prints a token
  // that expires at a fixed time.
  dir.Write("bin/plugin.sh", R"(#!/bin/sh
echo run >> "$COUNT_FILE"
case "$KUBERNETES_EXEC_INFO" in *'"apiVersion":"client.authentication.k8s.io/v1"'*) ;; *) exit 3;; esac
[ "$1" = "--flag" ] || exit 4
n=$(wc -l < "$COUNT_FILE")
printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"tok-%s","expirationTimestamp":"2030-01-01T00:00:00Z"}}' "$n"
)",
            0755);
  std::string file = dir.Write("config", std::string(R"(apiVersion: v1
kind: Config
clusters:
- name: c
  cluster: {server: "https://127.0.0.1:1"}
contexts:
- name: x
  context: {cluster: c, user: u}
current-context: x
users:
- name: u
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./bin/plugin.sh
      args: ["--flag"]
      env: [{name: COUNT_FILE, value: ")") + dir.path() +
                                             R"(/count"}]
      interactiveMode: Never
)");
  RestConfig cfg;
  ASSERT_FALSE(BuildConfig(file, "", &cfg));
  ASSERT_TRUE(cfg.exec.has_value());
  EXPECT_EQ(cfg.exec->command, dir.path() + "/bin/plugin.sh");  // relative to the kubeconfig

  fakes::FakeClock clock;  // starts long before 2030
  ExecSource src(*cfg.exec, cfg.host, cfg.caData, clock);
  Credential c;
  ASSERT_FALSE(src.Get(&c));
  EXPECT_EQ(c.token, "tok-1");
  ASSERT_FALSE(src.Get(&c));
  EXPECT_EQ(c.token, "tok-1");  // cached
  src.Invalidate();             // a 401
  ASSERT_FALSE(src.Get(&c));
  EXPECT_EQ(c.token, "tok-2");
  std::chrono::system_clock::time_point expiry;
  ASSERT_FALSE(base::ParseRfc3339("2030-01-01T00:00:00Z", &expiry));
  clock.Step(std::chrono::duration_cast<std::chrono::nanoseconds>(expiry - clock.WallNow()));
  ASSERT_FALSE(src.Get(&c));
  EXPECT_EQ(c.token, "tok-3");  // expired

  // A failing plugin gives an error that names it, not its output.
  ExecConfig bad = *cfg.exec;
  bad.args = {"--other"};
  ExecSource failing(bad, cfg.host, cfg.caData, clock);
  base::Error err = failing.Get(&c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("exit status 4"), std::string::npos) << err.message();
}

TEST(ExecPluginTest, HungPluginIsKilledAtItsDeadline) {
  tempDir dir;
  // The shell waits for a child that holds the output open as well.
  std::string script = dir.Write("p.sh", "#!/bin/sh\nsleep 30\necho '{}'\n", 0755);
  fakes::FakeClock clock;
  ExecSource src({.apiVersion = "client.authentication.k8s.io/v1", .command = script}, "https://a",
                 "", clock, 200ms);
  Credential cred;
  auto start = std::chrono::steady_clock::now();
  base::Error err = src.Get(&cred);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("did not finish within 200ms and was killed"), std::string::npos)
      << err.message();
}

// While one request runs the plugin, others keep using a credential that is
// still valid; those that have none share the one run's outcome.
TEST(ExecPluginTest, RunsWithoutHoldingBackOtherRequests) {
  tempDir dir;
  const std::string d = dir.path();
  // Counts its runs; waits while the "block" file exists. The first two
  // tokens expire 4.5 s after the test clock's start (1970-01-01T00:18:19.5Z),
  // so they are renewed early by a request that finds no run under way.
  std::string script = dir.Write("p.sh", R"(#!/bin/sh
echo run >> ")" + d + R"(/count"
while [ -e ")" + d + R"(/block" ]; do sleep 0.01; done
n=$(wc -l < ")" + d + R"(/count")
exp=1970-01-01T00:18:24Z; [ $n -ge 3 ] && exp=2030-01-01T00:00:00Z
printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"tok-%s","expirationTimestamp":"%s"}}' $n $exp
)",
                                 0755);
  auto runs = [&] {
    std::ifstream in(d + "/count");
    return int(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  auto waitForRuns = [&](int n) { return fakes::Eventually([&] { return runs() >= n; }); };
  fakes::FakeClock clock(
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(int64_t(1) << 40)));
  ExecSource src({.apiVersion = "client.authentication.k8s.io/v1", .command = script}, "https://a",
                 "", clock);
  Credential c;
  ASSERT_FALSE(src.Get(&c));
  EXPECT_EQ(c.token, "tok-1");

  // A renewal under way: another request goes on with tok-1 at once.
  dir.Write("block", "");
  Credential renewed;
  std::thread renewing([&] { EXPECT_FALSE(src.Get(&renewed)); });
  ASSERT_TRUE(waitForRuns(2));
  ASSERT_FALSE(src.Get(&c));
  EXPECT_EQ(c.token, "tok-1");
  fs::remove(d + "/block");
  renewing.join();
  EXPECT_EQ(renewed.token, "tok-2");

  // Refused: nobody holds a valid credential, all wait for the one run (a
  // request that comes late finds its long-lived result).
  src.Invalidate();
  dir.Write("block", "");
  Credential first, second;
  std::thread a([&] { EXPECT_FALSE(src.Get(&first)); });
  ASSERT_TRUE(waitForRuns(3));
  std::thread b([&] { EXPECT_FALSE(src.Get(&second)); });
  std::this_thread::sleep_for(20ms);
  fs::remove(d + "/block");
  a.join();
  b.join();
  EXPECT_EQ(first.token, "tok-3");
  EXPECT_EQ(second.token, "tok-3");
  EXPECT_EQ(runs(), 3);
}

TEST(ExecPluginTest, MalformedCredentialsAreRefused) {
  tempDir dir;
  struct {
    const char* output;
    const char* want;
  } cases[] = {
      {"not json", "printed no JSON ExecCredential"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":1,"status":{"token":"t"}})",
       "printed kind \"\""},
      {R"({"apiVersion":["v1"],"kind":"ExecCredential","status":{"token":"t"}})",
       "printed apiVersion"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":"t"})",
       "without status"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":7}})",
       "neither a token nor a client certificate"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"t"}})",
       "printed apiVersion"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{}})",
       "neither a token nor a client certificate"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t","expirationTimestamp":"soon"}})",
       "malformed expirationTimestamp"},
  };
  fakes::FakeClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::string script =
        dir.Write("p.sh", std::string("#!/bin/sh\ncat <<'EOF'\n") + c.output + "\nEOF\n", 0755);
    ExecConfig cfg{.apiVersion = "client.authentication.k8s.io/v1", .command = script};
    ExecSource src(cfg, "https://a", "", clock);
    Credential cred;
    base::Error err = src.Get(&cred);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
}

TEST(KubeconfigTest, ContextIsChosenByName) {
  tempDir dir;
  std::string file = dir.Write("kubeconfig", R"(apiVersion: v1
kind: Config
clusters:
- name: prod
  cluster: {server: "https://prod:6443"}
- name: lab
  cluster: {server: "https://lab:6443"}
users:
- name: u
  user: {token: t}
contexts:
- name: prod
  context: {cluster: prod, user: u, namespace: storage}
- name: lab
  context: {cluster: lab, user: u}
current-context: prod
)");
  struct {
    const char* context;
    const char* host;  // "" when an error is expected
    const char* ns;
  } cases[] = {
      {"", "https://prod:6443", "storage"},
      {"lab", "https://lab:6443", ""},
      {"staging", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    RestConfig got;
    base::Error err = LoadKubeconfigContext(file, c.context, &got);
    if (*c.host == 0) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find("context \"staging\" is not defined"), std::string::npos)
          << err.message();
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.namespace_, c.ns);
    EXPECT_EQ(got.bearerToken, "t");
  }
}

}  // namespace
}  // namespace corvane::kube
