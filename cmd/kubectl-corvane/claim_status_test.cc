/*
 * Exercises the status code on hand-built JSON, without a cluster. Pv, Pvc and Event make objects
 * whose names, namespace and uids fit together by default, so a test spells out just what it
 * varies. The BuildStatus tests cover key matching, the state decision, the choice of driver,
 * trimmed input and event selection; the remaining ones check time handling and the two renderers.
 * Times are fixed strings or offsets from a fixed `now`, so results do not depend on the clock.
 */
#include "cmd/kubectl-corvane/claim_status.h"

#include <gtest/gtest.h>

#include "cmd/kubectl-corvane/cluster_view.h"
#include "cmd/kubectl-corvane/render.h"
#include "tests/fakes/objects.h"

namespace corvane::status {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The default driver of Pv; the request keys in the tests repeat this name as their prefix.
constexpr char kDriver[] = "disk.csi.example";

// An empty `vac` leaves the class field out altogether instead of writing "".
json Pv(const std::string& name, json annotations = json::object(), const std::string& vac = "",
        const std::string& driver = kDriver) {
  json pv = fakes::PvJson(name, driver, "vol-" + name, annotations);
  if (!vac.empty()) pv["spec"]["volumeAttributesClassName"] = vac;
  return pv;
}

// The uid follows from the name, and Event uses the same rule by default, so a claim and its
// events match unless a test passes another uid.
json Pvc(const std::string& name, json annotations, const std::string& volume = "",
         const std::string& phase = "Bound", const std::string& vac = "") {
  json pvc = fakes::PvcJson("apps", name, volume, annotations, phase);
  pvc["metadata"]["uid"] = "uid-" + name;
  if (!vac.empty()) pvc["spec"]["volumeAttributesClassName"] = vac;
  return pvc;
}

// Within this unnamed namespace the name means this function and hides the struct status::Event.
// The time is part of the object's name, so events of one claim at different times get different
// names.
json Event(const std::string& claim, const std::string& reason, const std::string& message,
           const std::string& time, const std::string& uid = "") {
  return {{"metadata", {{"name", claim + "." + time}, {"namespace", "apps"}}},
          {"involvedObject",
           {{"kind", "PersistentVolumeClaim"},
            {"namespace", "apps"},
            {"name", claim},
            {"uid", uid.empty() ? "uid-" + claim : uid}}},
          {"type", reason == "VolumeModificationFailed" ? "Warning" : "Normal"},
          {"reason", reason},
          {"message", message},
          {"lastTimestamp", time}};
}

// The pointer refers into `all` and is good only as long as that vector; tests assert that it is
// not null before reading through it.
const ClaimStatus* Find(const std::vector<ClaimStatus>& all, const std::string& name) {
  for (const auto& c : all) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The same keys count as requests as in corvane's controller.
TEST(BuildStatusTest, RequestKeys) {
  // The near misses probe each condition: "disk-driver2/iops" has '2' where the slash must be,
  // "Disk-Driver/iops" differs in case, and "disk-driver/status" is a request because its last
  // seven characters are "/status", not "-status".
  struct {
    const char* key;
    bool request;
  } cases[] = {
      {"disk-driver/iops", true},     {"disk-driver/status", true},
      {"disk-driver/", true},         {"disk-driver/iops-status", false},
      {"disk-driver/-status", false}, {"other-driver/iops", false},
      {"disk-driver2/iops", false},   {"Disk-Driver/iops", false},
      {"disk-driveriops", false},     {"disk-driver", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IsRequestKey(c.key, "disk-driver"), c.request);
  }
}

// Each row holds one claim with a single request and at most one PV of its own. The rows also fix
// the precedence of the states: a Lost claim is NotBound although its PV exists, and a class turns
// a request into RefusedByVAC only while the values differ.
TEST(BuildStatusTest, StateOfEachClaim) {
  const std::string iops = std::string(kDriver) + "/iops";
  struct {
    const char* what;
    json pvc;
    json pv;  // null: none
    State state;
    const char* applied;  // nullptr: the PV lacks the value
  } cases[] = {
      {"applied", Pvc("c", {{iops, "4000"}}, "pv"), Pv("pv", {{iops, "4000"}}), State::kApplied,
       "4000"},
      {"pending", Pvc("c", {{iops, "5000"}}, "pv"), Pv("pv", {{iops, "4000"}}), State::kPending,
       "4000"},
      {"never applied", Pvc("c", {{iops, "5000"}}, "pv"), Pv("pv"), State::kPending, nullptr},
      // An empty request against a PV without the value is not pending.
      {"empty request", Pvc("c", {{iops, ""}}, "pv"), Pv("pv"), State::kApplied, nullptr},
      {"values compare exactly", Pvc("c", {{iops, "0100"}}, "pv"), Pv("pv", {{iops, "100"}}),
       State::kPending, "100"},
      {"claim names a class", Pvc("c", {{iops, "5000"}}, "pv", "Bound", "gold"), Pv("pv"),
       State::kRefusedByVAC, nullptr},
      {"PV names a class", Pvc("c", {{iops, "5000"}}, "pv"), Pv("pv", json::object(), "gold"),
       State::kRefusedByVAC, nullptr},
      {"class but nothing pending", Pvc("c", {{iops, "4000"}}, "pv", "Bound", "gold"),
       Pv("pv", {{iops, "4000"}}), State::kApplied, "4000"},
      {"no volume yet", Pvc("c", {{iops, "5000"}}, "", "Pending"), nullptr, State::kNotBound,
       nullptr},
      {"phase Lost", Pvc("c", {{iops, "5000"}}, "pv", "Lost"), Pv("pv"), State::kNotBound, nullptr},
      {"PV gone", Pvc("c", {{iops, "5000"}}, "pv"), nullptr, State::kPVMissing, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterView view;
    view.claims.push_back(c.pvc);
    // The PV gone: another PV names the driver, so the claim's requests
    // are still recognised.
    view.volumes.push_back(c.pv.is_null() ? Pv("other") : c.pv);
    auto got = BuildStatus(view);
    // Must be an ASSERT, since the lines below index the first element.
    ASSERT_EQ(got.size(), 1u);
    // Compares names rather than enumerators, so a failure prints a readable state.
    EXPECT_EQ(StateName(got[0].state), std::string(StateName(c.state)));
    EXPECT_EQ(got[0].driver, kDriver);
    ASSERT_EQ(got[0].attributes.size(), 1u);
    EXPECT_EQ(got[0].attributes[0].name, "iops");
    // Tells a value the PV lacks from an empty one, which the state alone cannot show: the "empty
    // request" row is Applied with no applied value.
    EXPECT_EQ(got[0].attributes[0].applied.has_value(), c.applied != nullptr);
    if (c.applied) {
      EXPECT_EQ(*got[0].attributes[0].applied, c.applied);
    }
  }
}

// Mixes volumes of three drivers, one of them in-tree, with claims that also carry annotations of
// foreign drivers, so each claim has to be matched through its own PV or provisioner annotation.
TEST(BuildStatusTest, RequestsAreThoseOfTheClaimsDriver) {
  ClusterView view;
  view.volumes = {
      Pv("pv-a", {{"disk.csi.example/iops", "3000"}}),
      Pv("pv-other", json::object(), "", "other.csi.example"),
      // An in-tree EBS volume belongs to the driver that replaced the plugin.
      {{"metadata", {{"name", "pv-ebs"}}},
       {"spec", {{"awsElasticBlockStore", {{"volumeID", "aws://us-east-1a/vol-123"}}}}}},
  };
  view.claims = {
      Pvc("a",
          {{"disk.csi.example/iops", "4000"},
           {"disk.csi.example/throughput", "250"},
           {"disk.csi.example/iops-status", "ok"},
           {"disk.csi.example2/iops", "1"},
           {"other.csi.example/iops", "9"}},
          "pv-a"),
      // Requests of another driver than the PV's are not requests here.
      Pvc("b", {{"disk.csi.example/iops", "4000"}}, "pv-other"),
      Pvc("ebs", {{"ebs.csi.aws.com/iops", "6000"}}, "pv-ebs"),
      Pvc("none", {{"disk.csi.example/iops-status", "x"}, {"app", "db"}}, "pv-a"),
      // Without a PV: the provisioner annotation names the driver.
      Pvc("unbound",
          {{"volume.kubernetes.io/storage-provisioner", "new.csi.example"},
           {"new.csi.example/tier", "fast"}},
          "", "Pending"),
  };
  auto got = BuildStatus(view);
  // Left are "a", "ebs" and "unbound". "b" drops out because its PV belongs to other.csi.example,
  // and "none" because its one key with the driver's prefix ends in "-status".
  ASSERT_EQ(got.size(), 3u);
  const ClaimStatus* a = Find(got, "a");
  ASSERT_NE(a, nullptr);
  // Two of five annotations count: the status key, the longer driver name disk.csi.example2 and
  // the other driver's key are passed over.
  ASSERT_EQ(a->attributes.size(), 2u);
  EXPECT_EQ(a->attributes[0].name, "iops");
  EXPECT_EQ(a->attributes[0].key, "disk.csi.example/iops");
  EXPECT_EQ(a->attributes[1].name, "throughput");
  EXPECT_FALSE(a->attributes[1].applied);
  const ClaimStatus* ebs = Find(got, "ebs");
  ASSERT_NE(ebs, nullptr);
  EXPECT_EQ(ebs->driver, "ebs.csi.aws.com");
  // The PV records no iops, so "6000" is compared with "" and is pending.
  EXPECT_EQ(ebs->state, State::kPending);
  const ClaimStatus* unbound = Find(got, "unbound");
  ASSERT_NE(unbound, nullptr);
  EXPECT_EQ(unbound->driver, "new.csi.example");

  // --driver narrows the drivers of claims without a PV.
  view.claims = {Pvc("u", {{"disk.csi.example/iops", "1"}}, "", "Pending")};
  // Without the option the driver is learned from pv-a, though the claim names no volume. With the
  // option, listed PVs add nothing, so the claim's key matches no candidate.
  EXPECT_EQ(BuildStatus(view).size(), 1u);
  EXPECT_TRUE(BuildStatus(view, {"other.csi.example"}).empty());
}

// The lists keep only some fields of each object; what BuildStatus decides
// must not change for it.
TEST(BuildStatusTest, TrimmedObjectsGiveTheSameStatus) {
  ClusterView view;
  view.volumes = {
      Pv("pv-a", {{"disk.csi.example/iops", "3000"}}),
      Pv("pv-vac", json::object(), "gold"),
      {{"metadata",
        {{"name", "pv-gce"},
         {"labels", {{"topology.kubernetes.io/zone", "europe-west1-b"}}},
         {"managedFields", json::array({{{"manager", "kube-controller-manager"}}})}}},
       {"spec", {{"gcePersistentDisk", {{"pdName", "disk-1"}}}}}},
  };
  view.claims = {
      Pvc("a", {{"disk.csi.example/iops", "4000"}}, "pv-a"),
      Pvc("vac", {{"disk.csi.example/iops", "4000"}}, "pv-vac"),
      Pvc("claim-vac", {{"disk.csi.example/iops", "4000"}}, "pv-a", "Bound", "silver"),
      Pvc("gce", {{"pd.csi.storage.gke.io/iops", "6000"}}, "pv-gce"),
      Pvc("unbound", {{"disk.csi.example/iops", "1"}}, "", "Pending"),
  };
  // Carries a count above the default of 1, so losing that field in trimming would change the
  // rendered result.
  json failed = Event("a", "VolumeModificationFailed", "boom", "2026-12-16T08:00:00Z");
  failed["count"] = 4;
  failed["source"] = {{"component", "corvane-disk.csi.example"}};
  // The newer event stands first, so taking the last in the list instead of comparing times would
  // pick the wrong one.
  view.events = {failed, Event("a", "VolumeModificationStarted", "x", "2026-12-16T07:59:59.5Z")};

  ClusterView trimmed;
  for (const auto& pv : view.volumes) {
    // Trim is given a copy, so `view` keeps the full objects for the comparison.
    trimmed.volumes.push_back(Trim(kube::kPersistentVolumes, json(pv)));
  }
  for (const auto& pvc : view.claims) {
    trimmed.claims.push_back(Trim(kube::kPersistentVolumeClaims, json(pvc)));
  }
  for (const auto& e : view.events) trimmed.events.push_back(Trim(kube::kEvents, json(e)));

  // Both renderings use the same `now`; otherwise the event ages could differ for reasons
  // unrelated to trimming.
  std::chrono::system_clock::time_point now;
  ASSERT_TRUE(ParseTimestamp("2026-12-16T09:00:00Z", &now));
  const std::string want = RenderJson(BuildStatus(view), now);
  EXPECT_EQ(RenderJson(BuildStatus(trimmed), now), want);
  // Makes sure the equality above did not hold between two empty or shortened lists: all five
  // claims must be reported.
  EXPECT_EQ(json::parse(want)["items"].size(), 5u);
  // The in-tree disk must still be translated to its CSI driver; without a driver its claim would
  // be left out.
  EXPECT_NE(want.find("pd.csi.storage.gke.io"), std::string::npos);
  // Shows that trimming removed something, so the test does not compare two identical views.
  EXPECT_EQ(trimmed.volumes[2]["metadata"].count("managedFields"), 0u);
}

// Three events are later than the expected one, and each is excluded by a different rule: the
// 09:00 one by its reason, the 08:30 one by its uid and the 08:40 one by its claim name. Of the
// two left, the failure is newer by 1.5 seconds.
TEST(BuildStatusTest, LatestModificationEventOfTheSameClaim) {
  ClusterView view;
  view.volumes = {Pv("pv")};
  view.claims = {Pvc("c", {{"disk.csi.example/iops", "5000"}}, "pv")};
  view.events = {
      Event("c", "VolumeModificationStarted", "External modifier is modifying volume pv",
            "2026-12-16T08:00:00Z"),
      Event("c", "VolumeModificationFailed", "rpc error: code = InvalidArgument desc = too high",
            "2026-12-16T08:00:01.5Z"),
      // Not a modification event, though later.
      Event("c", "ExternalExpanding", "waiting for an external controller", "2026-12-16T09:00:00Z"),
      // A claim of the same name deleted before this one was made.
      Event("c", "VolumeModificationSuccessful", "old", "2026-12-16T08:30:00Z", "uid-old"),
      // Another claim.
      Event("d", "VolumeModificationSuccessful", "other claim", "2026-12-16T08:40:00Z"),
  };
  auto got = BuildStatus(view);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].lastEvent);
  EXPECT_EQ(got[0].lastEvent->reason, "VolumeModificationFailed");
  EXPECT_EQ(got[0].lastEvent->type, "Warning");
  EXPECT_EQ(got[0].lastEvent->message, "rpc error: code = InvalidArgument desc = too high");

  std::chrono::system_clock::time_point t;
  ASSERT_TRUE(ParseTimestamp("2026-12-16T08:00:01Z", &t));
  // The fraction must survive parsing: 08:00:01.5 less 08:00:01 is 500ms.
  EXPECT_EQ(got[0].lastEvent->time - t, 500ms);
}

TEST(EventTimeTest, TimestampsAndAges) {
  std::chrono::system_clock::time_point utc, offset;
  ASSERT_TRUE(ParseTimestamp("2026-12-16T08:00:00Z", &utc));
  // 09:30 at an offset of +01:30 is 08:00 in UTC, the same instant as above.
  ASSERT_TRUE(ParseTimestamp("2026-12-16T09:30:00+01:30", &offset));
  EXPECT_EQ(utc, offset);
  // Pins the absolute value too, since an error common to both parses would pass the equality
  // check.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(utc), 1797408000);
  EXPECT_FALSE(ParseTimestamp("yesterday", &utc));
  // A timestamp without a zone is refused rather than taken as UTC or local time.
  EXPECT_FALSE(ParseTimestamp("2026-12-16T08:00:00", &utc));

  // Several ages sit at the edge of a format: 119s is the last whole second shown in seconds
  // alone, 600s the first without a seconds part and 8h the first without minutes. 49h gives two
  // days and 49 % 24 = 1 hour.
  struct {
    std::chrono::seconds age;
    const char* text;
  } cases[] = {
      {0s, "0s"},
      {119s, "119s"},
      {150s, "2m30s"},
      {600s, "10m"},
      {3h + 5min, "3h5m"},
      {8h, "8h"},
      {49h, "2d1h"},
      {24h * 30, "30d"},
      {24h * 365 * 3, "3y"},
      {24h * 365 * 9, "9y"},
      {-30s, "<invalid>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HumanAge(c.age), c.text);
  }
}

TEST(StatusRenderTest, TableAndJsonCarryTheSameClaims) {
  std::chrono::system_clock::time_point now;
  ASSERT_TRUE(ParseTimestamp("2026-12-16T08:05:00Z", &now));
  // Filled by hand, so the renderers are checked independently of BuildStatus. It has one
  // attribute with an applied value and one without, no class, and a message with a line break.
  ClaimStatus c;
  c.namespace_ = "apps";
  c.name = "data";
  c.volume = "pv-data";
  c.driver = kDriver;
  c.state = State::kPending;
  c.attributes = {{"iops", "disk.csi.example/iops", "5000", "4000"},
                  {"tier", "disk.csi.example/tier", "fast", std::nullopt}};
  c.lastEvent = {"Warning", "VolumeModificationFailed", "rpc error:\ncode = Internal", now - 150s,
                 3};

  // Each column is as wide as its longest cell plus three spaces. The line break in the message
  // becomes a space, which keeps a claim on one row, and "tier" is missing under APPLIED because
  // the PV has no value for it.
  const std::string table = RenderTable({c}, /*wide=*/true, /*allNamespaces=*/true, now);
  EXPECT_EQ(
      table,
      "NAMESPACE   NAME   STATE     REQUESTED             APPLIED     VOLUME    DRIVER             "
      "VAC      LAST EVENT                 AGE     MESSAGE\n"
      "apps        data   Pending   iops=5000,tier=fast   iops=4000   pv-data   disk.csi.example   "
      "<none>   VolumeModificationFailed   2m30s   rpc error: code = Internal\n");
  // With both flags off, the namespace, volume, driver and class columns go; only the header line
  // is compared.
  const std::string narrow = RenderTable({c}, false, false, now);
  EXPECT_EQ(narrow.substr(0, narrow.find('\n')),
            "NAME   STATE     REQUESTED             APPLIED     LAST EVENT                 AGE     "
            "MESSAGE");

  json doc = json::parse(RenderJson({c}, now));
  ASSERT_EQ(doc["items"].size(), 1u);
  const json& item = doc["items"][0];
  EXPECT_EQ(item["state"], "Pending");
  EXPECT_EQ(item["attributes"][0], json({{"name", "iops"},
                                         {"annotation", "disk.csi.example/iops"},
                                         {"requested", "5000"},
                                         {"applied", "4000"}}));
  // The key has to be present with null, not left out: `item` is const, and operator[] on a const
  // json object requires an existing key.
  EXPECT_TRUE(item["attributes"][1]["applied"].is_null());
  // Unlike the table, the JSON keeps the message's line break.
  EXPECT_EQ(item["lastEvent"]["message"], "rpc error:\ncode = Internal");
  // 08:05:00 less 150 seconds; the age beside it is the same span as text.
  EXPECT_EQ(item["lastEvent"]["time"], "2026-12-16T08:02:30Z");
  EXPECT_EQ(item["lastEvent"]["age"], "2m30s");
  EXPECT_EQ(item["lastEvent"]["count"], 3);
}

}  // namespace
}  // namespace corvane::status
