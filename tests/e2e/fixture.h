// The world of an end-to-end test: an API server simulator, the sample
// driver as a child process, and corvane started against both. Helpers make
// the cluster objects a test needs, stand in for the external-resizer by
// renewing its Lease, and scrape the diagnostics server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/corvane_process.h"
#include "tests/fakes/wait.h"
#include "tests/net/http2_front.h"
#include "tools/apiserver-sim/sim_process.h"
#include "tools/sample-driver/sample_driver.h"

namespace corvane::e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr char kDriverName[] = "disk.csi.example";
inline constexpr char kLeaseName[] = "external-resizer-disk-csi-example";

using fakes::Eventually;

// A plain HTTP GET: status (0 when no answer) and body.
struct HttpAnswer {
  long code = 0;
  std::string body;
};
HttpAnswer HttpGet(const std::string& url);

using testnet::FreePort;

// The request records of the sample driver's --record file, parsed (lines
// that do not parse, such as one being written, are left out).
std::vector<json> ReadDriverRecords(const std::string& path);

// Renews the external-resizer's Lease in the background, as the resizer
// does while it leads: every 200 ms a merge patch sets the holder (null when
// there is none) and a new renew time.
class LeaseRenewer {
 public:
  // Sends one merge patch of the Lease at `path`.
  using Patcher = std::function<void(const std::string& path, const std::string& patch)>;
  LeaseRenewer(const sim::SimProcess& sim, std::string ns, std::string name,
               std::optional<std::string> holder);
  LeaseRenewer(Patcher patcher, std::string ns, std::string name,
               std::optional<std::string> holder);
  ~LeaseRenewer();
  void SetHolder(std::optional<std::string> holder);
  void Stop();

 private:
  void Loop();
  const Patcher patcher_;
  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> holder_;  // GUARDED_BY(mu_)
  bool stop_ = false;                  // GUARDED_BY(mu_)
  std::thread thread_;
};

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Puts an HTTP/2 front (nghttpx) before the simulator: corvane, started
  // after this, reaches the cluster through it.
  void UseHttp2Front();
  // Starts the sample driver program with `flags` (besides the socket and
  // the record file).
  void StartDriver(std::vector<std::string> flags = {});
  // Starts corvane with the test's settings, then `args` (later options win).
  void StartCorvane(std::vector<std::string> args = {});
  // The usual command line: the simulator's kubeconfig, the driver's socket,
  // short time-outs.
  std::vector<std::string> BaseArgs() const;
  std::vector<std::string> Env() const;

  // Creates the external-resizer's Lease in `ns` (default: the pod's).
  void CreateLease(std::optional<std::string> holder, std::string ns = "");
  // Creates a bound PV with a CSI source and its bound PVC.
  void CreateBoundClaim(const std::string& pvc, const std::string& pv,
                        const std::string& volumeHandle);
  void AnnotateClaim(const std::string& pvc, const std::string& key, const std::string& value);
  json Get(const std::string& path) const;
  // The number of open watches of `resource` ("persistentvolumeclaims").
  int OpenWatches(const std::string& resource) const;
  // The driver's request records, parsed.
  std::vector<json> DriverRecords() const;
  std::string MetricsUrl(const std::string& path = "/metrics") const;
  // Everything worth seeing when a test failed.
  std::string Diagnostics() const;

  std::string dir_;        // scratch folder of the test
  std::string host_;       // this machine's host name: the lease identity
  std::string namespace_;  // POD_NAMESPACE
  std::string socket_;
  int metricsPort_ = 0;
  std::unique_ptr<sim::SimProcess> sim_;
  std::unique_ptr<testnet::Http2Front> front_;  // null: corvane speaks to the simulator
  std::string kubeconfig_;                      // what corvane is given
  std::string corvaneBinary_;                   // what StartCorvane starts ("": the build's corvane)
  std::vector<std::string> corvaneEnv_;         // its environment beyond Env()
  std::unique_ptr<sampledriver::ChildDriver> driver_;
  std::unique_ptr<CorvaneProcess> corvane_;
};

}  // namespace corvane::e2e
