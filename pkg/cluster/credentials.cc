#include "pkg/cluster/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "pkg/base/format.h"

extern char** environ;

namespace corvane::cluster {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

TokenFileSource::TokenFileSource(std::string path, std::string initialToken)
    : path_(std::move(path)), token_(std::move(initialToken)) {}

base::Error TokenFileSource::Get(Credential* out) {
  std::lock_guard<std::mutex> lock(mu_);
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0 && (!haveSeen_ || !SameFile(st, seen_))) {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string token = Trim(ss.str());
    // A file caught in the middle of its replacement reads empty; keep the
    // last token then and look again next time.
    if (in && !token.empty()) {
      token_ = std::move(token);
      seen_ = st;
      haveSeen_ = true;
    }
  }
  if (token_.empty()) return base::Errorf("token file %s is unreadable or empty", path_);
  out->token = token_;
  return {};
}

void TokenFileSource::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  haveSeen_ = false;  // read the file again even if it looks unchanged
}

bool ParseRfc3339(std::string_view s, std::chrono::system_clock::time_point* out) {
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y,
                              &mo, &d, &h, &mi, &se) != 6)
    return false;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = atoi(std::string(s.substr(pos + 1, 2)).c_str());
    int om = atoi(std::string(s.substr(pos + 4, 2)).c_str());
    offset = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  time_t t = timegm(&tm);
  *out = std::chrono::system_clock::from_time_t(t - offset);
  return true;
}

ExecSource::ExecSource(ExecConfig config, std::string server, std::string caData,
                       base::Clock& clock)
    : config_(std::move(config)),
      server_(std::move(server)),
      caData_(std::move(caData)),
      clock_(clock) {}

base::Error ExecSource::Get(Credential* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (have_ && (!expiry_ || clock_.WallNow() < *expiry_)) {
    *out = cached_;
    return {};
  }
  Credential fresh;
  std::optional<std::chrono::system_clock::time_point> expiry;
  if (auto err = Run(&fresh, &expiry)) return err;
  cached_ = fresh;
  expiry_ = expiry;
  have_ = true;
  *out = std::move(fresh);
  return {};
}

void ExecSource::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  have_ = false;
}

base::Error ExecSource::Run(Credential* out,
                            std::optional<std::chrono::system_clock::time_point>* expiry) {
  nlohmann::json info = {{"apiVersion", config_.apiVersion},
                         {"kind", "ExecCredential"},
                         {"spec", {{"interactive", false}}}};
  if (config_.provideClusterInfo) {
    info["spec"]["cluster"] = {{"server", server_}};
    if (!caData_.empty()) {
      // certificate-authority-data travels base64-encoded, as in a kubeconfig.
      static constexpr char kB64[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string enc;
      size_t i = 0;
      for (; i + 2 < caData_.size(); i += 3) {
        uint32_t v =
            uint8_t(caData_[i]) << 16 | uint8_t(caData_[i + 1]) << 8 | uint8_t(caData_[i + 2]);
        enc += {kB64[v >> 18], kB64[v >> 12 & 63], kB64[v >> 6 & 63], kB64[v & 63]};
      }
      if (i + 1 == caData_.size()) {
        uint32_t v = uint8_t(caData_[i]) << 16;
        enc += {kB64[v >> 18], kB64[v >> 12 & 63], '=', '='};
      } else if (i + 2 == caData_.size()) {
        uint32_t v = uint8_t(caData_[i]) << 16 | uint8_t(caData_[i + 1]) << 8;
        enc += {kB64[v >> 18], kB64[v >> 12 & 63], kB64[v >> 6 & 63], '='};
      }
      info["spec"]["cluster"]["certificate-authority-data"] = enc;
    }
  }

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const auto& [k, v] : config_.env) envStrings.push_back(k + "=" + v);
  envStrings.push_back("KUBERNETES_EXEC_INFO=" + info.dump());
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = {config_.command};
  argStrings.insert(argStrings.end(), config_.args.begin(), config_.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("exec plugin: pipe: %s", strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, config_.command.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    std::string hint = config_.installHint.empty() ? "" : "\n\n" + config_.installHint;
    return base::Errorf("exec plugin: cannot run %q: %s%s", config_.command, strerror(rc), hint);
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, size_t(n));
      if (output.size() > (1 << 20)) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Errorf("exec plugin: %q failed with exit status %d", config_.command,
                        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));

  // The output holds the secret: errors below describe its shape only.
  nlohmann::json cred = nlohmann::json::parse(output, nullptr, false);
  if (cred.is_discarded() || !cred.is_object())
    return base::Errorf("exec plugin: %q printed no JSON ExecCredential", config_.command);
  if (cred.value("kind", "") != "ExecCredential")
    return base::Errorf("exec plugin: %q printed kind %q, want ExecCredential", config_.command,
                        cred.value("kind", ""));
  if (cred.value("apiVersion", "") != config_.apiVersion)
    return base::Errorf("exec plugin: %q printed apiVersion %q, want %q", config_.command,
                        cred.value("apiVersion", ""), config_.apiVersion);
  const auto& st = cred["status"];
  if (!st.is_object())
    return base::Errorf("exec plugin: %q printed an ExecCredential without status",
                        config_.command);
  auto text = [&](const char* key) {
    auto it = st.find(key);
    return it != st.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out->token = text("token");
  out->certData = text("clientCertificateData");
  out->keyData = text("clientKeyData");
  if (out->certData.empty() != out->keyData.empty())
    return base::Errorf(
        "exec plugin: %q printed a client certificate without its key or the other way round",
        config_.command);
  if (out->token.empty() && out->certData.empty())
    return base::Errorf("exec plugin: %q printed neither a token nor a client certificate",
                        config_.command);
  expiry->reset();
  if (std::string exp = text("expirationTimestamp"); !exp.empty()) {
    std::chrono::system_clock::time_point t;
    if (!ParseRfc3339(exp, &t))
      return base::Errorf("exec plugin: %q printed a malformed expirationTimestamp %q",
                          config_.command, exp);
    *expiry = t;
  }
  return {};
}

}  // namespace corvane::cluster
