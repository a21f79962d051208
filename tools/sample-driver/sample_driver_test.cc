// The sample driver's flags and scripted behaviour, seen through plain gRPC
// stubs over its Unix socket.
#include "tools/sample-driver/sample_driver.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/rpc/csi_identity.grpc.pb.h"
#include "pkg/rpc/modify.grpc.pb.h"

namespace corvane::sampledriver {
namespace {

// Checks the flag parser on its own, then the driver through real calls, in process for most tests
// and as a child process in the last. The fixture gives a test its own temporary folder for
// sockets and record files. Its Start launches a driver there and builds both stubs on one channel
// to it, so it has to run before Modify or a direct call on a stub. The fault tests pass flag text
// through ParseFlags and hand the resulting options to Start, which covers the way from a flag to
// the gRPC status a client sees.
std::string TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/sample-driver-test.XXXXXX";
  return mkdtemp(tmpl);
}

TEST(SampleDriverFlagsTest, Parse) {
  struct {
    std::vector<std::string> args;
    const char* error;  // "" for success
  } cases[] = {
      {{"--endpoint=/tmp/s", "--name=x.example", "--probe-not-ready=3",
        "--fail-modify=Internal:boom", "--modify-delay=300ms", "--hang-modify",
        "--no-modify-service", "--name-delay=1.5s", "--fail-probe=14:down", "--unknown-fields",
        "--record=/tmp/r", "--probe-ready-unset", "--socket-mode=0660"},
       ""},
      {{"--endpoint=/s", "--socket-mode=0868"},
       "flag --socket-mode: invalid mode \"0868\": want octal digits, such as 0660"},
      {{"--endpoint=/s", "--socket-mode=17777"}, "flag --socket-mode: invalid mode \"17777\": more than 07777"},
      {{"--endpoint=/s", "--record=/r", "--record-dir=/d"},
       "flags --record and --record-dir exclude each other"},
      {{"--name=x"}, "flag --endpoint is required"},
      {{"--endpoint=/s", "--fail-modify=Nope:x"},
       "flag --fail-modify: invalid status \"Nope:x\": want CODE:MESSAGE with a gRPC code name or "
       "number"},
      {{"--endpoint=/s", "--modify-delay=3"},
       "flag --modify-delay: invalid duration \"3\": want a number and a unit (ms, s, m)"},
      {{"--endpoint=/s", "--probe-not-ready=-1"}, "flag --probe-not-ready: invalid count \"-1\""},
      {{"--endpoint=/s", "--hang-modify=yes"}, "unknown flag or missing value: --hang-modify=yes"},
      {{"--endpoint=/s", "--bogus"}, "unknown flag or missing value: --bogus"},
  };
  for (const auto& c : cases) {
    // The last argument labels a failing row, so keep the flag under test at the end; a row with
    // no arguments would make back() undefined.
    SCOPED_TRACE(c.args.back());
    SampleDriverOptions o;
    std::string endpoint;
    base::Error err = ParseFlags(c.args, &o, &endpoint);
    EXPECT_EQ(err.message(), c.error);
    // These values belong to the first row, the only one expected to parse. Another successful row
    // would have to produce the same values or bring its own checks.
    if (!err) {
      EXPECT_EQ(o.name, "x.example");
      EXPECT_EQ(o.probe_not_ready, 3);
      // 13 is the gRPC number for Internal, given by name in the flag; fail_probe below covers the
      // numeric form, 14.
      EXPECT_EQ(o.fail_modify->code, 13);
      EXPECT_EQ(o.fail_modify->message, "boom");
      EXPECT_EQ(o.fail_probe->code, 14);
      EXPECT_EQ(o.modify_delay, std::chrono::milliseconds(300));
      EXPECT_EQ(o.name_delay, std::chrono::milliseconds(1500));
      EXPECT_TRUE(o.hang_modify && o.no_modify_service && o.unknown_fields && o.probe_ready_unset);
      EXPECT_EQ(o.record_path, "/tmp/r");
      EXPECT_EQ(o.socket_mode, 0660u);
    }
  }
  // The record of a folder is the host's (in a pod: the pod's) own file.
  SampleDriverOptions o;
  std::string endpoint;
  ASSERT_FALSE(ParseFlags({"--endpoint=/s", "--record-dir=/var/run/records"}, &o, &endpoint));
  // Zero filling and passing one byte less than the size keep the name terminated even if
  // gethostname truncates it. A host called pod-a gives /var/run/records/pod-a.jsonl.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(o.record_path, std::string("/var/run/records/") + host + ".jsonl");
}

class SampleDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TempDir(); }
  void TearDown() override {
    // The driver goes first, while the folder with its socket and record file still exists.
    driver_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Takes the options by value, so a test can change its own copy and start another driver with
  // it. It returns void because ASSERT_FALSE needs that.
  void Start(SampleDriverOptions o) {
    ASSERT_FALSE(SampleDriver::Start("unix://" + dir_ + "/csi.sock", std::move(o), &driver_));
    auto channel =
        grpc::CreateChannel("unix:" + dir_ + "/csi.sock", grpc::InsecureChannelCredentials());
    identity_ = csi::v1::Identity::NewStub(channel);
    modify_ = modify::v1::Modify::NewStub(channel);
  }

  grpc::Status Modify(const std::string& name,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    grpc::ClientContext ctx;
    // gRPC deadlines are points in time, not durations. With one set, a driver that never answers
    // ends the call with DEADLINE_EXCEEDED instead of blocking the test.
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    modify::v1::ModifyVolumePropertiesRequest req;
    req.set_name(name);
    (*req.mutable_parameters())["iops"] = "4000";
    modify::v1::ModifyVolumePropertiesResponse resp;
    return modify_->ModifyVolumeProperties(&ctx, req, &resp);
  }

  std::string dir_;
  std::unique_ptr<SampleDriver> driver_;
  std::unique_ptr<csi::v1::Identity::Stub> identity_;
  std::unique_ptr<modify::v1::Modify::Stub> modify_;
};

TEST_F(SampleDriverTest, ServesAndRecords) {
  SampleDriverOptions o;
  o.name = "disk.csi.example";
  o.probe_not_ready = 1;
  o.record_path = dir_ + "/record.jsonl";
  Start(o);

  for (bool want : {false, true}) {
    // A ClientContext serves a single call, so each probe gets a new one.
    grpc::ClientContext ctx;
    csi::v1::ProbeResponse resp;
    ASSERT_TRUE(identity_->Probe(&ctx, {}, &resp).ok());
    EXPECT_EQ(resp.ready().value(), want);
  }
  grpc::ClientContext ctx;
  csi::v1::GetPluginInfoResponse info;
  ASSERT_TRUE(identity_->GetPluginInfo(&ctx, {}, &info).ok());
  EXPECT_EQ(info.name(), "disk.csi.example");
  ASSERT_TRUE(Modify("vol-1").ok());

  // The comparison is exact, including key order and the empty context. Both probes leave the same
  // line although their answers differ, since requests are recorded, not replies.
  std::vector<std::string> want = {
      R"({"method":"/csi.v1.Identity/Probe"})",
      R"({"method":"/csi.v1.Identity/Probe"})",
      R"({"method":"/csi.v1.Identity/GetPluginInfo"})",
      R"({"context":{},"method":"/modify.v1.Modify/ModifyVolumeProperties","name":"vol-1","parameters":{"iops":"4000"}})",
  };
  EXPECT_EQ(driver_->Records(), want);
  // The driver is still running here, so this passes only if each line reached the file by the
  // time its call returned.
  std::ifstream in(o.record_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, want);
}

// The socket gets the mode asked for whatever the umask; the record file is
// appended to (a restarted driver adds to its pod's file), and a record file
// that cannot be written stops the driver at start.
TEST_F(SampleDriverTest, SocketModeAndRecordFile) {
  const std::string record = dir_ + "/pod-a.jsonl";
  // The temporary stream closes at the end of the statement, so the line is on disk before the
  // driver opens the file.
  std::ofstream(record) << "{\"method\":\"before the restart\"}\n";
  SampleDriverOptions o;
  o.socket_mode = 0660;
  o.record_path = record;
  // A umask of 022 would turn 0660 into 0640, which makes the explicit mode visible. The umask
  // belongs to the whole process, so it is restored right after the start.
  const mode_t old_umask = umask(022);
  Start(o);
  umask(old_umask);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/csi.sock").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_TRUE(Modify("vol-1").ok());
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"method":"before the restart"})");
  EXPECT_NE(lines[1].find("ModifyVolumeProperties"), std::string::npos);

  driver_.reset();
  o.record_path = dir_ + "/no-such-folder/pod-a.jsonl";
  std::unique_ptr<SampleDriver> d;
  // Calls the driver's own Start because the fixture's would report the expected error as a test
  // failure.
  base::Error err = SampleDriver::Start("unix://" + dir_ + "/csi2.sock", o, &d);
  EXPECT_NE(err.message().find("cannot append to the record file"), std::string::npos)
      << err.message();
}

TEST_F(SampleDriverTest, Faults) {
  // A null message leaves the text unchecked, as for UNIMPLEMENTED; an empty string demands an
  // empty message.
  struct {
    const char* flag;
    grpc::StatusCode code;
    const char* message;
  } cases[] = {
      {"--fail-modify=InvalidArgument:bad iops", grpc::StatusCode::INVALID_ARGUMENT, "bad iops"},
      {"--fail-modify=Internal", grpc::StatusCode::INTERNAL, ""},
      {"--no-modify-service", grpc::StatusCode::UNIMPLEMENTED, nullptr},
      {"--hang-modify", grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    SampleDriverOptions o;
    std::string endpoint;
    // The endpoint only satisfies the required flag; the fixture's Start supplies the real socket
    // path.
    ASSERT_FALSE(ParseFlags({"--endpoint=x", c.flag}, &o, &endpoint));
    // Each row serves on the same socket path, so the previous driver is destroyed before the next
    // one starts.
    driver_.reset();
    Start(o);
    grpc::Status status = Modify("vol-1", std::chrono::milliseconds(300));
    EXPECT_EQ(status.error_code(), c.code);
    if (c.message) {
      EXPECT_EQ(status.error_message(), c.message);
    }
  }
}

TEST_F(SampleDriverTest, FailModifyTimesFailsOnlyTheFirstCalls) {
  SampleDriverOptions o;
  std::string endpoint;
  ASSERT_FALSE(ParseFlags({"--endpoint=x", "--fail-modify=Internal:boom", "--fail-modify-times=2"},
                          &o, &endpoint));
  driver_.reset();
  Start(o);
  std::vector<grpc::StatusCode> codes;
  // Calls one and two use up the scripted failures; three and four show that success then lasts.
  for (int i = 0; i < 4; ++i) codes.push_back(Modify("vol-1", std::chrono::seconds(2)).error_code());
  EXPECT_EQ(codes, (std::vector<grpc::StatusCode>{grpc::StatusCode::INTERNAL, grpc::StatusCode::INTERNAL,
                                                  grpc::StatusCode::OK, grpc::StatusCode::OK}));
}

TEST_F(SampleDriverTest, ChildProcessServesUntilKilled) {
  std::string sock = dir_ + "/child.sock";
  std::unique_ptr<ChildDriver> child;
  // The socket path goes in twice, as the one to wait on and as the child's endpoint, and the two
  // must match. Start returns once the socket accepts connections, so the first call needs no
  // retry.
  ASSERT_FALSE(ChildDriver::Start(SampleDriverBinary(), sock,
                                  {"--endpoint=" + sock, "--name=child.example", "--quiet"},
                                  &child));
  auto stub = csi::v1::Identity::NewStub(
      grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  csi::v1::GetPluginInfoResponse info;
  ASSERT_TRUE(stub->GetPluginInfo(&ctx, {}, &info).ok());
  EXPECT_EQ(info.name(), "child.example");
  child->Kill();
  grpc::ClientContext ctx2;
  // Bounds the call to the dead child, so the test ends even if the channel keeps trying to
  // reconnect.
  ctx2.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  EXPECT_FALSE(stub->GetPluginInfo(&ctx2, {}, &info).ok());
}

}  // namespace
}  // namespace corvane::sampledriver
