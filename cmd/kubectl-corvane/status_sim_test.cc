// `kubectl corvane status` as an operator runs it: the real kubectl finds the
// plugin on the PATH and runs it against the API server simulator, which
// holds claims in each state with the events corvane records on them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "cmd/kubectl-corvane/claim_status.h"
#include "deploy/test_support.h"
#include "pkg/base/rfc3339.h"
#include "pkg/util/keys.h"
#include "tests/fakes/objects.h"
#include "tests/fakes/scoped_env.h"
#include "tools/apiserver-sim/sim_process.h"

namespace corvane::status {
namespace {

namespace fs = std::filesystem;
using deploy::CommandResult;
using deploy::RunCommand;
using nlohmann::json;
using ::testing::HasSubstr;

// Both the annotated objects and the expected DRIVER column use this name, so fixture and checks
// cannot drift apart.
constexpr char kDriver[] = "disk.csi.example";
// One annotation key with two meanings: on a PVC it holds the requested value, on a PV the value
// already applied.
constexpr char kIops[] = "disk.csi.example/iops";
constexpr char kRefusedMessage[] =
    "Refusing to modify pv-refused (via annotation) because PVC refused has a VAC associated";
// The text has single blanks only, so ParseTable keeps it in one cell.
constexpr char kFailedMessage[] =
    "rpc error: code = InvalidArgument desc = iops 99999 is above the volume's limit of 64000";

// A table as kubectl prints it: rows of columns keyed by the header.
std::vector<std::map<std::string, std::string>> ParseTable(const std::string& text) {
  // Three blanks are the least that separates two columns. A header such as "LAST EVENT" or a
  // message with single blanks therefore stays whole.
  static const std::regex kGap(" {3,}");
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Index -1 yields the text between the matches, which here means the cells: "NAME   STATE"
    // becomes "NAME" and "STATE".
    lines.emplace_back(std::sregex_token_iterator(line.begin(), line.end(), kGap, -1),
                       std::sregex_token_iterator());
  }
  std::vector<std::map<std::string, std::string>> rows;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::map<std::string, std::string> row;
    // A line may have fewer cells than the header, as when a claim without an event ends in an
    // empty MESSAGE. The missing cells become "", so that at() finds every header in every row.
    for (size_t j = 0; j < lines[0].size(); ++j)
      row[lines[0][j]] = j < lines[i].size() ? lines[i][j] : "";
    rows.push_back(row);
  }
  return rows;
}

class StatusSimTest : public ::testing::Test {
 protected:
  // Builds the same cluster for each test: five claims with a request, in two namespaces, and one
  // without. A skip or a failed assertion here keeps the test body from running.
  void SetUp() override {
    if (!deploy::HaveProgram("kubectl")) GTEST_SKIP() << "kubectl is not on the PATH";
    ASSERT_FALSE(sim::SimProcess::Start(&sim_));
    // kubectl runs the plugin it finds on the PATH as kubectl-corvane; the
    // plugin is built beside this test.
    const fs::path plugin = fs::read_symlink("/proc/self/exe").parent_path() / "kubectl-corvane";
    ASSERT_TRUE(fs::exists(plugin)) << plugin;
    // The link gives kubectl a directory that holds nothing but the plugin, under the name kubectl
    // derives from the subcommand "corvane".
    fs::create_symlink(plugin, fs::path(bin_.path()) / "kubectl-corvane");
    // The test's directory comes first, so this build is found before any installed plugin. The
    // old PATH stays behind it because kubectl itself is looked up there.
    path_ = std::make_unique<fakes::ScopedEnv>("PATH", bin_.path() + ":" + std::getenv("PATH"));
    kubeconfig_ = std::make_unique<fakes::ScopedEnv>("KUBECONFIG", sim_->kubeconfig_path());

    // Ages of ten minutes and more are written in whole minutes, so that
    // they do not change while a test runs.
    const auto now = std::chrono::system_clock::now();
    using std::chrono::minutes;
    // Requested and applied values agree. The two events are a minute apart, so the tests can tell
    // whether the later one is shown.
    Claim("apps", "applied", "4000", "4000");
    Event("applied", "VolumeModificationStarted",
          "External modifier is modifying volume pv-applied", now - minutes(31));
    Event("applied", "VolumeModificationSuccessful",
          "External modifier has successfully modified volume pv-applied", now - minutes(30));
    Claim("apps", "pending", "5000", "4000");
    // The only claim with a VolumeAttributesClass. Its state is expected to be RefusedByVAC rather
    // than Pending, although 5000 was asked for and nothing applied.
    Claim("apps", "refused", "5000", "", "gold");
    Event("refused", "VolumeModificationFailed", kRefusedMessage, now - minutes(20));
    Claim("apps", "failed", "99999", "3000");
    Event("failed", "VolumeModificationStarted", "External modifier is modifying volume pv-failed",
          now - minutes(16));
    Event("failed", "VolumeModificationFailed", kFailedMessage, now - minutes(15));
    // Carries no request, so no listing may show it.
    Claim("apps", "plain", "", "");
    // The only claim outside "apps". It shows that -A crosses namespaces and that "-n shop"
    // narrows the list to one row.
    Claim("shop", "cache", "200", "");
  }

  // A bound claim and its PV; an empty `requested` puts no request on it.
  void Claim(const std::string& ns, const std::string& name, const std::string& requested,
             const std::string& applied, const std::string& vac = "") {
    json pv = fakes::PvJson("pv-" + name, kDriver, "vol-" + name, json::object(), ns + "/" + name);
    if (!applied.empty()) pv["metadata"]["annotations"][kIops] = applied;
    json pvc = fakes::PvcJson(ns, name, "pv-" + name);
    if (!requested.empty()) pvc["metadata"]["annotations"][kIops] = requested;
    if (!vac.empty()) pvc["spec"]["volumeAttributesClassName"] = vac;
    ASSERT_FALSE(sim_->Create("/api/v1/persistentvolumes", pv));
    ASSERT_FALSE(sim_->Create("/api/v1/namespaces/" + ns + "/persistentvolumeclaims", pvc));
  }

  // An event as corvane records it on a claim of "apps".
  void Event(const std::string& claim, const std::string& reason, const std::string& message,
             std::chrono::system_clock::time_point at) {
    // The uid is read back from the stored claim so that the event refers to that very object.
    // Claim must therefore have run for this name before Event.
    json uid = Get("/api/v1/namespaces/apps/persistentvolumeclaims/" + claim)["metadata"]["uid"];
    // The running number keeps event names unique within the namespace: SetUp creates applied.1,
    // applied.2, refused.3, failed.4 and failed.5.
    json ev = {
        {"apiVersion", "v1"},
        {"kind", "Event"},
        {"metadata", {{"name", claim + "." + std::to_string(++events_)}, {"namespace", "apps"}}},
        {"involvedObject",
         {{"kind", "PersistentVolumeClaim"},
          {"namespace", "apps"},
          {"name", claim},
          {"uid", uid},
          {"apiVersion", "v1"}}},
        {"reason", reason},
        {"message", message},
        {"type", reason == "VolumeModificationFailed" ? "Warning" : "Normal"},
        {"source", {{"component", std::string("corvane-") + kDriver}}},
        {"firstTimestamp", base::FormatRfc3339(at)},
        {"lastTimestamp", base::FormatRfc3339(at)},
        {"count", 1}};
    ASSERT_FALSE(sim_->Create("/api/v1/namespaces/apps/events", ev));
  }

  json Get(const std::string& path) const { return sim_->Request("GET", path).Json(); }

  // Puts the fixed words in front, so {"status", "-A"} runs as `kubectl corvane status -A`. Tests
  // pass only what follows the plugin's name.
  CommandResult Kubectl(std::vector<std::string> args) {
    args.insert(args.begin(), {"kubectl", "corvane"});
    return RunCommand(args);
  }

  // Members are destroyed in reverse order, so both environment overrides go before the directory
  // and the simulator they point to.
  std::unique_ptr<sim::SimProcess> sim_;
  deploy::TempDir bin_;
  std::unique_ptr<fakes::ScopedEnv> path_, kubeconfig_;
  int events_ = 0;
};

TEST_F(StatusSimTest, AllNamespacesShowEachStateWithItsEvent) {
  CommandResult res = Kubectl({"status", "-A"});
  ASSERT_EQ(res.status, 0) << res.errors;
  auto rows = ParseTable(res.output);
  std::map<std::string, std::map<std::string, std::string>> byName;
  // at() throws when the NAMESPACE column is absent, so this also checks that -A adds it.
  for (const auto& r : rows) byName[util::JoinKey(r.at("NAMESPACE"), r.at("NAME"))] = r;
  ASSERT_EQ(byName.size(), 5u) << res.output;  // "plain" carries no request
  EXPECT_EQ(byName.count("apps/plain"), 0u);

  // "apps/failed" stays Pending although its last event is a failure: 3000 is applied, 99999 is
  // wanted, and only the event columns tell of the error.
  struct {
    const char* claim;
    const char* state;
    const char* requested;
    const char* applied;
    const char* event;
    const char* message;
  } want[] = {
      {"apps/applied", "Applied", "iops=4000", "iops=4000", "VolumeModificationSuccessful",
       "External modifier has successfully modified volume pv-applied"},
      {"apps/pending", "Pending", "iops=5000", "iops=4000", "<none>", ""},
      {"apps/refused", "RefusedByVAC", "iops=5000", "<none>", "VolumeModificationFailed",
       kRefusedMessage},
      {"apps/failed", "Pending", "iops=99999", "iops=3000", "VolumeModificationFailed",
       kFailedMessage},
      {"shop/cache", "Pending", "iops=200", "<none>", "<none>", ""},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.claim);
    const auto& row = byName[w.claim];
    EXPECT_EQ(row.at("STATE"), w.state);
    EXPECT_EQ(row.at("REQUESTED"), w.requested);
    EXPECT_EQ(row.at("APPLIED"), w.applied);
    EXPECT_EQ(row.at("LAST EVENT"), w.event);
    EXPECT_EQ(row.at("MESSAGE"), w.message);
  }
  // SetUp dated the newest events 30 and 15 minutes back. An age of 31m or 16m would mean that the
  // earlier "Started" event was picked.
  EXPECT_EQ(byName["apps/applied"].at("AGE"), "30m");
  EXPECT_EQ(byName["apps/failed"].at("AGE"), "15m");

  // The same content as JSON.
  res = Kubectl({"status", "-A", "-o", "json"});
  ASSERT_EQ(res.status, 0) << res.errors;
  // With exceptions off, bad JSON gives a discarded value, and the assertion below can print the
  // raw output.
  json doc = json::parse(res.output, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << res.output;
  ASSERT_EQ(doc["items"].size(), 5u);
  for (const auto& item : doc["items"]) {
    const std::string key =
        util::JoinKey(item["namespace"].get<std::string>(), item["name"].get<std::string>());
    SCOPED_TRACE(key);
    // Both forms hold five claims, and at() throws for a key the table lacks, so the JSON cannot
    // name a claim the table does not show.
    const auto& row = byName.at(key);
    EXPECT_EQ(item["state"], row.at("STATE"));
    EXPECT_EQ(item["driver"], kDriver);
    // The JSON holds the bare value, such as "4000", while the table's cell reads "iops=4000". The
    // prefix is added before comparing.
    EXPECT_EQ("iops=" + item["attributes"][0]["requested"].get<std::string>(), row.at("REQUESTED"));
    if (item["lastEvent"].is_null()) {
      EXPECT_EQ(row.at("LAST EVENT"), "<none>");
    } else {
      EXPECT_EQ(item["lastEvent"]["reason"], row.at("LAST EVENT"));
      EXPECT_EQ(item["lastEvent"]["message"], row.at("MESSAGE"));
    }
  }
}

TEST_F(StatusSimTest, ReadsOnlyWithOnePagedListOfEachKind) {
  // SetUp's own creates and reads went to the same simulator and would otherwise be counted below.
  ASSERT_FALSE(sim_->ClearRequests());
  CommandResult whole = Kubectl({"status", "-A", "-o", "json"});
  ASSERT_EQ(whole.status, 0) << whole.errors;
  std::map<std::string, int> lists;
  for (const auto& r : sim_->Requests()) {
    EXPECT_EQ(r["method"], "GET") << r.dump();
    const std::string path = r["path"];
    // The last path segment names the resource: "/api/v1/persistentvolumes" counts as
    // "persistentvolumes", and namespaced paths would be counted the same way.
    lists[path.substr(path.rfind('/') + 1)]++;
  }
  // Comparing the whole map also rules out requests for other resources, and a second page would
  // raise a count to 2.
  EXPECT_EQ(lists, (std::map<std::string, int>{
                       {"persistentvolumeclaims", 1}, {"persistentvolumes", 1}, {"events", 1}}));

  // Small pages give the same answer.
  CommandResult paged = Kubectl({"status", "-A", "-o", "json", "--chunk-size=2"});
  ASSERT_EQ(paged.status, 0) << paged.errors;
  // (Ages may tick over between the two runs.)
  auto withoutAges = [](const std::string& out) {
    json items = json::parse(out)["items"];
    for (auto& item : items) {
      // Only "age" depends on when the command ran, so the event's time must still agree. A claim
      // without an event has null here, on which erase would throw.
      if (item["lastEvent"].is_object()) item["lastEvent"].erase("age");
    }
    return items;
  };
  EXPECT_EQ(withoutAges(paged.output), withoutAges(whole.output));
}

TEST_F(StatusSimTest, NamespaceAndClaimNarrowTheList) {
  // The simulator's kubeconfig context names the namespace "default".
  CommandResult res = Kubectl({"status"});
  // An empty result is no error: status 0, nothing on standard output, and the notice on standard
  // error, so that scripts reading the output see no stray text.
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.output, "");
  EXPECT_THAT(res.errors, HasSubstr("No modification requests found in default namespace."));

  res = Kubectl({"status", "-n", "shop"});
  ASSERT_EQ(res.status, 0) << res.errors;
  auto rows = ParseTable(res.output);
  ASSERT_EQ(rows.size(), 1u);
  // With a single namespace the column would repeat itself, so it is expected only with -A.
  EXPECT_EQ(rows[0].count("NAMESPACE"), 0u);
  EXPECT_EQ(rows[0].at("NAME"), "cache");

  res = Kubectl({"status", "failed", "-n", "apps", "-o", "wide"});
  ASSERT_EQ(res.status, 0) << res.errors;
  rows = ParseTable(res.output);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("VOLUME"), "pv-failed");
  EXPECT_EQ(rows[0].at("DRIVER"), kDriver);
  EXPECT_EQ(rows[0].at("MESSAGE"), kFailedMessage);

  // Naming a claim that does not exist is an error with status 1, unlike a namespace in which
  // nothing is found.
  res = Kubectl({"status", "missing", "-n", "apps"});
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.errors, HasSubstr("not found"));
}

TEST_F(StatusSimTest, UnreachableClusterIsAClearError) {
  // The simulator's kubeconfig, pointed at a port where nothing listens.
  std::ifstream in(sim_->kubeconfig_path());
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the server's port changes. The rest of the file stays valid, so the failure must come
  // from connecting and not from reading the configuration.
  config = std::regex_replace(config, std::regex("https://127\\.0\\.0\\.1:[0-9]+"),
                              "https://127.0.0.1:1");
  const std::string file = bin_.path() + "/unreachable";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // kubectl opens it.
  std::ofstream(file) << config;

  CommandResult res = Kubectl({"status", "-A", "--kubeconfig", file});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.output, "");
  EXPECT_THAT(res.errors, HasSubstr("error: cannot list persistentvolumeclaims"));
  EXPECT_THAT(res.errors, HasSubstr("https://127.0.0.1:1"));

  // A missing file must be reported as such, not as an unreachable server.
  res = Kubectl({"status", "--kubeconfig", bin_.path() + "/absent"});
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.errors, HasSubstr("cannot read kubeconfig"));
}

}  // namespace
}  // namespace corvane::status
