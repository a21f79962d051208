// SampleDriver is a small reference CSI driver: it serves the CSI Identity
// calls corvane makes (GetPluginInfo, Probe) and the modification service
// (modify.v1.Modify) on a Unix socket, and records every request it receives
// as one JSON line. Options script faults for tests and demos. It runs
// in-process (tests, benchmarks) or as the `sample-driver` program.
// All methods are thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "tools/sample-driver/volume_faults.h"

namespace corvane::sampledriver {

// A gRPC status to answer with: code and message.
struct Fault {
  int code = 0;
  std::string message;
};

struct SampleDriverOptions {
  std::string name = "disk.csi.example";      // GetPluginInfo's name (may be empty)
  std::chrono::milliseconds name_delay{0};    // wait before answering GetPluginInfo
  int probe_not_ready = 0;                    // the first N probes answer ready=false
  std::optional<Fault> fail_probe;            // every Probe fails with this status
  std::chrono::milliseconds probe_delay{0};   // wait before answering Probe
  bool probe_ready_unset = false;             // Probe answers without `ready`
  bool no_modify_service = false;             // modify.v1.Modify is not served
  std::optional<Fault> fail_modify;           // ModifyVolumeProperties fails with this
  int fail_modify_times = 0;                  // only the first N calls fail (0: every one)
  bool hang_modify = false;                   // ModifyVolumeProperties never answers
  std::chrono::milliseconds modify_delay{0};  // wait before answering ModifyVolumeProperties
  bool unknown_fields = false;                // responses carry a field no schema defines
  VolumeFaultOptions volume_faults;           // faults of some volumes only
  std::string record_path;                    // append each request record to this file
  std::optional<unsigned> socket_mode;        // chmod the socket to this after binding
  bool record_stdout = false;                 // and print it on standard output
};

// Parses the program's flags (see README.md) into `options` and the socket
// path into `endpoint`. Returns an error naming the bad flag.
base::Error ParseFlags(const std::vector<std::string>& args, SampleDriverOptions* options,
                       std::string* endpoint);

// Parses "InvalidArgument:volume is busy" (or "3:volume is busy"); the
// message may be empty.
base::Error ParseFault(std::string_view text, Fault* fault);

class SampleDriver {
 public:
  // Serves on the Unix socket `path` (a "unix://" prefix is accepted); a
  // stale socket file there is removed first.
  static base::Error Start(const std::string& path, SampleDriverOptions options,
                           std::unique_ptr<SampleDriver>* driver);
  ~SampleDriver();

  // Stops serving and closes every connection at once, as a crashed driver
  // would; calls in progress are cancelled. Called again, does nothing.
  void Stop();
  // The request records received so far, oldest first.
  std::vector<std::string> Records() const;
  const std::string& path() const;

  struct Impl;

 private:
  explicit SampleDriver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ChildDriver runs the sample-driver program as a child process, so tests can
// kill a driver the way a node would.
class ChildDriver {
 public:
  // Starts `binary` with `args` and waits until its socket `path` accepts
  // connections (at most `wait`). `path` must be among the flags in `args`.
  static base::Error Start(const std::string& binary, const std::string& path,
                           const std::vector<std::string>& args,
                           std::unique_ptr<ChildDriver>* child,
                           std::chrono::milliseconds wait = std::chrono::seconds(10));
  ~ChildDriver();  // kills the child if it still runs
  // Sends SIGKILL and reaps the child.
  void Kill();
  int pid() const { return pid_; }

 private:
  explicit ChildDriver(int pid) : pid_(pid) {}
  int pid_;
};

// The path of the built program, found through CORVANE_BUILD_DIR.
std::string SampleDriverBinary();

}  // namespace corvane::sampledriver
