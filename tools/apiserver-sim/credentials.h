// The simulator's credentials: a certificate authority made for the run, a
// server certificate for 127.0.0.1, ::1 and localhost, a client certificate
// (in the system:masters group) and a bearer token. Files in the state
// folder: ca.crt, server.crt, server.key, client.crt, client.key, token.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace corvane::sim {

struct Credentials {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
  std::string token;
};

// Reads the credentials from `dir` when all files are there (a restart keeps
// clients' credentials valid), else makes new ones and writes them (keys and
// token readable by the owner only).
base::Error LoadOrCreateCredentials(const std::string& dir, Credentials* out);

// Writes `content` to `path` through a temporary file and a rename, so
// readers never see half a file.
base::Error WriteFileAtomically(const std::string& path, const std::string& content, int mode);

}  // namespace corvane::sim
