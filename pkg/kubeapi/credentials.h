// Credentials that can change while the process runs: a token file that is
// rotated on disk, and the token or certificate an exec plugin prints. The
// REST client asks for the current credential before each request and drops
// it after a 401. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/kubeapi/config.h"

namespace corvane::kube {

struct Credential {
  std::string token;     // bearer token, or empty
  std::string certData;  // PEM client certificate, or empty
  std::string keyData;
};

class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual base::Error Get(Credential* out) = 0;
  // The server refused the credential: fetch a fresh one next time.
  virtual void Invalidate() = 0;
};

// Reads the token file again whenever it has changed (inode, size or time
// of modification); keeps the last good token when a read fails.
class TokenFileSource : public CredentialSource {
 public:
  TokenFileSource(std::string path, std::string initialToken);
  base::Error Get(Credential* out) override EXCLUDES(mu_);
  void Invalidate() override EXCLUDES(mu_);

 private:
  const std::string path_;
  base::Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  struct stat seen_ GUARDED_BY(mu_) {};
  bool haveSeen_ GUARDED_BY(mu_) = false;
};

// Runs a kubeconfig exec plugin and caches its ExecCredential until the
// expiry it states (for ever when it states none) or a 401.
//
// The plugin runs without the cache's lock held: while one request runs it,
// others go on with a credential that is still valid (one close to its
// expiry is renewed early for that reason), and those that have none wait
// for that one run and share its outcome instead of starting runs of their
// own. A plugin still running after `timeout` is killed (with the processes
// it started) and its failure is the requests' error.
class ExecSource : public CredentialSource {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{60};
  // A credential this close to its expiry is renewed by the next request.
  static constexpr std::chrono::seconds kRenewBefore{10};
  // More output than any credential needs: the plugin is not read further.
  static constexpr size_t kMaxOutput = 1 << 20;

  ExecSource(ExecConfig config, std::string server, std::string caData, base::Clock& clock,
             std::chrono::nanoseconds timeout = kDefaultTimeout);
  base::Error Get(Credential* out) override EXCLUDES(mu_);
  void Invalidate() override EXCLUDES(mu_);

 private:
  using Expiry = std::optional<std::chrono::system_clock::time_point>;
  // Runs the plugin once and checks the credential it prints.
  base::Error Run(Credential* out, Expiry* expiry) EXCLUDES(mu_);
  // Starts the plugin and collects what it prints within the time-out.
  base::Error Execute(std::string* output);

  // Constant after construction.
  const ExecConfig config_;
  const std::string server_;
  const std::string caData_;
  base::Clock& clock_;
  const std::chrono::nanoseconds timeout_;
  // State below is protected by mu_.
  base::Mutex mu_;
  base::CondVar ran_;  // a run of the plugin ended
  // cached_ holds a credential not refused since.
  bool have_ GUARDED_BY(mu_) = false;
  Credential cached_ GUARDED_BY(mu_);
  Expiry expiry_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;  // a request runs the plugin now
  uint64_t runs_ GUARDED_BY(mu_) = 0;     // runs ended so far
  base::Error lastErr_ GUARDED_BY(mu_);   // the outcome of the last run
};

}  // namespace corvane::kube
