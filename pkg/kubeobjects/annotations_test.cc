/*
 * Checks the annotation block by its visible behaviour: building from unordered and repeated
 * pairs, looking up, changing, comparing, copying and printing. The first test runs a table of
 * inputs and compares each result with a std::map of the expected entries, going through
 * iteration, find, at and count. The other two work on small hand-made values, where the order of
 * the steps matters because later expectations build on earlier changes.
 */
#include "pkg/kubeobjects/annotations.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>

namespace corvane::kube {
namespace {

using Map = std::map<std::string, std::string>;

Map ToMap(const Annotations& a) {
  Map m;
  for (const auto& [k, v] : a) m.emplace(k, v);
  return m;
}

// A long key and value, to cross the one-byte length boundary.
const std::string kLong(300, 'x');

TEST(AnnotationsTest, BuildsLikeAMapAndReadsBack) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> given;
    Map want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"sorted by key", {{"b", "2"}, {"a", "1"}, {"c", ""}}, {{"a", "1"}, {"b", "2"}, {"c", ""}}},
      {"last duplicate wins", {{"a", "1"}, {"b", "x"}, {"a", "3"}}, {{"a", "3"}, {"b", "x"}}},
      {"well-known and plain keys mixed",
       {{"pv.kubernetes.io/provisioned-by", "disk.csi.example.com"},
        {"pv.kubernetes.io/provisioned-byz", "near miss"},
        {"a/b", ""},
        {"volume.kubernetes.io/provisioner-deletion-secret-name", ""}},
       {{"pv.kubernetes.io/provisioned-by", "disk.csi.example.com"},
        {"pv.kubernetes.io/provisioned-byz", "near miss"},
        {"a/b", ""},
        {"volume.kubernetes.io/provisioner-deletion-secret-name", ""}}},
      {"empty key, long key and value, bytes", {{"", "e"}, {kLong, kLong}, {"k", std::string("a\0b", 3)}},
       {{"", "e"}, {kLong, kLong}, {"k", std::string("a\0b", 3)}}},
  };
  // The case with the 300-byte text makes both lengths take two varint bytes: the value is stored
  // with AC 02 (44 + 2*128), the key with AD 02, since a spelled-out key stores its length plus
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Annotations a = Annotations::FromPairs(c.given);
    EXPECT_EQ(ToMap(a), c.want);
    EXPECT_EQ(a.size(), c.want.size());
    EXPECT_EQ(a.empty(), c.want.empty());
    // Iteration is in key order, as a std::map's.
    std::string prev;
    // A flag and not an empty `prev` marks the first entry, because the empty string is a valid
    // key here and would fail the strict comparison with itself. Being strict, the comparison also
    // rules out repeated keys.
    bool first = true;
    for (const auto& e : a) {
      if (!first) {
        EXPECT_LT(prev, e.first);
      }
      prev = std::string(e.first);
      first = false;
    }
    for (const auto& [k, v] : c.want) {
      auto it = a.find(k);
      ASSERT_NE(it, a.end()) << k;
      EXPECT_EQ(it->first, k);
      EXPECT_EQ(it->second, v);
      EXPECT_EQ(a.at(k), v);
      EXPECT_EQ(a.count(k), 1u);
    }
    // The absent keys end the scan in different ways: "zz" sorts after the keys of these cases, so
    // the scan reaches the end, while "a/" sorts just before "a/b" and stops there by order.
    for (const char* absent : {"zz", "a/", "pv.kubernetes.io/bind-completed"}) {
      EXPECT_EQ(a.find(absent), a.end()) << absent;
      EXPECT_EQ(a.count(absent), 0u);
      EXPECT_THROW(a.at(absent), std::out_of_range);
    }
  }
}

TEST(AnnotationsTest, SetAndEraseChangeOnlyTheirEntry) {
  Annotations a{{"m", "1"}, {"pv.kubernetes.io/bind-completed", "yes"}};
  a.Set("a", "first");
  a.Set("z", "last");
  a.Set("m", "changed");
  a.Set("pv.kubernetes.io/bind-completed", "no");
  // A value taken from the annotations themselves survives the rebuild.
  a.Set("copy", a.at("z"));
  EXPECT_EQ(ToMap(a), (Map{{"a", "first"},
                           {"copy", "last"},
                           {"m", "changed"},
                           {"pv.kubernetes.io/bind-completed", "no"},
                           {"z", "last"}}));

  EXPECT_TRUE(a.Erase("m"));
  EXPECT_FALSE(a.Erase("m"));
  EXPECT_EQ(a.size(), 4u);
  // Erasing the last entry has to drop the block itself, since empty() tests the pointer; begin()
  // and end() then are default iterators, which compare equal.
  for (const char* k : {"a", "copy", "pv.kubernetes.io/bind-completed", "z"}) EXPECT_TRUE(a.Erase(k));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.begin(), a.end());
  EXPECT_EQ(a, Annotations());
}

TEST(AnnotationsTest, EqualityCopiesAndPrinting) {
  Annotations built = Annotations::FromPairs({{"b", "2"}, {"a", "1"}});
  Annotations set;
  set.Set("a", "1");
  set.Set("b", "2");
  EXPECT_EQ(built, set);
  EXPECT_FALSE(built == (Annotations{{"a", "1"}}));
  EXPECT_FALSE(built == (Annotations{{"a", "1"}, {"b", "3"}}));

  // Copies are deep: changing one leaves the other as it was.
  Annotations copy = built;
  copy.Set("a", "9");
  EXPECT_EQ(built.at("a"), "1");
  Annotations moved = std::move(copy);
  EXPECT_EQ(moved.at("a"), "9");
  // `copy` was moved from above and holds no block, so this also covers assigning to an emptied
  // object.
  copy = moved;
  EXPECT_EQ(copy, moved);

  std::ostringstream os;
  os << Annotations{{"k", "v \"q\""}, {"a", ""}};
  EXPECT_EQ(os.str(), R"({"a":"","k":"v \"q\""})");
}

}  // namespace
}  // namespace corvane::kube
