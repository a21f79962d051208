/*
 * Checks the in-memory cluster by calling it directly and comparing its answers, error codes and
 * request record. The first test follows a single object through creation, patching and failing
 * calls on one thread. The second takes a version from a paged list, watches from it while another
 * thread makes changes, then compacts the history so that the same version is refused.
 */
#include "tests/fakes/fake_cluster_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace corvane::fakes {
namespace {

// The context of requests that nothing here cancels.
const base::Context kBackground = base::Context::Background();

using kube::kPersistentVolumeClaims;
using kube::kPersistentVolumes;
using nlohmann::json;

TEST(FakeClusterClientTest, CreatePatchGetAndFailures) {
  FakeClusterClient fake;
  std::string out;
  ASSERT_FALSE(fake.Create(kBackground, kPersistentVolumes, "",
                           R"({"metadata":{"name":"pv-1","annotations":{"a":"1","b":"2"}}})",
                           &out));
  EXPECT_EQ(
      fake.Create(kBackground, kPersistentVolumes, "", R"({"metadata":{"name":"pv-1"}})", &out)
          .code(),
      409);

  // Null removes b, the unmentioned a stays and c is added. The refused create took no version, so
  // the version is 2 after creation and 3 after this patch.
  ASSERT_FALSE(fake.Patch(kBackground, kPersistentVolumes, "", "pv-1", kube::kStrategicMergePatch,
                          R"({"metadata":{"annotations":{"b":null,"c":"3"}}})", &out));
  json pv = json::parse(out);
  EXPECT_EQ(pv["metadata"]["annotations"], json::parse(R"({"a":"1","c":"3"})"));
  EXPECT_EQ(pv["metadata"]["resourceVersion"], fake.CurrentResourceVersion());
  EXPECT_EQ(json::parse(fake.Object(kPersistentVolumes, "", "pv-1")), pv);

  EXPECT_EQ(fake.Get(kBackground, kPersistentVolumes, "", "pv-2", &out).code(), 404);
  EXPECT_EQ(fake.Patch(kBackground, kPersistentVolumes, "", "pv-1", "application/json-patch+json",
                       "[]", &out)
                .code(),
            415);
  // Queued once by the default count, so the first get fails and the second reaches the stored
  // object.
  fake.FailNext("get", base::Error::Coded(base::kHttpDomain, 500, "boom", "InternalError"));
  EXPECT_EQ(fake.Get(kBackground, kPersistentVolumes, "", "pv-1", &out).code(), 500);
  EXPECT_FALSE(fake.Get(kBackground, kPersistentVolumes, "", "pv-1", &out));

  auto requests = fake.Requests();
  // Failed calls count too: two creates, two patches and three gets. Object and
  // CurrentResourceVersion leave no record.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[2].verb, "patch");
  EXPECT_EQ(requests[2].patchType, kube::kStrategicMergePatch);
  EXPECT_EQ(requests[2].body, R"({"metadata":{"annotations":{"b":null,"c":"3"}}})");
}

TEST(FakeClusterClientTest, ListPagesAndWatchesFromAVersion) {
  FakeClusterClient fake;
  for (const char* n : {"a", "b", "c"})
    fake.Upsert(kPersistentVolumeClaims,
                std::string(R"({"metadata":{"name":")") + n + R"(","namespace":"ns"}})");
  // The fourth change brings the version from 1 to 5; its namespace keeps it out of the pages
  // below.
  fake.Upsert(kPersistentVolumeClaims, R"({"metadata":{"name":"x","namespace":"other"}})");
  std::string out;
  ASSERT_FALSE(fake.List(kBackground, kPersistentVolumeClaims, "ns", {.limit = 2}, &out));
  json page = json::parse(out);
  EXPECT_EQ(page["items"].size(), 2u);
  std::string rv = page["metadata"]["resourceVersion"];
  ASSERT_FALSE(fake.List(kBackground, kPersistentVolumeClaims, "ns",
                         {.limit = 2, .continueToken = page["metadata"]["continue"]}, &out));
  page = json::parse(out);
  EXPECT_EQ(page["items"].size(), 1u);
  EXPECT_FALSE(page["metadata"].contains("continue"));

  std::vector<std::string> seen;
  // May run before or after the watch opens: history past `rv` is replayed, so both orders give
  // the same events.
  std::thread changer([&] {
    fake.Upsert(kPersistentVolumeClaims,
                R"({"metadata":{"name":"a","namespace":"ns","labels":{"l":"1"}}})");
    fake.Upsert(kPersistentVolumeClaims, R"({"metadata":{"name":"y","namespace":"other"}})");
    fake.Delete(kPersistentVolumeClaims, "ns", "b");
  });
  base::Error err =
      fake.Watch(kPersistentVolumeClaims, "ns", {.resourceVersion = rv},
                 base::Context::Background(), [&](const kube::WatchEvent& ev) {
                   seen.push_back(ev.type + " " +
                                  json::parse(ev.object)["metadata"]["name"].get<std::string>());
                   // Ends the watch, which blocks this thread, at the second event. The change to
                   // y would take the place of b if the namespace filter let it through.
                   return seen.size() < 2;
                 });
  changer.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{"MODIFIED a", "DELETED b"}));

  fake.Compact();
  // The handler never stops the watch; the call returns because version 5 is below the compacted
  // version 8.
  err = fake.Watch(kPersistentVolumeClaims, "ns", {.resourceVersion = rv},
                   base::Context::Background(), [](const kube::WatchEvent&) { return true; });
  EXPECT_EQ(err.code(), 410);
}

}  // namespace
}  // namespace corvane::fakes
