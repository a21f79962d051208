// SimProcess runs the API server simulator as a child process for tests,
// benchmarks and tools: it starts it in a fresh temporary folder, waits until
// it is ready and tells its URL, kubeconfig, token and CA; its destructor
// stops the simulator (SIGTERM, then SIGKILL), reaps it and removes the
// folder (kept when CORVANE_KEEP_SIM_DIR is set). The simulator also dies
// with the thread that started it (PR_SET_PDEATHSIG), so start it from a
// thread that outlives it, such as a test's main thread.
//
// It also speaks to the simulator over HTTPS (libcurl, verifying the
// simulator's CA) for setting up objects, injecting faults and reading the
// request log. WatchStream reads a watch line by line.
// Methods are thread-safe except Stop() and destruction.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/error.h"

namespace corvane::sim {

struct HttpResult {
  base::Error error;  // transport failure (no answer at all)
  long code = 0;
  std::string body;
  std::string content_type;

  // The body parsed as JSON (discarded value when it is not JSON).
  nlohmann::json Json() const;
};

// One HTTPS request to `url` (with its query), trusting only `ca_file`, with
// `token` as bearer token ("" for none). Thread-safe.
HttpResult HttpsRequest(const std::string& url, const std::string& ca_file,
                        const std::string& token, const std::string& method,
                        const std::string& body = "",
                        const std::string& content_type = "application/json");

class SimProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // extra flags, such as "--history=100"
    std::chrono::milliseconds ready_timeout{30000};
  };

  static base::Error Start(const Options& options, std::unique_ptr<SimProcess>* out);
  static base::Error Start(std::unique_ptr<SimProcess>* out) { return Start(Options{}, out); }
  ~SimProcess();

  const std::string& url() const { return url_; }
  const std::string& dir() const { return dir_; }
  const std::string& token() const { return token_; }
  const std::string& ca_pem() const { return ca_pem_; }
  std::string kubeconfig_path() const { return dir_ + "/kubeconfig"; }
  // A kubeconfig that authenticates with the client certificate instead.
  std::string cert_kubeconfig_path() const { return dir_ + "/kubeconfig-cert"; }
  std::string ca_file() const { return dir_ + "/ca.crt"; }
  std::string client_cert_file() const { return dir_ + "/client.crt"; }
  std::string client_key_file() const { return dir_ + "/client.key"; }
  pid_t pid() const { return pid_; }
  // What the simulator wrote to its standard output and error.
  std::string Output() const;

  // One request with the bearer token. `path` includes any query.
  HttpResult Request(const std::string& method, const std::string& path,
                     const std::string& body = "",
                     const std::string& content_type = "application/json") const;
  // One request without credentials, or with the given token ("" for none).
  HttpResult RequestWithToken(const std::string& token, const std::string& method,
                              const std::string& path, const std::string& body = "",
                              const std::string& content_type = "application/json") const;

  // Creates an object at a collection path such as
  // "/api/v1/namespaces/default/persistentvolumeclaims"; returns it as stored.
  base::Error Create(const std::string& collection_path, const nlohmann::json& object,
                     nlohmann::json* stored = nullptr) const;

  // Creates `count` objects of `resource` (plural, of `group`) from
  // `tmpl`, "$i" in its texts replaced by 0, 1, ...; for loading many
  // objects quickly.
  base::Error BulkCreate(const std::string& group, const std::string& resource,
                         const std::string& ns, const nlohmann::json& tmpl, long count) const;

  // Admin endpoints (see README.md).
  base::Error AddFault(const nlohmann::json& fault) const;
  base::Error ClearFaults() const;
  base::Error CloseWatches(bool abrupt = false) const;
  base::Error Compact() const;
  // The logged API requests (method, path, query, contentType, body, code, ...).
  std::vector<nlohmann::json> Requests() const;
  base::Error ClearRequests() const;
  nlohmann::json Stats() const;
  // Waits until at least `count` watches of `resource` are open.
  base::Error WaitForWatches(const std::string& resource, int count,
                             std::chrono::milliseconds timeout) const;

  // Stops the simulator now; idempotent.
  void Stop();

 private:
  SimProcess() = default;
  base::Error AdminCall(const std::string& method, const std::string& path,
                        const std::string& body = "") const;

  std::string dir_;
  std::string url_;
  std::string token_;
  std::string ca_pem_;
  pid_t pid_ = -1;
};

// A watch read line by line on a thread of its own.
class WatchStream {
 public:
  // `path` is the watch URL path with its query ("...?watch=true&...").
  WatchStream(const SimProcess& sim, const std::string& path);
  ~WatchStream();

  // The next event, or nothing when none came within `timeout` or the stream ended.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds timeout);
  // True once the server ended the stream and every event was taken.
  bool Ended();
  // HTTP status of the answer (0 until headers arrived).
  long code();
  // True when the transfer failed (a cut connection) rather than ended.
  bool Broken();

 private:
  static size_t OnData(char* data, size_t size, size_t n, void* self);
  static int OnProgress(void* self, long, long, long, long);

  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;               // GUARDED_BY(mu_)
  std::deque<nlohmann::json> lines_;  // GUARDED_BY(mu_)
  bool ended_ = false;                // GUARDED_BY(mu_)
  bool broken_ = false;               // GUARDED_BY(mu_)
  long code_ = 0;                     // GUARDED_BY(mu_)
};

}  // namespace corvane::sim
