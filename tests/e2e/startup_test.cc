// Start-up of the real program against the simulator and the sample driver:
// the order of its lines, the diagnostics server, and every way start-up
// ends with a fatal line.
#include <algorithm>
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/fixture.h"

namespace corvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class E2EStartupTest : public E2ETest {};

// The index of the first log line holding `text`; -1 when none does.
int lineOf(const std::string& log, std::string_view text) {
  std::istringstream in(log);
  int i = 0;
  for (std::string line; std::getline(in, line); ++i) {
    if (line.find(text) != std::string::npos) return i;
  }
  return -1;
}

TEST_F(E2EStartupTest, LogsInOrderAndServesMetrics) {
  StartDriver();
  CreateLease("another-host");
  LeaseRenewer resizer(*sim_, namespace_, kLeaseName, "another-host");
  StartCorvane({"-v=2"});
  ASSERT_TRUE(corvane_->WaitForLog("leaseHandler: Looking for external-resizer lease holder", 20s));
  ASSERT_TRUE(corvane_->WaitForLog("ServeMux listening at \"127.0.0.1:", 5s));

  const std::string log = corvane_->Log();
  const int version = lineOf(log, "] Version : v");
  const int notice = lineOf(log, "] \"Leader election must be enabled in the external-resizer CSI sidecar\"");
  const int name = lineOf(log, "] CSI driver name: \"disk.csi.example\"");
  const int serving = lineOf(log, "] ServeMux listening at \"127.0.0.1:" + std::to_string(metricsPort_) + "\"");
  const int follower = lineOf(log, "] \"leaseHandler: Looking for external-resizer lease holder\"");
  EXPECT_EQ(version, 0) << log;
  EXPECT_EQ(notice, 1) << log;
  EXPECT_GT(name, notice) << log;
  EXPECT_GT(serving, name) << log;
  EXPECT_GT(follower, name) << log;
  EXPECT_EQ(corvane_->Out(), "");

  // The start-up calls are measured before the driver's name is known.
  HttpAnswer metrics = HttpGet(MetricsUrl());
  EXPECT_EQ(metrics.code, 200);
  EXPECT_THAT(metrics.body, HasSubstr("# TYPE process_start_time_seconds gauge"));
  for (const char* method : {"/csi.v1.Identity/Probe", "/modify.v1.Modify/GetCSIDriverModificationCapability",
                             "/csi.v1.Identity/GetPluginInfo"}) {
    SCOPED_TRACE(method);
    EXPECT_THAT(metrics.body,
                HasSubstr("csi_sidecar_operations_seconds_count{driver_name=\"unknown-driver\","
                          "grpc_status_code=\"OK\",method_name=\"" +
                          std::string(method) + "\"} 1\n"));
  }
  EXPECT_EQ(metrics.body.find("driver_name=\"disk.csi.example\""), std::string::npos);

  for (const char* path : {"/", "/metricsx", "/debug/pprof"}) {
    SCOPED_TRACE(path);
    HttpAnswer other = HttpGet(MetricsUrl(path));
    EXPECT_EQ(other.code, 404);
    EXPECT_EQ(other.body, "404 page not found");
  }
  EXPECT_TRUE(corvane_->Running());
}

// A socket bound and listening on 127.0.0.1:`port` until destroyed.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0;
  }
  ~PortHolder() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(E2EStartupTest, FatalFailuresEndWithStatus255) {
  const std::string port = std::to_string(metricsPort_);
  struct Case {
    const char* name;
    bool driver;
    std::vector<std::string> driverFlags;
    std::vector<std::string> args;
    std::string message;  // the fatal line's text (its start when it ends in "...")
  } cases[] = {
      {"no driver", false, {}, {"--timeout=1s"},
       "failed to connect to CSI driver: context deadline exceeded"},
      {"no modification service", true, {"--no-modify-service"}, {},
       "CSI driver does not support volume modification: rpc error: code = Unimplemented desc = ..."},
      // Long enough for the probe before it in a sanitizer build.
      {"name query times out", true, {"--name-delay=10s"}, {"--timeout=3s"},
       "get driver name failed: rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
      {"empty driver name", true, {"--name="}, {}, "get driver name failed: driver name is empty"},
      {"unusable kubeconfig", true, {}, {"--kubeconfig=" + dir_ + "/missing-kubeconfig"},
       "..."},
      {"metrics port in use", true, {}, {},
       "Failed to start HTTP server at specified address (\"127.0.0.1:" + port +
           "\") and metrics path (\"/metrics\"): ..."},
      {"metrics path without slash", true, {}, {"--metrics-path=metrics"},
       "Cannot serve metrics at path \"metrics\" on the HTTP server at \"127.0.0.1:" + port +
           "\": invalid HTTP path \"metrics\": the path must begin with \"/\""},
      {"zero resync period", true, {}, {"--resync-period=0"},
       "leaseHandler: No external-resizer lease update received within timeout period. Timeout: 0s"},
      {"no Lease at all", true, {}, {"--resync-period=1s"},
       "leaseHandler: No external-resizer lease update received within timeout period. Timeout: 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.reset();
    std::filesystem::remove(dir_ + "/records.jsonl");
    if (c.driver) StartDriver(c.driverFlags);
    std::optional<PortHolder> holder;
    if (std::string(c.name) == "metrics port in use") {
      holder.emplace(metricsPort_);
      ASSERT_TRUE(holder->ok());
    }
    StartCorvane(c.args);
    std::optional<int> status = corvane_->WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << corvane_->Log();
    EXPECT_EQ(*status, 255);
    // The fatal line; another task (the follower, the server) may still log
    // next to it while the log is flushed.
    std::vector<std::string> lines = corvane_->LinesWith("] ");
    auto fatalLine = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.rfind("F", 0) == 0; });
    ASSERT_NE(fatalLine, lines.end()) << corvane_->Log();
    const std::string& last = *fatalLine;
    std::string want = c.message;
    const bool prefix = want.size() >= 3 && want.compare(want.size() - 3, 3, "...") == 0;
    if (prefix) want.resize(want.size() - 3);
    const std::string text = last.substr(last.find("] ") + 2);
    if (prefix) {
      EXPECT_THAT(text, StartsWith(want));
    } else {
      EXPECT_EQ(text, want);
    }
    if (std::string(c.name) == "unusable kubeconfig") {
      EXPECT_THAT(text, HasSubstr("missing-kubeconfig"));
      // The cluster client comes first: the driver was never asked anything.
      EXPECT_TRUE(DriverRecords().empty());
    }
    if (std::string(c.name) == "no modification service") {
      // The name is not asked once the capability check failed.
      for (const auto& r : DriverRecords()) EXPECT_NE(r["method"], "/csi.v1.Identity/GetPluginInfo");
    }
  }
}

}  // namespace
}  // namespace corvane::e2e
