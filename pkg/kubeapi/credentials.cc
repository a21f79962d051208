/*
 * Hands out the current credential on each call and refreshes it only when needed, from a token
 * file or an exec plugin's output. Both sources keep the last good value under a mutex. For a
 * plugin, Get decides whether to run it, Run chains Execute with ParseExecCredential, and Get then
 * publishes the outcome to the requests waiting for it. Invalidate only clears a flag; the work is
 * left to the next Get.
 */
#include "pkg/kubeapi/credentials.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/format.h"
#include "pkg/base/subprocess.h"
#include "pkg/kubeapi/exec_credential.h"

extern char** environ;

namespace corvane::kube {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// An inode number is unique only within a device, so both are compared. Size and nanosecond times
// catch a rewrite in place, which keeps the inode.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

TokenFileSource::TokenFileSource(std::string path, std::string initialToken)
    : path_(std::move(path)), token_(std::move(initialToken)) {}

base::Error TokenFileSource::Get(Credential* out) {
  base::MutexLock lock(mu_);
  struct stat st {};
  // The file is examined before it is read: if it is replaced in between, seen_ holds the older
  // state and the next Get reads again. When stat fails, the token in hand stays.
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
  base::MutexLock lock(mu_);
  haveSeen_ = false;  // read the file again even if it looks unchanged
}

ExecSource::ExecSource(ExecConfig config, std::string server, std::string caData,
                       base::Clock& clock, std::chrono::nanoseconds timeout)
    : config_(std::move(config)),
      server_(std::move(server)),
      caData_(std::move(caData)),
      clock_(clock),
      timeout_(timeout) {}

base::Error ExecSource::Get(Credential* out) {
  base::MutexLock lock(mu_);
  const uint64_t seen = runs_;
  for (;;) {
    const auto now = clock_.WallNow();
    const bool valid = have_ && (!expiry_ || now < *expiry_);
    // With an expiry of 12:00:00 the cached credential serves until 11:59:50. From then on one
    // caller renews it, while others keep using it as long as running_ is set and it has not
    // expired.
    if (valid && (running_ || !expiry_ || now < *expiry_ - kRenewBefore)) {
      *out = cached_;
      return {};
    }
    if (!running_) break;
    // Another request runs the plugin; its outcome is ours too.
    while (running_) ran_.Wait(mu_);
    if (runs_ == seen) continue;
    if (lastErr_ && !(have_ && (!expiry_ || clock_.WallNow() < *expiry_))) return lastErr_;
    *out = cached_;
    return {};
  }
  // Set before the lock is released, so that callers arriving during the run wait or use the cache
  // instead of starting a second plugin. Run fills locals because cached_ may be read meanwhile.
  running_ = true;
  lock.Unlock();
  Credential fresh;
  Expiry expiry;
  base::Error err = Run(&fresh, &expiry);
  lock.Lock();
  // The flag, count, error and credential change under one hold of the lock, so no waiter sees
  // half an outcome.
  running_ = false;
  ++runs_;
  lastErr_ = err;
  if (!err) {
    cached_ = fresh;
    expiry_ = expiry;
    have_ = true;
  }
  ran_.SignalAll();
  if (err) {
    // Renewing early failed: the credential in hand still serves.
    if (have_ && (!expiry_ || clock_.WallNow() < *expiry_)) {
      *out = cached_;
      return {};
    }
    return err;
  }
  *out = std::move(fresh);
  return {};
}

void ExecSource::Invalidate() {
  base::MutexLock lock(mu_);
  // A credential without an expiry is replaced only after this, since Get otherwise finds it valid
  // for ever.
  have_ = false;
}

base::Error ExecSource::Execute(std::string* output) {
  nlohmann::json info = {{"apiVersion", config_.apiVersion},
                         {"kind", "ExecCredential"},
                         {"spec", {{"interactive", false}}}};
  if (config_.provideClusterInfo) {
    info["spec"]["cluster"] = {{"server", server_}};
    // certificate-authority-data travels base64-encoded, as in a kubeconfig.
    if (!caData_.empty())
      info["spec"]["cluster"]["certificate-authority-data"] = base::Base64Encode(caData_);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : config_.env) env.push_back(k + "=" + v);
  env.push_back("KUBERNETES_EXEC_INFO=" + info.dump());
  const base::Command cmd{.program = config_.command, .args = config_.args, .env = std::move(env)};

  base::CapturedRun run;
  if (base::Error err = base::RunAndCapture(cmd, timeout_, kMaxOutput, &run)) {
    std::string hint = run.spawnErrno == 0 || config_.installHint.empty()
                           ? ""
                           : "\n\n" + config_.installHint;
    return base::Errorf("exec plugin: %w%s", err, hint);
  }
  // Tested before the exit status, so a killed plugin is reported as a time-out.
  if (run.timedOut)
    return base::Errorf("exec plugin: %q did not finish within %s and was killed", config_.command,
                        base::FormatDuration(timeout_));
  if (run.exitStatus != 0)
    return base::Errorf("exec plugin: %q failed with exit status %d", config_.command,
                        run.exitStatus);
  *output = std::move(run.output);
  return {};
}

base::Error ExecSource::Run(Credential* out, Expiry* expiry) {
  std::string output;
  if (base::Error err = Execute(&output)) return err;
  if (base::Error err = ParseExecCredential(output, config_.apiVersion, out, expiry))
    return base::Errorf("exec plugin: %q %w", config_.command, err);
  return {};
}

}  // namespace corvane::kube
