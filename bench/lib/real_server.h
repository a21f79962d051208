// What the benchmarks against a real kube-apiserver share: the server's
// address and administrator token from the environment that
// `scripts/controlplane env` prints, requests as administrator, bound PV/PVC
// pairs, and a rig of the sample driver, the external-resizer's Lease (renewed
// as a leading resizer does) and corvane with its default settings. The
// driver's record file is read as it grows, so the moment each driver call
// arrived is known to within a few milliseconds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "tests/e2e/corvane_process.h"
#include "tests/net/connections.h"
#include "tools/sample-driver/sample_driver.h"

namespace corvane::benchreal {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

inline constexpr char kDriverName[] = "disk.csi.example";
inline constexpr char kLeaseName[] = "external-resizer-disk-csi-example";
inline constexpr char kPodNamespace[] = "csi-driver";

struct Server {
  std::string url;    // https://127.0.0.1:PORT
  std::string ca;     // the CA file that signed its certificate
  std::string token;  // an administrator's bearer token
  int port() const;
  // From KUBE_SERVER, KUBE_CA and KUBE_ADMIN_TOKEN.
  static base::Error FromEnv(Server* out);
};

struct Answer {
  base::Error error;  // no answer at all
  long code = 0;
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
};

// One request as administrator; `path` includes any query. Thread-safe.
Answer Request(const Server& server, const std::string& method, const std::string& path,
               const std::string& body = "",
               const std::string& contentType = "application/json");

// Creates the namespace unless it exists.
base::Error EnsureNamespace(const Server& server, const std::string& ns);
// A PV with a CSI source (volume `handle`) and its claim `ns/pvc`, bound to
// each other, both statuses Bound, as the PV controller leaves them.
base::Error CreateBoundPair(const Server& server, const std::string& ns, const std::string& pvc,
                            const std::string& pv, const std::string& handle);
// Merge-patches annotation `key` of claim `ns/pvc` to `value`.
base::Error AnnotateClaim(const Server& server, const std::string& ns, const std::string& pvc,
                          const std::string& key, const std::string& value);

// The PVs bound to claims of namespace `ns` (by their claimRef), as listed,
// keyed by claim name; an error when the listing fails or finds none.
base::Error BoundVolumes(const Server& server, const std::string& ns,
                         std::map<std::string, json>* out);
// Annotates `key` of each of `claims` to `value` from 32 threads, as fast as
// the server takes it; `asked[i]`, when given, is when claim i's request
// began. Returns how many failed (each failure printed on stderr).
int AnnotateAll(const Server& server, const std::string& ns, const std::vector<std::string>& claims,
                const std::string& key, const std::string& value,
                std::vector<Clock::time_point>* asked = nullptr);

using testnet::TcpConnections;

// Reads the sample driver's record file as it grows and notes when each
// ModifyVolumeProperties record appeared. Thread-safe.
class DriverCalls {
 public:
  struct Call {
    std::string handle;
    json parameters;
    Clock::time_point seen;
  };
  explicit DriverCalls(std::string recordPath);
  ~DriverCalls();
  // The calls seen so far, oldest first.
  std::vector<Call> All() const;
  // Waits until `done` holds for the calls seen so far; false after `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<Call>&)>& done,
               std::chrono::milliseconds timeout) const;

 private:
  void Poll();
  const std::string path_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;  // GUARDED_BY(mu_)
  bool stop_ = false;        // GUARDED_BY(mu_)
  std::thread thread_;
};

// The sample driver, the resizer's Lease naming this host and corvane (its
// defaults, then `corvaneArgs`) reaching the server at `corvaneServerUrl`
// (the server's own URL, or a proxy before it) as administrator. Everything
// lives in a scratch folder, removed by the destructor.
class Rig {
 public:
  static base::Error Start(const Server& server, const std::string& corvaneServerUrl,
                           const std::vector<std::string>& corvaneArgs, std::unique_ptr<Rig>* out);
  ~Rig();
  e2e::CorvaneProcess& corvane() { return *corvane_; }
  DriverCalls& calls() { return *calls_; }
  const std::string& dir() const { return dir_; }

 private:
  Rig() = default;
  void RenewLease();
  Server server_;
  std::string dir_;
  std::string host_;
  std::unique_ptr<sampledriver::ChildDriver> driver_;
  std::unique_ptr<DriverCalls> calls_;
  std::unique_ptr<e2e::CorvaneProcess> corvane_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // GUARDED_BY(mu_)
  std::thread lease_;
};

// The p-th percentile (0..100) of `values`, nearest rank; 0 when empty.
double Percentile(std::vector<double> values, double p);

}  // namespace corvane::benchreal
