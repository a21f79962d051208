// Object keys: what the caches and the work queue are indexed by, so a split
// must give back exactly what the join was given, and a key that no join
// makes must be refused or read the way the controller has always read it.

#include "pkg/util/keys.h"

#include <gtest/gtest.h>

#include "pkg/kubeobjects/objects.h"

namespace corvane::util {
namespace {

TEST(KeysTest, JoinAndSplitAreInverse) {
  struct {
    const char* ns;
    const char* name;
    const char* key;
  } cases[] = {
      {"team-a", "data", "team-a/data"},
      {"", "pv-1", "pv-1"},  // no namespace: the bare name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(JoinKey(c.ns, c.name), c.key);
    kube::ObjectMeta meta;
    meta.namespace_ = c.ns;
    meta.name = c.name;
    EXPECT_EQ(KeyOf(meta), c.key);

    std::string ns = "junk", name = "junk";
    ASSERT_FALSE(SplitKey(c.key, &ns, &name));
    EXPECT_EQ(ns, c.ns);
    EXPECT_EQ(name, c.name);
  }
}

TEST(KeysTest, SplitOfKeysNoJoinMakes) {
  struct {
    const char* key;
    const char* ns;
    const char* name;
    const char* error;  // "" for none
  } cases[] = {
      {"", "", "", ""},
      {"/data", "", "data", ""},
      {"team-a/", "team-a", "", ""},
      {"/", "", "", ""},
      {"a/b/c", "junk", "junk", R"(unexpected key format: "a/b/c")"},
      {"a//b", "junk", "junk", R"(unexpected key format: "a//b")"},
      {"/a/", "junk", "junk", R"(unexpected key format: "/a/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string ns = "junk", name = "junk";
    base::Error err = SplitKey(c.key, &ns, &name);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(ns, c.ns);
    EXPECT_EQ(name, c.name);
  }
}

}  // namespace
}  // namespace corvane::util
