/*
 * Checks that an ObjectSet tells objects apart by their whole key, name alone or namespace/name,
 * and that Upsert keeps one object per key. The helpers decode minimal JSON into real objects,
 * which the tests insert and then look up by string key without building a probe object.
 */
#include "pkg/kubecache/object_set.h"

#include <gtest/gtest.h>

#include "pkg/util/keys.h"

namespace corvane::kube {
namespace {

ObjectPtr Pv(const std::string& name, const std::string& rv = "1") {
  std::shared_ptr<PersistentVolume> pv;
  // An error converts to true, so false means parsed. ASSERT_* cannot stand here, as it returns
  // void from a function that returns a value.
  EXPECT_FALSE(PersistentVolume::FromJson(
      R"({"metadata":{"name":")" + name + R"(","resourceVersion":")" + rv + R"("}})", &pv));
  return pv;
}

ObjectPtr Pvc(const std::string& ns, const std::string& name, const std::string& rv = "1") {
  std::shared_ptr<PersistentVolumeClaim> pvc;
  EXPECT_FALSE(PersistentVolumeClaim::FromJson(R"({"metadata":{"namespace":")" + ns +
                                                   R"(","name":")" + name +
                                                   R"(","resourceVersion":")" + rv + R"("}})",
                                               &pvc));
  return pvc;
}

// Keys that are not those of a stored object, yet share its parts.
TEST(ObjectSetTest, FindsEachObjectByItsKeyAndNothingElse) {
  ObjectSet set;
  // A name with a "/" (no server sends one) is found by its whole key too.
  for (const ObjectPtr& o :
       {Pv("data"), Pv("/v-1"), Pvc("prod", "data"), Pvc("dev", "data"), Pvc("prod", "d")})
    set.insert(o);
  ASSERT_EQ(set.size(), 5u);
  for (const ObjectPtr& o : set) {
    const std::string key = util::KeyOf(*o->Meta());
    auto it = set.find(std::string_view(key));
    ASSERT_NE(it, set.end()) << key;
    // Compares pointers, so an equal-looking copy would not pass.
    EXPECT_EQ(*it, o) << key;
  }
  // Near misses: "/data" is the volume "data" with an empty namespace put before it, "v-1" lacks
  // the stored slash, "prod/dat" and "prod/datax" are one character off "prod/data".
  for (std::string_view missing :
       {"prod", "prod/", "/data", "v-1", "prod/dat", "prod/data/x", "dev/d", "prod/datax", "data/prod"})
    EXPECT_EQ(set.find(missing), set.end()) << missing;
}

TEST(ObjectSetTest, UpsertReplacesTheObjectOfTheSameKey) {
  ObjectSet set;
  EXPECT_EQ(Upsert(&set, Pvc("prod", "data", "1")), nullptr);
  EXPECT_EQ(Upsert(&set, Pvc("dev", "data", "1")), nullptr);
  // Upsert hands back the displaced object, here version 1; null above meant the key was new.
  ObjectPtr old = Upsert(&set, Pvc("prod", "data", "2"));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->Meta()->resourceVersion, "1");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ((*set.find(std::string_view("prod/data")))->Meta()->resourceVersion, "2");
  EXPECT_EQ((*set.find(std::string_view("dev/data")))->Meta()->resourceVersion, "1");
}

}  // namespace
}  // namespace corvane::kube
