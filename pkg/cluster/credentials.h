// Credentials that can change while the process runs: a token file that is
// rotated on disk, and the token or certificate an exec plugin prints. The
// REST client asks for the current credential before each request and drops
// it after a 401. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/cluster/config.h"

namespace corvane::cluster {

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
  base::Error Get(Credential* out) override;
  void Invalidate() override;

 private:
  const std::string path_;
  std::mutex mu_;
  std::string token_;    // GUARDED_BY(mu_)
  struct stat seen_ {};  // GUARDED_BY(mu_)
  bool haveSeen_ = false;
};

// Runs a kubeconfig exec plugin and caches its ExecCredential until the
// expiry it states (for ever when it states none) or a 401.
class ExecSource : public CredentialSource {
 public:
  ExecSource(ExecConfig config, std::string server, std::string caData, base::Clock& clock);
  base::Error Get(Credential* out) override;
  void Invalidate() override;

 private:
  base::Error Run(Credential* out, std::optional<std::chrono::system_clock::time_point>* expiry);

  const ExecConfig config_;
  const std::string server_;
  const std::string caData_;
  base::Clock& clock_;
  std::mutex mu_;
  bool have_ = false;                                            // GUARDED_BY(mu_)
  Credential cached_;                                            // GUARDED_BY(mu_)
  std::optional<std::chrono::system_clock::time_point> expiry_;  // GUARDED_BY(mu_)
};

// Parses an RFC 3339 time ("2024-03-01T10:20:30Z", fractions and offsets
// allowed).
bool ParseRfc3339(std::string_view s, std::chrono::system_clock::time_point* out);

}  // namespace corvane::cluster
