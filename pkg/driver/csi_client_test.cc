// The driver client against the sample driver over real gRPC on a Unix
// socket in a temporary directory: addresses, connecting, readiness, each
// call, the call recorder and the connection-loss exit.
#include "pkg/driver/csi_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "pkg/driver/connection.h"
#include "pkg/log/options.h"
#include "tests/fakes/recording_call_recorder.h"
#include "tests/fakes/wait.h"
#include "tools/sample-driver/sample_driver.h"

namespace corvane::driver {
namespace {

using namespace std::chrono_literals;
using sampledriver::SampleDriver;
using sampledriver::SampleDriverOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// These strings repeat the ones in csi_client.cc, which sit in that file's unnamed namespace and
// cannot be reached from here. CallsAreRecorded compares them with the method names that invoke
// hands to the recorder, so both sets must change together.
constexpr char kModify[] = "/modify.v1.Modify/ModifyVolumeProperties";
constexpr char kProbe[] = "/csi.v1.Identity/Probe";
constexpr char kGetPluginInfo[] = "/csi.v1.Identity/GetPluginInfo";

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// is found twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A file that cannot be opened reads as an empty string, so a missing termination log shows up as
// a failed comparison in the test, not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A listener that accepts connections but does not speak gRPC.
class notGrpcServer {
 public:
  // What happens to each accepted socket: kSilent keeps it open without answering, kClose closes
  // it at once, and kGarbage sends an HTTP/1.1 reply, which is not the HTTP/2 SETTINGS frame the
  // connection waits for, and then closes it.
  enum class Behaviour { kSilent, kClose, kGarbage };
  notGrpcServer(const std::string& path, Behaviour b) : b_(b) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the constructor returns, so a client may dial straight away; its
    // connection waits in the backlog until the thread accepts it.
    EXPECT_EQ(listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        // This is the loop's only way out: the destructor's shutdown makes the blocked accept
        // fail.
        if (c < 0) return;
        ++accepted_;
        // The count 28 is the length of the text without its terminating zero. The cast and the
        // negation discard a result that the compiler may otherwise warn about.
        if (b_ == Behaviour::kGarbage) (void)!write(c, "HTTP/1.1 400 Bad Request\r\n\r\n", 28);
        if (b_ == Behaviour::kSilent) {
          // Holding the descriptor keeps the client from seeing a hang-up, so only its wait for
          // the handshake can end the attempt.
          held_.push_back(c);
        } else {
          close(c);
        }
      }
    });
  }
  // The shutdown has to come first, because closing a descriptor does not reliably wake a thread
  // blocked in accept on it. held_ has no lock: the accepting thread fills it, and it is read here
  // only after the join.
  ~notGrpcServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_) close(c);
  }
  int accepted() const { return accepted_; }

 private:
  const Behaviour b_;
  int fd_;
  // Atomic because the accepting thread counts while the test thread reads.
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// Gives each test its own directory, socket path and recorder. The usual order is StartDriver,
// Connect, then calls through client_, which stays null until a Connect has succeeded.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/client-test.XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and not a pointer to a literal.
    dir_ = mkdtemp(tmpl);
    sock_ = dir_ + "/csi.sock";
    options_.termination_log_path = dir_ + "/termination-log";
    // Recording the status instead of ending the process lets a test look at what follows a loss.
    // Because this action returns, the connection then goes to kLost and opens no further sockets.
    options_.exit = [this](int status) { exits_.push_back(status); };
    // With base and maximum equal, the multiplier has no effect: 100 ms * 1.6 is cut back to 100
    // ms. The default jitter of 0.2 still applies, so delays after the first lie between 80 and
    // 120 ms.
    options_.backoff.base = options_.backoff.max = 100ms;
    options_.still_connecting_interval = 100ms;
    options_.probe_interval = 50ms;
  }
  // The client goes before the driver so that it is not left with a dead peer, and the directory
  // goes last because the socket and the termination log are in it.
  void TearDown() override {
    client_.reset();
    driver_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The assertions return from this helper only. A failed start marks the test as failed, but the
  // caller carries on and meets the missing driver in its next step.
  void StartDriver(std::vector<std::string> flags = {}) {
    SampleDriverOptions o;
    std::string endpoint;
    flags.push_back("--endpoint=" + sock_);
    ASSERT_FALSE(sampledriver::ParseFlags(flags, &o, &endpoint));
    ASSERT_FALSE(SampleDriver::Start(sock_, o, &driver_));
  }

  // An empty address stands for the fixture's socket. New assigns client_ only on success, so
  // after a failure it keeps its former value, while a success destroys the client held before.
  base::Error Connect(std::string addr = "", std::chrono::nanoseconds timeout = 5s) {
    return New(addr.empty() ? sock_ : addr, timeout, &recorder_, &client_, options_);
  }

  // Only the context of the returned pair is kept; calls under it are ended by the deadline and
  // not by a cancel function.
  static base::Context Deadline(std::chrono::nanoseconds d) {
    return base::Context::WithTimeout(base::Context::Background(), d).first;
  }

  // Waits until the driver holds a modification call (it records each
  // request as it arrives).
  void WaitForModifyCall() {
    // The records also hold the readiness probes, so the search goes by method name and not by the
    // number of records.
    EXPECT_TRUE(fakes::Eventually([&] {
      for (const auto& r : driver_->Records())
        if (r.find("ModifyVolumeProperties") != std::string::npos) return true;
      return false;
    }));
  }

  // Needs a successful Connect first, since client_ is dereferenced unchecked. The two parameters
  // are fixed because CallLog and ModifyOutcomes compare them literally. The default context has
  // no deadline, so a test with a hanging driver must pass its own or cancel the call.
  base::Error ModifyVol(const std::string& vol = "vol-1",
                        base::Context ctx = base::Context::Background()) {
    return client_->Modify(ctx, vol, {{"iops", "4000"}, {"throughput", "125"}}, {});
  }

  std::string dir_, sock_;
  Options options_;
  // Has no lock: the exit action runs on the thread whose call found the loss, so tests that make
  // the call on another thread join it before reading this.
  std::vector<int> exits_;
  // Declared before client_ so that it is destroyed after it: the client keeps a plain pointer to
  // the recorder.
  fakes::RecordingCallRecorder recorder_;
  std::unique_ptr<SampleDriver> driver_;
  ClientPtr client_;
};

TEST(AddressTest, Normalize) {
  struct {
    const char* addr;
    const char* normalized;  // nullptr: refused
    const char* path;
  } cases[] = {
      {"/run/csi/socket", "unix:///run/csi/socket", "/run/csi/socket"},
      {"unix:///run/csi/socket", "unix:///run/csi/socket", "/run/csi/socket"},
      {"unix://csi/socket", "unix://csi/socket", "csi/socket"},
      {"csi/socket", nullptr, ""},
      {"localhost:10000", nullptr, ""},
      {"unix:/run/csi/socket", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    std::string normalized, path;
    base::Error err = normalizeAddress(c.addr, &normalized, &path);
    if (!c.normalized) {
      EXPECT_EQ(err.message(), "OnConnectionLoss callback only supported for unix:// addresses");
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(normalized, c.normalized);
    EXPECT_EQ(path, c.path);
  }
}

// In the first case 1 s * 1.6 is cut to 1 s and then spread by 20 %, giving 0.8 to 1.2 s. The
// jitter thus comes after the cap, and a delay may exceed the maximum. In the second case, without
// jitter, 100 ms doubles to 800 ms, and the next value, 1600 ms, is cut to 1000 ms.
TEST(BackoffTest, Delays) {
  struct {
    const char* label;
    Backoff b;
    std::vector<std::pair<double, double>> want_ms;  // bounds of successive delays
  } cases[] = {
      {"defaults: 1 s, then 0.8 to 1.2 s",
       {},
       {{1000, 1000}, {800, 1200}, {800, 1200}, {800, 1200}, {800, 1200}}},
      {"growing below the maximum",
       {100ms, 2.0, 0.0, 1s},
       {{100, 100}, {200, 200}, {400, 400}, {800, 800}, {1000, 1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The jitter is random, so one pass proves little. Each run builds a fresh sequence, which
    // also checks the exact first delay again.
    for (int run = 0; run < 20; ++run) {
      backoffSequence seq(c.b);
      for (auto [lo, hi] : c.want_ms) {
        double ms = std::chrono::duration<double, std::milli>(seq.Next()).count();
        EXPECT_GE(ms, lo);
        EXPECT_LE(ms, hi);
      }
    }
  }
}

TEST_F(ClientTest, BothAddressFormsReachTheSocket) {
  StartDriver({"--name=disk.csi.example"});
  log::Options lo;
  lo.verbosity = 5;
  // One driver serves both rounds; the second Connect replaces the client of the first.
  for (const std::string& addr : {sock_, "unix://" + sock_}) {
    SCOPED_TRACE(addr);
    log::Configure(lo, "client_test");
    CaptureStderr();
    base::Error err = Connect(addr);
    std::string text = GetCapturedStderr();
    // The default logging is restored before the assertion below, which returns on failure and
    // would otherwise leave verbosity 5 set for later tests.
    log::Configure(log::Options(), "client_test");
    ASSERT_FALSE(err) << err.message();
    EXPECT_THAT(text, HasSubstr("\"Connecting\" address=\"unix://" + sock_ + "\""));
    std::string name;
    ASSERT_FALSE(client_->GetDriverName(Deadline(5s), &name));
    EXPECT_EQ(name, "disk.csi.example");
  }
}

TEST_F(ClientTest, RefusedAddressesFailAtOnce) {
  for (const char* addr : {"csi.sock", "127.0.0.1:10000"}) {
    SCOPED_TRACE(addr);
    auto start = std::chrono::steady_clock::now();
    base::Error err = Connect(addr);
    EXPECT_EQ(err.message(),
              "failed to connect to CSI driver: OnConnectionLoss callback only supported for "
              "unix:// addresses");
    // The default timeout here is 5 s and the first back-off step is 100 ms, so a quick return
    // shows that the address was refused without waiting for either.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(client_, nullptr);
  }
}

TEST_F(ClientTest, SocketThatAppearsLate) {
  // The driver starts at about 350 ms, after several attempts have failed and the 100 ms reporting
  // interval has passed. This thread sets driver_ while the main thread is inside Connect, which
  // does not use it.
  std::thread late([this] {
    std::this_thread::sleep_for(350ms);
    StartDriver();
  });
  CaptureStderr();
  base::Error err = Connect();
  std::string log = GetCapturedStderr();
  // The join must precede the assertion: returning from the test with a joinable thread would
  // terminate the process.
  late.join();
  ASSERT_FALSE(err) << err.message();
  // Attempts about every 100 ms: the "Still connecting" line is written
  // while waiting, with the address in its unix:// form.
  EXPECT_THAT(log, HasSubstr("\"Still connecting\" address=\"unix://" + sock_ + "\""));
  // Failed attempts do not probe, so the single probe belongs to the one connection that
  // succeeded.
  EXPECT_EQ(Count(log, "Probing CSI driver for readiness"), 1);
}

// Nothing listens on the socket in either case. The smaller of the two limits, 300 ms, must end
// the attempts, and the error is the same whichever limit it was.
TEST_F(ClientTest, ConnectGivesUp) {
  struct {
    const char* label;
    std::chrono::nanoseconds timeout, limit;
  } cases[] = {
      {"timeout first", 300ms, 30s},
      {"connect limit first", 30s, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    options_.connect_limit = c.limit;
    auto start = std::chrono::steady_clock::now();
    base::Error err = Connect(sock_, c.timeout);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.message(), "failed to connect to CSI driver: context deadline exceeded");
    // New adds its prefix with %w, which keeps the classification of the wrapped error, so callers
    // can still test for the deadline.
    EXPECT_TRUE(err.Is(base::kContextDomain, base::kDeadlineExceeded));
    EXPECT_GE(took, 300ms);
    // The other limit is 30 s, so staying below 1 s proves that the shorter one was applied.
    EXPECT_LT(took, 1s);
  }
}

TEST_F(ClientTest, SocketThatDoesNotSpeakGrpcEndsTheProcess) {
  for (auto b : {notGrpcServer::Behaviour::kSilent, notGrpcServer::Behaviour::kClose,
                 notGrpcServer::Behaviour::kGarbage}) {
    SCOPED_TRACE(static_cast<int>(b));
    exits_.clear();
    // Closing a listener leaves its socket file behind, and bind fails on a path that already
    // exists.
    std::filesystem::remove(sock_);
    notGrpcServer server(sock_, b);
    CaptureStderr();
    // 600 ms leaves room for the first attempt, a back-off of about 100 ms and the second dial
    // that triggers the loss.
    base::Error err = Connect(sock_, 600ms);
    std::string log = GetCapturedStderr();
    // The first attempt opened the socket; the second one is the loss.
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(exits_, std::vector<int>{1});
    EXPECT_EQ(ReadFile(options_.termination_log_path), "Lost connection to CSI driver, exiting");
    EXPECT_THAT(log, HasSubstr("\"Lost connection\" address=\"unix://" + sock_ + "\""));
    EXPECT_THAT(log, HasSubstr("\"Lost connection to CSI driver, exiting\""));
    // Connect never succeeded, so New did not reach its readiness probes.
    EXPECT_EQ(Count(log, "Probing CSI driver"), 0);
    // The test's exit returned: nothing is dialled any more.
    EXPECT_EQ(err.message(), "failed to connect to CSI driver: context deadline exceeded");
  }
}

TEST_F(ClientTest, ReadinessProbes) {
  StartDriver({"--probe-not-ready=3"});
  CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  base::Error err = Connect();
  auto took = std::chrono::steady_clock::now() - start;
  std::string log = GetCapturedStderr();
  ASSERT_FALSE(err) << err.message();
  // Three answers of "not ready" and then the ready one make four probes.
  EXPECT_EQ(Count(log, "\"Probing CSI driver for readiness\""), 4);
  EXPECT_EQ(Count(log, "\"CSI driver is not ready\""), 3);
  EXPECT_GE(took, 150ms);  // three waits for the 50 ms ticker
}

// An absent ready field counts as ready, and a probe error other than a deadline ends New at once.
// A driver that stays unready or answers too slowly is given up when the whole timeout passes. In
// the slow case the single probe has the same 300 ms limit, so it is logged as timed out and the
// next wait returns the context's error.
TEST_F(ClientTest, ReadinessFailures) {
  struct {
    std::vector<std::string> flags;
    std::chrono::nanoseconds timeout;
    const char* error;  // "" when New succeeds
    const char* line;   // a line the log must hold
    std::chrono::nanoseconds max_time;
  } cases[] = {
      {{"--probe-ready-unset"}, 5s, "", "\"Probing CSI driver for readiness\"", 1s},
      {{"--fail-probe=Unavailable:driver is down"},
       5s,
       "failed probing CSI driver: CSI driver probe failed: rpc error: code = Unavailable desc = "
       "driver is down",
       "\"Probing CSI driver for readiness\"",
       1s},
      {{"--probe-not-ready=1000"},
       300ms,
       "failed probing CSI driver: context deadline exceeded",
       "\"CSI driver is not ready\"",
       1s},
      {{"--probe-delay=2s"},
       300ms,
       "failed probing CSI driver: context deadline exceeded",
       "\"CSI driver probe timed out\"",
       1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    // The previous driver is destroyed first, so that the new one can take over the same socket
    // path.
    driver_.reset();
    StartDriver(c.flags);
    CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    base::Error err = Connect(sock_, c.timeout);
    auto took = std::chrono::steady_clock::now() - start;
    std::string log = GetCapturedStderr();
    EXPECT_EQ(err.message(), c.error);
    EXPECT_THAT(log, HasSubstr(c.line));
    EXPECT_LT(took, c.max_time);
  }
}

TEST_F(ClientTest, DriverName) {
  struct {
    std::vector<std::string> flags;
    std::chrono::nanoseconds deadline;
    const char* name;
    const char* error;
  } cases[] = {
      {{"--name=disk.csi.example"}, 5s, "disk.csi.example", ""},
      {{"--name=disk.csi.example", "--unknown-fields"}, 5s, "disk.csi.example", ""},
      {{"--name="}, 5s, "", "driver name is empty"},
      {{"--name-delay=2s"},
       200ms,
       "",
       "rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.back());
    driver_.reset();
    StartDriver(c.flags);
    ASSERT_FALSE(Connect());
    std::string name;
    base::Error err = client_->GetDriverName(Deadline(c.deadline), &name);
    // In the slow case statusError has replaced gRPC's own wording by the context's text. A
    // successful call has an empty message, which the table writes as "".
    EXPECT_EQ(err.message(), c.error);
    // The output is assigned only after the name has been checked, so it stays empty in the
    // failing cases.
    EXPECT_EQ(name, c.name);
  }
}

TEST_F(ClientTest, LargeAnswers) {
  // A name of 1 MiB is unusual but within gRPC's 4 MiB receive limit; 5 MiB
  // is refused by the client with ResourceExhausted, and nothing breaks.
  for (size_t size : {size_t{1} << 20, size_t{5} << 20}) {
    SCOPED_TRACE(size);
    driver_.reset();
    SampleDriverOptions o;
    // The name is set directly in the options, without going through ParseFlags as StartDriver
    // does.
    o.name.assign(size, 'x');
    ASSERT_FALSE(SampleDriver::Start(sock_, o, &driver_));
    ASSERT_FALSE(Connect());
    std::string name;
    base::Error err = client_->GetDriverName(Deadline(5s), &name);
    if (size < (size_t{4} << 20)) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(name.size(), size);
    } else {
      // Code 8 is ResourceExhausted. The refusal fails this call only: the modification after the
      // loop uses the same client and must succeed without an exit.
      EXPECT_TRUE(err.Is(base::kGrpcDomain, 8)) << err.message();
    }
  }
  EXPECT_FALSE(ModifyVol());
  EXPECT_TRUE(exits_.empty());
}

TEST_F(ClientTest, ModificationCapability) {
  StartDriver();
  ASSERT_FALSE(Connect());
  EXPECT_FALSE(client_->SupportsVolumeModification(Deadline(5s)));

  // client_ still belongs to the stopped driver, but no call is made on it before Connect replaces
  // it, so the loss goes unnoticed and no exit runs.
  driver_.reset();
  StartDriver({"--no-modify-service"});
  ASSERT_FALSE(Connect());
  base::Error err = client_->SupportsVolumeModification(Deadline(5s));
  // Code 12 is Unimplemented. The check below takes only the start of the message, because the
  // description is worded by the gRPC server.
  EXPECT_TRUE(err.Is(base::kGrpcDomain, 12)) << err.message();
  EXPECT_THAT(err.message(), ::testing::StartsWith("rpc error: code = Unimplemented desc = "));
}

TEST_F(ClientTest, ModifyOutcomes) {
  struct {
    std::vector<std::string> flags;
    const char* error;
    int code;
  } cases[] = {
      {{}, "", 0},
      {{"--unknown-fields"}, "", 0},
      {{"--fail-modify=InvalidArgument:iops out of range"},
       "rpc error: code = InvalidArgument desc = iops out of range",
       3},
      {{"--fail-modify=Internal"}, "rpc error: code = Internal desc = ", 13},
      {{"--hang-modify"}, "rpc error: code = DeadlineExceeded desc = context deadline exceeded", 4},
  };
  // Only the hanging driver uses up the 300 ms deadline. Code 0 in the table marks success, and a
  // failure given without a description still ends in "desc = " with nothing after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    driver_.reset();
    StartDriver(c.flags);
    ASSERT_FALSE(Connect());
    base::Error err = ModifyVol("vol-1", Deadline(300ms));
    EXPECT_EQ(err.message(), c.error);
    if (c.code) {
      EXPECT_TRUE(err.Is(base::kGrpcDomain, c.code));
    }
    // The driver saw the handle and the parameters, and no context entries.
    ASSERT_FALSE(driver_->Records().empty());
    // The probe made by Connect is recorded earlier, so the modification is the last entry. It is
    // there even for the hanging case, since requests are recorded on arrival.
    EXPECT_EQ(driver_->Records().back(),
              R"({"context":{},"method":"/modify.v1.Modify/ModifyVolumeProperties","name":"vol-1",)"
              R"("parameters":{"iops":"4000","throughput":"125"}})");
  }
}

TEST_F(ClientTest, CancelledCall) {
  StartDriver({"--hang-modify"});
  ASSERT_FALSE(Connect());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The structured binding is copied by an init-capture, as C++17 does not allow capturing it by
  // name. Waiting for the driver to hold the call makes the cancellation hit a running call,
  // through the callback that perform registers, and not the check before the call.
  std::thread canceller([this, cancel = cancel] {
    WaitForModifyCall();
    cancel();
  });
  base::Error err = ModifyVol("vol-1", ctx);
  canceller.join();
  EXPECT_EQ(err.message(), "rpc error: code = Canceled desc = context canceled");
  // A context that is done before the call starts fails it at once.
  EXPECT_EQ(ModifyVol("vol-1", ctx).message(),
            "rpc error: code = Canceled desc = context canceled");
}

TEST_F(ClientTest, CallLog) {
  // The log leaves out the empty context map, whereas the driver's own record in ModifyOutcomes
  // shows it as "context":{}.
  const std::string call =
      R"("GRPC call" method="/modify.v1.Modify/ModifyVolumeProperties" )"
      R"(request={"name":"vol-1","parameters":{"iops":"4000","throughput":"125"}})";
  const std::string ok_response = R"("GRPC response" response={} err=null)";
  const std::string failed_response =
      R"("GRPC response" response={} err="rpc error: code = Aborted desc = busy")";
  const std::string completed = R"("Volume modification completed" volumeID="vol-1")";
  struct {
    int verbosity;
    bool fail;
    std::vector<std::string> present, absent;
  } cases[] = {
      {0, false, {}, {call, ok_response, completed, "\"Connecting\""}},
      {4, false, {completed}, {call, ok_response}},
      {5,
       false,
       {"\"Connecting\" address=\"unix://" + sock_ + "\"", call, ok_response, completed},
       {}},
      {5, true, {call, failed_response}, {completed}},
  };
  // Level 4 adds the completion line and level 5 the request and response lines. A failed
  // modification returns before the completion line, so that line must be missing even at level 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbosity);
    driver_.reset();
    StartDriver(c.fail ? std::vector<std::string>{"--fail-modify=Aborted:busy"}
                       : std::vector<std::string>{});
    log::Options lo;
    lo.verbosity = c.verbosity;
    log::Configure(lo, "client_test");
    CaptureStderr();
    base::Error err = Connect();
    // The modification is skipped when Connect failed, because client_ could then be null or
    // belong to the previous round.
    if (!err) err = ModifyVol();
    std::string text = GetCapturedStderr();
    log::Configure(log::Options(), "client_test");
    EXPECT_EQ(static_cast<bool>(err), c.fail) << err.message();
    for (const auto& line : c.present) EXPECT_THAT(text, HasSubstr(line));
    for (const auto& line : c.absent) EXPECT_THAT(text, Not(HasSubstr(line)));
  }
}

TEST_F(ClientTest, CallsAreRecorded) {
  StartDriver({"--probe-not-ready=1", "--modify-delay=200ms", "--fail-modify=NotFound:no volume"});
  ASSERT_FALSE(Connect());
  std::string name;
  ASSERT_FALSE(client_->GetDriverName(Deadline(5s), &name));
  EXPECT_TRUE(ModifyVol());

  auto calls = recorder_.calls();
  // Must stop the test on a mismatch, because the lines below index up to calls[3].
  ASSERT_EQ(calls.size(), 4u);
  const char* methods[] = {kProbe, kProbe, kGetPluginInfo, kModify};
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].method, methods[i]);
  // A "not ready" answer is a successful call for the recorder; only probeForReadiness treats it
  // as a reason to go on.
  EXPECT_FALSE(calls[0].err);
  EXPECT_TRUE(calls[3].err.Is(base::kGrpcDomain, 5));
  EXPECT_EQ(calls[3].err.message(), "rpc error: code = NotFound desc = no volume");
  // invoke measures around the whole call, so the driver's 200 ms delay has to be included.
  EXPECT_GE(calls[3].duration, 200ms);
  EXPECT_LT(calls[3].duration, 2s);
}

TEST_F(ClientTest, ConcurrentModifications) {
  StartDriver({"--modify-delay=50ms"});
  ASSERT_FALSE(Connect());
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, since the loop variable changes while the thread runs; the
    // failure counter is shared and therefore atomic.
    workers.emplace_back([&, i] {
      if (ModifyVol("vol-" + std::to_string(i), Deadline(5s))) ++failures;
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(driver_->Records().size(), 1u + 8u);  // one probe, eight calls
}

TEST_F(ClientTest, ConnectionLossIsNoticedAtTheNextCall) {
  StartDriver();
  ASSERT_FALSE(Connect());
  ASSERT_FALSE(ModifyVol());
  driver_->Stop();
  // Gives a reaction that does not wait for a call time to show up before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(exits_.empty());  // nothing happens until the next call

  CaptureStderr();
  base::Error err = ModifyVol();
  std::string log = GetCapturedStderr();
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(ReadFile(options_.termination_log_path), "Lost connection to CSI driver, exiting");
  EXPECT_THAT(log, HasSubstr("\"Lost connection\" address=\"unix://" + sock_ + "\""));
  EXPECT_THAT(log, HasSubstr("\"Lost connection to CSI driver, exiting\""));
  // Only a test's exit returns; the call fails and the connection stays
  // closed, also after a driver comes back.
  EXPECT_EQ(err.message(),
            "rpc error: code = Unavailable desc = connection lost, reconnecting disabled");
  StartDriver();
  // A driver is listening again, but in kLost dial refuses to open a socket, so the call fails and
  // the exit is not run a second time.
  EXPECT_TRUE(ModifyVol());
  EXPECT_EQ(exits_.size(), 1u);
}

TEST_F(ClientTest, ChildDriverKilledBetweenCalls) {
  std::unique_ptr<sampledriver::ChildDriver> child;
  ASSERT_FALSE(sampledriver::ChildDriver::Start(sampledriver::SampleDriverBinary(), sock_,
                                                {"--endpoint=" + sock_, "--quiet"}, &child));
  ASSERT_FALSE(Connect());
  ASSERT_FALSE(ModifyVol());
  child->Kill();
  // A new driver is already listening at the same path when the next call starts. The call must
  // still count as a loss: the watched descriptor belongs to the old socket, which has hung up.
  ASSERT_FALSE(sampledriver::ChildDriver::Start(sampledriver::SampleDriverBinary(), sock_,
                                                {"--endpoint=" + sock_, "--quiet"}, &child));
  CaptureStderr();
  EXPECT_TRUE(ModifyVol());
  GetCapturedStderr();
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(ReadFile(options_.termination_log_path), "Lost connection to CSI driver, exiting");
}

TEST_F(ClientTest, BreakDuringACallFailsOnlyThatCall) {
  StartDriver({"--hang-modify"});
  ASSERT_FALSE(Connect());
  std::thread stopper([this] {
    WaitForModifyCall();
    driver_->Stop();
  });
  base::Error err = ModifyVol("vol-1", Deadline(5s));
  stopper.join();
  // The code depends on how gRPC reports the break, so any error in the gRPC domain is accepted.
  EXPECT_TRUE(err.Find(base::kGrpcDomain)) << err.message();
  // BeforeCall looks for a hang-up only ahead of a call, so the break in the middle of this one
  // does not run the exit; the next call does.
  EXPECT_TRUE(exits_.empty());
  CaptureStderr();
  EXPECT_TRUE(ModifyVol());
  GetCapturedStderr();
  EXPECT_EQ(exits_, std::vector<int>{1});
}

// The exit flushes the log for up to 10 s before the process ends; the
// connection is not locked meanwhile, so closing it does not wait for that.
TEST_F(ClientTest, ConnectionLossExitRunsWithoutTheConnectionsLock) {
  std::promise<void> exiting, release;
  // std::function needs a copyable target, and a plain future can only be moved, so the exit
  // action captures a shared one.
  std::shared_future<void> released = release.get_future().share();
  options_.exit = [&, released](int status) {
    exits_.push_back(status);
    exiting.set_value();
    released.wait();
  };
  StartDriver();
  ASSERT_FALSE(Connect());
  driver_->Stop();
  base::Error err;
  std::thread call([&] { err = ModifyVol(); });
  // From here on the call is known to be inside the exit action, with the connection in kExiting.
  exiting.get_future().wait();
  auto closed = std::async(std::launch::async, [&] { client_->CloseConnection(); });
  // The bounded wait turns a close that blocks on the lock into a failed check instead of a hang,
  // and its result is kept until the threads have finished.
  bool closedDuringExit = closed.wait_for(5s) == std::future_status::ready;
  // The release comes before any check: until then the calling thread is stuck in the exit action
  // and cannot be joined.
  release.set_value();
  closed.wait();
  call.join();
  EXPECT_TRUE(closedDuringExit);
  EXPECT_EQ(exits_, std::vector<int>{1});
  // The call that ran the exit reports the loss even though the connection was closed in the
  // meantime.
  EXPECT_EQ(err.message(),
            "rpc error: code = Unavailable desc = connection lost, reconnecting disabled");
}

TEST_F(ClientTest, UnwritableTerminationLog) {
  // The parent directory does not exist, so the message cannot be written. The failure is logged,
  // and the exit must run all the same.
  options_.termination_log_path = dir_ + "/missing/termination-log";
  StartDriver();
  ASSERT_FALSE(Connect());
  driver_->Stop();
  CaptureStderr();
  ModifyVol();
  std::string log = GetCapturedStderr();
  EXPECT_THAT(log,
              HasSubstr("\"Failed to write a message to the termination logfile\" err=\"open " +
                        options_.termination_log_path +
                        ": No such file or directory\" terminationLogPath=\"" +
                        options_.termination_log_path + "\""));
  EXPECT_THAT(log, HasSubstr("\"Lost connection to CSI driver, exiting\""));
  EXPECT_EQ(exits_, std::vector<int>{1});
}

TEST_F(ClientTest, CloseConnection) {
  StartDriver();
  ASSERT_FALSE(Connect());
  // TearDown destroys the client, whose destructor closes it again, so this test also covers
  // closing twice.
  client_->CloseConnection();
  EXPECT_EQ(ModifyVol().message(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  EXPECT_TRUE(exits_.empty());
}

using ClientDeathTest = ClientTest;

TEST_F(ClientDeathTest, LostConnectionExitsWithStatusOne) {
  // This style starts the test binary afresh for the child instead of only forking, which matters
  // in a process that may already have gRPC threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying child runs this test again from the start, in a directory of
  // its own; it names the termination file after its parent, this process.
  auto termination_log = [](pid_t parent) {
    return "/tmp/client-death-test." + std::to_string(parent);
  };
  options_.exit = nullptr;  // the real exit
  // The exit codes tell the steps apart: 3 means that connecting failed, 4 that the first
  // modification failed, and 5 that the call after the stop came back instead of ending the
  // process.
  EXPECT_EXIT(
      {
        options_.termination_log_path = termination_log(getppid());
        StartDriver();
        if (Connect()) _exit(3);
        if (ModifyVol()) _exit(4);
        driver_->Stop();
        ModifyVol();
        _exit(5);
      },
      ::testing::ExitedWithCode(1), "Lost connection to CSI driver, exiting");
  // The child named the file after its parent's process ID, which is this process's own. It lies
  // outside dir_, so TearDown would not remove it.
  EXPECT_EQ(ReadFile(termination_log(getpid())), "Lost connection to CSI driver, exiting");
  std::filesystem::remove(termination_log(getpid()));
}

TEST_F(ClientDeathTest, SocketThatDoesNotSpeakGrpcExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  options_.exit = nullptr;
  options_.termination_log_path = "/dev/null";
  // The server is created inside the statement so that its accepting thread lives in the child.
  // Reaching _exit(5) would mean that Connect returned without the loss ending the process.
  EXPECT_EXIT(
      {
        notGrpcServer server(sock_, notGrpcServer::Behaviour::kSilent);
        Connect(sock_, 5s);
        _exit(5);
      },
      ::testing::ExitedWithCode(1), "Lost connection");
}

}  // namespace
}  // namespace corvane::driver
