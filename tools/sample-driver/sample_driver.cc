/*
 * Serves CSI Identity and volume-modify calls over gRPC on a unix socket, with delays and failures
 * chosen by options, and records the requests it receives. ParseFlags turns arguments into
 * options, and SampleDriver::Start builds an Impl from them whose raw pointer the services share.
 * Handlers record a request before they wait or fail, so calls that end in an error are counted
 * too. Stop raises the flag that waiting handlers poll, then shuts the server down. ChildDriver
 * instead runs a driver binary as a separate process and waits until its socket accepts a
 * connection.
 */
#include "tools/sample-driver/sample_driver.h"

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/grpc_code.h"
#include "pkg/rpc/csi_identity.grpc.pb.h"
#include "pkg/rpc/modify.grpc.pb.h"

namespace corvane::sampledriver {
namespace {

// Must stay a number the response messages do not declare, or clients would decode the extra field
// as a known one.
constexpr int kUnknownFieldNumber = 999;

std::string StripUnix(const std::string& path) {
  return path.rfind("unix://", 0) == 0 ? path.substr(7) : path;
}

// Parses a duration written as a number and a unit ("300ms", "1.5s", "2m").
base::Error ParseDuration(std::string_view text, std::chrono::milliseconds* out) {
  // Position 0 means there is no number ("ms", and also "-5s", since a sign is not accepted); npos
  // means there is no unit ("300") or no text at all.
  size_t unit = text.find_first_not_of("0123456789.");
  if (unit == 0 || unit == std::string_view::npos) {
    return base::Errorf("invalid duration %q: want a number and a unit (ms, s, m)", text);
  }
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  double value = std::strtod(std::string(text.substr(0, unit)).c_str(), nullptr);
  std::string_view u = text.substr(unit);
  // -1 can mark an unknown unit because the parsed number has no sign and so is not negative.
  // "1.5s" gives 1500; the cast below drops fractions, so "0.5ms" becomes 0.
  double ms = u == "ms" ? value : u == "s" ? value * 1000 : u == "m" ? value * 60000 : -1;
  if (ms < 0) return base::Errorf("invalid duration %q: unknown unit %q", text, u);
  *out = std::chrono::milliseconds(static_cast<int64_t>(ms));
  return {};
}

// Parses a file mode written in octal ("0660", "660").
base::Error ParseMode(std::string_view text, unsigned* out) {
  // Checking digits and length first means stoul can neither throw nor overflow. Five digits leave
  // room for a leading zero, as in "07777".
  if (text.empty() || text.size() > 5 || text.find_first_not_of("01234567") != std::string_view::npos) {
    return base::Errorf("invalid mode %q: want octal digits, such as 0660", text);
  }
  *out = static_cast<unsigned>(std::stoul(std::string(text), nullptr, 8));
  // Five octal digits can still be too large: "17777" passes the check above and is refused here.
  if (*out > 07777) return base::Errorf("invalid mode %q: more than 07777", text);
  return {};
}

// Accepts a whole decimal number of zero or more; trailing text, as in "3x", is an error.
base::Error ParseCount(std::string_view text, int* out) {
  char* end = nullptr;
  std::string s(text);
  long v = std::strtol(s.c_str(), &end, 10);
  // The empty string needs its own test: strtol stops at once on its terminator, so *end alone
  // would look like a full parse.
  if (s.empty() || *end != '\0' || v < 0) return base::Errorf("invalid count %q", text);
  *out = static_cast<int>(v);
  return {};
}

// Waits in steps of 5 ms so that a cancelled call or Stop ends the wait early. The caller is not
// told why it ended and simply carries on; a zero duration returns at once.
void SleepUnlessCancelled(grpc::ServerContext* ctx, std::chrono::milliseconds d,
                          const std::atomic<bool>& stopping) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled() && !stopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A fault with code 0 becomes an OK status, so it ends the call early without failing it.
grpc::Status ToStatus(const Fault& f) {
  return grpc::Status(static_cast<grpc::StatusCode>(f.code), f.message);
}

}  // namespace

// Splits at the first colon, so the message may hold further ones: "14:busy: try later" gives code
// 14 and "busy: try later". Without a colon the whole text is the code and the message is empty.
base::Error ParseFault(std::string_view text, Fault* fault) {
  size_t colon = text.find(':');
  std::string_view code = text.substr(0, colon);
  fault->message = colon == std::string_view::npos ? "" : std::string(text.substr(colon + 1));
  // 0 to 16 are the status codes gRPC defines; trying both spellings of each accepts a name or a
  // number.
  for (int c = 0; c <= 16; ++c) {
    if (code == base::GrpcCodeName(c) || code == std::to_string(c)) {
      fault->code = c;
      return {};
    }
  }
  return base::Errorf("invalid status %q: want CODE:MESSAGE with a gRPC code name or number", text);
}

// Options are written as the flags are read, so after an error `o` and `endpoint` may be partly
// filled and should not be used.
base::Error ParseFlags(const std::vector<std::string>& args, SampleDriverOptions* o,
                       std::string* endpoint) {
  std::string record_dir;
  for (const std::string& arg : args) {
    // Only the first '=' separates, so "--record=/tmp/a=b" has the value "/tmp/a=b".
    size_t eq = arg.find('=');
    std::string flag = arg.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    // Kept apart from the value so that "--name=" (an empty value) differs from "--name" (none). A
    // flag used in the wrong form, such as "--quiet=1", matches no branch and ends in the unknown
    // flag error.
    bool has_value = eq != std::string::npos;
    base::Error err;
    if (flag == "--endpoint" && has_value) {
      *endpoint = value;
    } else if (flag == "--name" && has_value) {
      o->name = value;
    } else if (flag == "--name-delay" && has_value) {
      err = ParseDuration(value, &o->name_delay);
    } else if (flag == "--probe-not-ready" && has_value) {
      err = ParseCount(value, &o->probe_not_ready);
    } else if (flag == "--fail-probe" && has_value) {
      // emplace() makes the option set before its text is parsed; that does no harm, because a
      // parse error makes the whole function fail.
      err = ParseFault(value, &o->fail_probe.emplace());
    } else if (flag == "--probe-delay" && has_value) {
      err = ParseDuration(value, &o->probe_delay);
    } else if (flag == "--probe-ready-unset" && !has_value) {
      o->probe_ready_unset = true;
    } else if (flag == "--no-modify-service" && !has_value) {
      o->no_modify_service = true;
    } else if (flag == "--fail-modify" && has_value) {
      err = ParseFault(value, &o->fail_modify.emplace());
    } else if (flag == "--fail-modify-times" && has_value) {
      err = ParseCount(value, &o->fail_modify_times);
    } else if (flag == "--hang-modify" && !has_value) {
      o->hang_modify = true;
    } else if (flag == "--modify-delay" && has_value) {
      err = ParseDuration(value, &o->modify_delay);
    } else if (flag == "--flaky-volumes" && has_value) {
      err = ParseFlakyVolumes(value, &o->volume_faults);
    } else if (flag == "--slow-volumes" && has_value) {
      err = ParseSlowVolumes(value, &o->volume_faults);
    } else if (flag == "--unknown-fields" && !has_value) {
      o->unknown_fields = true;
    } else if (flag == "--record" && has_value) {
      o->record_path = value;
    } else if (flag == "--record-dir" && has_value) {
      record_dir = value;
    } else if (flag == "--socket-mode" && has_value) {
      err = ParseMode(value, &o->socket_mode.emplace());
    } else if (flag == "--quiet" && !has_value) {
      // Turns off only the copy on stdout; records are still kept in memory and in the record
      // file.
      o->record_stdout = false;
    } else {
      return base::Errorf("unknown flag or missing value: %s", arg);
    }
    if (err) return base::Errorf("flag %s: %w", flag, err);
  }
  // Checked after the loop because flags may come in any order. "--endpoint=" is refused here too.
  if (endpoint->empty()) return base::Error::New("flag --endpoint is required");
  if (!record_dir.empty()) {
    if (!o->record_path.empty()) return base::Error::New("flags --record and --record-dir exclude each other");
    // One file per host, that is per pod: the pods of a Deployment can
    // share the folder, and every call stays counted after a pod is gone.
    char host[256] = {};
    // One byte less than the buffer keeps the last zero in place, so the name is terminated even
    // if it was cut.
    if (gethostname(host, sizeof host - 1) != 0) {
      return base::Errorf("flag --record-dir: cannot read the host name: %s", std::strerror(errno));
    }
    // With the folder "/rec" and the host "web-0" this is "/rec/web-0.jsonl".
    o->record_path = record_dir + "/" + host + ".jsonl";
  }
  return {};
}

// State shared by the handlers, which run on gRPC's threads. The services point to it without
// owning it, so it must stay at one address until the server has stopped.
struct SampleDriver::Impl {
  // Constant after construction.
  SampleDriverOptions options;
  std::string path;
  // Set once, by Stop, and not cleared again: it ends the handlers' waits and turns later Stop
  // calls into no-ops.
  std::atomic<bool> stopping{false};
  // Probe calls received so far, compared with probe_not_ready.
  std::atomic<int> probes{0};
  std::atomic<int> failed_modifies{0};  // calls failed by --fail-modify-times
  std::unique_ptr<VolumeFaults> volume_faults;

  // The services outlive the server, which is declared after them.
  std::unique_ptr<grpc::Service> identity_service;
  std::unique_ptr<grpc::Service> modify_service;
  std::unique_ptr<grpc::Server> server;

  mutable std::mutex mu;
  std::vector<std::string> records;  // GUARDED_BY(mu)

  // Appends one request record to memory, the record file and stdout.
  void Record(nlohmann::json record) {
    // Without the replace handler, dump throws on a string that is not valid UTF-8. The output has
    // no line breaks, since those inside strings are escaped, so one record is one line.
    std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Held over all three outputs, so that memory, file and stdout get the records in the same
    // order and lines do not mix.
    std::lock_guard<std::mutex> lock(mu);
    records.push_back(line);
    if (!options.record_path.empty()) {
      // Opened, appended to and closed for each record, so that a reader
      // counting calls sees every one already answered.
      std::ofstream out(options.record_path, std::ios::app);
      out << line << '\n';
      out.close();
      // Tested after close(), which flushes, so that write errors show as well as a failed open.
      // The failure is only reported: the call goes on and the record stays in memory.
      if (!out) std::fprintf(stderr, "sample-driver: cannot append to %s\n", options.record_path.c_str());
    }
    if (options.record_stdout) {
      std::fprintf(stdout, "%s\n", line.c_str());
      std::fflush(stdout);
    }
  }

  // Adds the field through reflection, so the message needs no declaration for it; a client finds
  // it among its unknown fields.
  template <typename Msg>
  void MaybeAddUnknown(Msg* resp) {
    if (options.unknown_fields) {
      resp->GetReflection()->MutableUnknownFields(resp)->AddLengthDelimited(kUnknownFieldNumber,
                                                                            "from a newer schema");
    }
  }
};

namespace {

class IdentityService final : public csi::v1::Identity::Service {
 public:
  explicit IdentityService(SampleDriver::Impl* d) : d_(d) {}

  grpc::Status GetPluginInfo(grpc::ServerContext* ctx, const csi::v1::GetPluginInfoRequest*,
                             csi::v1::GetPluginInfoResponse* resp) override {
    d_->Record({{"method", "/csi.v1.Identity/GetPluginInfo"}});
    SleepUnlessCancelled(ctx, d_->options.name_delay, d_->stopping);
    resp->set_name(d_->options.name);
    resp->set_vendor_version("v1.0.0");
    d_->MaybeAddUnknown(resp);
    return grpc::Status::OK;
  }

  grpc::Status Probe(grpc::ServerContext* ctx, const csi::v1::ProbeRequest*,
                     csi::v1::ProbeResponse* resp) override {
    // Numbers the calls from 1, before any wait. With probe_not_ready at 2, calls 1 and 2 answer
    // false and call 3 answers true; concurrent probes get different numbers.
    int n = ++d_->probes;
    d_->Record({{"method", "/csi.v1.Identity/Probe"}});
    SleepUnlessCancelled(ctx, d_->options.probe_delay, d_->stopping);
    // Comes before readiness, but the failed call has already been counted in `probes`.
    if (d_->options.fail_probe) return ToStatus(*d_->options.fail_probe);
    // `ready` is a message of its own, so a client can tell a missing one from false.
    if (!d_->options.probe_ready_unset)
      resp->mutable_ready()->set_value(n > d_->options.probe_not_ready);
    d_->MaybeAddUnknown(resp);
    return grpc::Status::OK;
  }

 private:
  SampleDriver::Impl* d_;
};

class ModifyService final : public modify::v1::Modify::Service {
 public:
  explicit ModifyService(SampleDriver::Impl* d) : d_(d) {}

  // The modify faults and delays do not apply here; only the extra unknown field does.
  grpc::Status GetCSIDriverModificationCapability(
      grpc::ServerContext*, const modify::v1::GetCSIDriverModificationCapabilityRequest*,
      modify::v1::GetCSIDriverModificationCapabilityResponse* resp) override {
    d_->Record({{"method", "/modify.v1.Modify/GetCSIDriverModificationCapability"}});
    d_->MaybeAddUnknown(resp);
    return grpc::Status::OK;
  }

  // Tries the outcomes in a fixed order: hang, common delay, common failure, then the delay and
  // failure injected for this volume, and last success.
  grpc::Status ModifyVolumeProperties(grpc::ServerContext* ctx,
                                      const modify::v1::ModifyVolumePropertiesRequest* req,
                                      modify::v1::ModifyVolumePropertiesResponse* resp) override {
    // Started as empty objects so that a request without entries is recorded as {} and not as
    // null.
    nlohmann::json params = nlohmann::json::object(), context = nlohmann::json::object();
    for (const auto& [k, v] : req->parameters()) params[k] = v;
    for (const auto& [k, v] : req->context()) context[k] = v;
    // Decided before the record is written so that the record can name the code. A call that then
    // hangs or fails through fail_modify still shows its injected fault.
    VolumeFaults::Decision injected = d_->volume_faults->For(req->name());
    nlohmann::json record = {{"method", "/modify.v1.Modify/ModifyVolumeProperties"},
                             {"name", req->name()},
                             {"parameters", params},
                             {"context", context}};
    if (injected.code) record["injectedFault"] = *injected.code;
    d_->Record(std::move(record));
    if (d_->options.hang_modify) {
      while (!ctx->IsCancelled() && !d_->stopping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
    }
    SleepUnlessCancelled(ctx, d_->options.modify_delay, d_->stopping);
    // A limit of 0 fails every call and leaves the counter alone. With 2, fetch_add returns 0 and
    // 1 for the failing calls and 2 for the first that passes; being atomic, it keeps the count
    // exact under concurrent calls.
    if (d_->options.fail_modify &&
        (d_->options.fail_modify_times == 0 ||
         d_->failed_modifies.fetch_add(1) < d_->options.fail_modify_times)) {
      return ToStatus(*d_->options.fail_modify);
    }
    // Comes on top of modify_delay: 100 ms there and 200 ms here make about 300 ms.
    SleepUnlessCancelled(ctx, injected.delay, d_->stopping);
    if (injected.code) return ToStatus({*injected.code, injected.message});
    d_->MaybeAddUnknown(resp);
    return grpc::Status::OK;
  }

 private:
  SampleDriver::Impl* d_;
};

}  // namespace

SampleDriver::SampleDriver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// `driver` is set only on success. The options and faults must be in place before the server
// starts, since handlers may read them from then on.
base::Error SampleDriver::Start(const std::string& address, SampleDriverOptions options,
                                std::unique_ptr<SampleDriver>* driver) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->volume_faults = std::make_unique<VolumeFaults>(impl->options.volume_faults);
  impl->path = StripUnix(address);
  if (impl->path.empty()) return base::Error::New("sample driver: empty socket path");
  // Opening for append also creates a missing file and keeps the records of earlier runs.
  if (!impl->options.record_path.empty() &&
      !std::ofstream(impl->options.record_path, std::ios::app)) {
    // A test that counts calls must not count a record that was never kept.
    return base::Errorf("sample driver: cannot append to the record file %q: %s",
                        impl->options.record_path, std::strerror(errno));
  }
  ::unlink(impl->path.c_str());

  // The raw pointer stays valid when `impl` is moved into the SampleDriver below: the move hands
  // over ownership, not the object's address.
  impl->identity_service = std::make_unique<IdentityService>(impl.get());
  // If the service is not registered, gRPC itself answers its calls with UNIMPLEMENTED, and they
  // leave no record.
  if (!impl->options.no_modify_service) {
    impl->modify_service = std::make_unique<ModifyService>(impl.get());
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + impl->path, grpc::InsecureServerCredentials());
  builder.RegisterService(impl->identity_service.get());
  if (impl->modify_service) builder.RegisterService(impl->modify_service.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server) return base::Errorf("sample driver: cannot listen on %q", impl->path);
  // The mode the socket gets from the umask may keep other users out: a
  // client running as another user needs write permission to connect.
  if (impl->options.socket_mode && ::chmod(impl->path.c_str(), *impl->options.socket_mode) != 0) {
    // Saved first because Shutdown may change errno.
    const int e = errno;
    impl->server->Shutdown();
    return base::Errorf("sample driver: chmod %q: %s", impl->path, std::strerror(e));
  }
  driver->reset(new SampleDriver(std::move(impl)));
  return {};
}

SampleDriver::~SampleDriver() { Stop(); }

// May be called more than once; the destructor calls it again after an explicit Stop.
void SampleDriver::Stop() {
  // Only the first caller gets past this. A second one running at the same time returns without
  // waiting for the shutdown to finish.
  if (impl_->stopping.exchange(true)) return;
  // A deadline of now cancels the calls still running instead of waiting for them to finish by
  // themselves.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  // Every handler has returned, but gRPC orders that inside its own code,
  // which ThreadSanitizer does not see; taking the lock once orders the
  // handlers' last records before the records are read or destroyed.
  { std::lock_guard<std::mutex> lock(impl_->mu); }
  ::unlink(impl_->path.c_str());
}

// Returns a copy, so the caller can read it while handlers go on adding records.
std::vector<std::string> SampleDriver::Records() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->records;
}

const std::string& SampleDriver::path() const { return impl_->path; }

// --- ChildDriver ---

base::Error ChildDriver::Start(const std::string& binary, const std::string& path,
                               const std::vector<std::string>& args,
                               std::unique_ptr<ChildDriver>* child,
                               std::chrono::milliseconds wait) {
  // The path is only used to clear and watch the socket; it is not passed on, so `args` must hold
  // a matching --endpoint.
  std::string socket_path = StripUnix(path);
  ::unlink(socket_path.c_str());
  // Built before fork: in a process with several threads, the child may not safely allocate memory
  // before exec. The pointers refer to the caller's strings, and execv needs the null at the end.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return base::Errorf("fork: %s", std::strerror(errno));
  if (pid == 0) {
    execv(binary.c_str(), argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which exit would run and flush a second time.
    _exit(127);
  }
  // Handed over before the wait, so that after a timeout the caller still owns the running child
  // and its destructor kills it.
  child->reset(new ChildDriver(pid));
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    // Connecting is the test, not the file's existence: the file appears at bind, before the
    // server listens.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return {};
    int status = 0;
    // A child that has ended is reaped here, and pid_ is cleared so that Kill does not signal a
    // number the system may have reused. A binary that could not be run shows as status 127.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      (*child)->pid_ = -1;
      return base::Errorf("sample driver %q exited early with status %d", binary,
                          WEXITSTATUS(status));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::Errorf("sample driver socket %q did not appear", socket_path);
}

ChildDriver::~ChildDriver() { Kill(); }

// SIGKILL gives the driver no chance to remove its socket; the next Start on that path unlinks it.
// The waitpid keeps the child from staying a zombie.
void ChildDriver::Kill() {
  // Makes a repeated Kill a no-op, and matters for more than that: kill with -1 would signal every
  // process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Without the variable the path is relative to the working directory. With "/b" it is
// "/b/tools/sample-driver/sample-driver"; whether the file exists is not checked.
std::string SampleDriverBinary() {
  const char* dir = std::getenv("CORVANE_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tools/sample-driver/sample-driver";
}

}  // namespace corvane::sampledriver
