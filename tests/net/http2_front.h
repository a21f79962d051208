// Http2Front runs nghttpx as an HTTP/2 front of the API server simulator,
// as real clusters speak it: TLS with the simulator's own certificate (so
// its CA and kubeconfig work unchanged), ALPN h2 (and http/1.1), and the
// simulator behind it over TLS. Long time-outs keep watches open.
//
// The child is stopped (SIGTERM, then SIGKILL) and reaped on destruction,
// and dies with the thread that started it. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "tools/apiserver-sim/sim_process.h"

namespace corvane::testnet {

class Http2Front {
 public:
  static base::Error Start(const sim::SimProcess& sim, std::unique_ptr<Http2Front>* out);
  ~Http2Front();

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // What nghttpx wrote to its error log.
  std::string Log() const;

 private:
  Http2Front() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// Writes a copy of the simulator's kubeconfig that names `serverUrl` as the
// server (a proxy or front with the simulator's certificate) and returns its
// path, in the simulator's folder.
std::string KubeconfigFor(const sim::SimProcess& sim, const std::string& serverUrl,
                          const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace corvane::testnet
