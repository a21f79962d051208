// Server is the simulated Kubernetes API server: HTTPS on loopback with its
// own CA, bearer-token (or client-certificate) authentication, discovery,
// the API operations on the simulator's resources (see store.h), watches as
// chunked streams, and admin endpoints under /sim/ for tests (faults,
// closing watches, compaction, the request log, statistics).
//
// Start() prepares credentials, binds and writes <dir>/kubeconfig and then
// <dir>/ready; Serve() blocks until Stop(). Stop() is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/base/error.h"
#include "tools/apiserver-sim/credentials.h"
#include "tools/apiserver-sim/faults.h"
#include "tools/apiserver-sim/store.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace corvane::sim {

struct ServerOptions {
  std::string dir;  // state folder: credentials, kubeconfig, ready
  std::string host = "127.0.0.1";
  int port = 0;       // 0: any free port
  int threads = 128;  // each open connection (and so each watch) holds one
  std::chrono::milliseconds bookmark_interval{10000};
  // Streamed listings (watches with sendInitialEvents): kOn serves them as
  // kube-apiserver v1.37 does; kOff refuses them as one started with
  // --feature-gates=WatchList=false does; kIgnored serves a plain watch, as
  // a server that knows not the parameters (no end bookmark ever comes).
  enum class WatchList { kOn, kOff, kIgnored } watch_list = WatchList::kOn;
  size_t request_log_limit = 20000;
  StoreOptions store;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();

  base::Error Start();
  void Serve();
  void Stop();

  std::string url() const { return url_; }

 private:
  struct Route;
  void Handle(const httplib::Request& req, httplib::Response& res);
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  bool Authenticated(const httplib::Request& req) const;
  void HandleAdmin(const httplib::Request& req, httplib::Response& res);
  void HandleBulk(const httplib::Request& req, httplib::Response& res);
  bool HandleDiscovery(const std::string& path, httplib::Response& res);
  void HandleApi(const httplib::Request& req, httplib::Response& res, const Route& route);
  void HandleWatch(const httplib::Request& req, httplib::Response& res, const Route& route);
  void Record(const httplib::Request& req, int code);
  base::Error WriteKubeconfigs();

  // Constant after Start().
  const ServerOptions options_;
  Credentials credentials_;
  std::string url_;
  int port_ = 0;
  std::unique_ptr<httplib::SSLServer> http_;

  Store store_;
  FaultTable faults_;

  // State below is protected by log_mu_.
  std::mutex log_mu_;
  std::deque<nlohmann::json> request_log_;
  uint64_t request_seq_ = 0;
};

}  // namespace corvane::sim
