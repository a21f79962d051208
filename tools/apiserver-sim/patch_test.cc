/*
 * Checks patching at two levels: StrategicMerge on documents that are already parsed, and
 * ApplyPatch from the raw request body to the resulting object or error code. The tests are
 * tables, and no row changes what another row starts from, so rows can be added or reordered
 * freely. SCOPED_TRACE puts the row's name or patch text into a failure message. Content-Type
 * parsing has its own test, because ApplyPatch is handed a type that has already been decided.
 */
#include "tools/apiserver-sim/patch.h"

#include <gtest/gtest.h>

namespace corvane::sim {
namespace {

using json = nlohmann::json;

// Both sides are compared as parsed JSON, so key order and spacing in the texts do not matter, but
// list order does. That is what lets the "$setElementOrder" rows prove the new order and not just
// the same elements.
TEST(PatchTest, StrategicMerge) {
  struct {
    const char* name;
    const char* target;
    const char* patch;
    const char* want;
  } cases[] = {
      {"maps merge key by key", R"({"metadata":{"annotations":{"a":"1","b":"2"}}})",
       R"({"metadata":{"annotations":{"b":"3","c":"4"}}})",
       R"({"metadata":{"annotations":{"a":"1","b":"3","c":"4"}}})"},
      {"null removes a key", R"({"metadata":{"labels":{"a":"1","b":"2"}}})",
       R"({"metadata":{"labels":{"a":null}}})", R"({"metadata":{"labels":{"b":"2"}}})"},
      {"lists are replaced", R"({"spec":{"accessModes":["ReadWriteOnce","ReadOnlyMany"]}})",
       R"({"spec":{"accessModes":["ReadWriteMany"]}})",
       R"({"spec":{"accessModes":["ReadWriteMany"]}})"},
      {"missing maps are made", R"({"spec":{}})", R"({"metadata":{"annotations":{"a":"1"}}})",
       R"({"spec":{},"metadata":{"annotations":{"a":"1"}}})"},
      {"$patch replace replaces the map", R"({"spec":{"a":1,"b":2}})",
       R"({"spec":{"$patch":"replace","c":3}})", R"({"spec":{"c":3}})"},
      {"$patch delete removes the map", R"({"spec":{"a":1},"x":1})",
       R"({"spec":{"$patch":"delete"}})", R"({"x":1})"},
      {"$retainKeys drops other keys", R"({"spec":{"a":1,"b":2,"c":3}})",
       R"({"spec":{"$retainKeys":["a","d"],"d":4}})", R"({"spec":{"a":1,"d":4}})"},
      {"order hints are dropped", R"({"spec":{"l":[1]}})",
       R"({"$setElementOrder/spec":[1],"spec":{"l":[2]}})", R"({"spec":{"l":[2]}})"},
      {"a merged list of objects changes, adds and deletes by key",
       R"({"o":[{"uid":"1","n":"a"},{"uid":"2","n":"b"},{"uid":"3","n":"c"}]})",
       R"({"o":[{"uid":"4","n":"d"},{"uid":"2","n":"B"},{"$patch":"delete","uid":"1"}],)"
       R"("$setElementOrder/o":[{"uid":"4"},{"uid":"2"},{"uid":"3"}]})",
       R"({"o":[{"uid":"4","n":"d"},{"uid":"2","n":"B"},{"uid":"3","n":"c"}]})"},
      {"a merged list is reordered by its directive alone", R"({"o":[{"k":1},{"k":2}]})",
       R"({"$setElementOrder/o":[{"k":2},{"k":1}]})", R"({"o":[{"k":2},{"k":1}]})"},
      {"a merged list of scalars", R"({"f":["a","b","c"]})",
       R"({"f":["d"],"$deleteFromPrimitiveList/f":["b"],"$setElementOrder/f":["d","a","c"]})",
       R"({"f":["d","a","c"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StrategicMerge(json::parse(c.target), json::parse(c.patch)), json::parse(c.want));
  }
}

// Each row reads one place of the result, given as a JSON pointer, so it states only what its
// patch should have changed.
TEST(PatchTest, ApplyEachType) {
  json pv = json::parse(R"({"kind":"PersistentVolume","metadata":{"name":"pv-1",
      "annotations":{"a":"1"}},"spec":{"mountOptions":["x","y"]}})");
  struct {
    PatchType type;
    const char* patch;
    const char* path;
    // A JSON value, not text: json{"z"} is the one-element list ["z"], while json{{"a", "1"},
    // {"b", "2"}} becomes an object because each element is a pair that starts with a string.
    json want;
  } cases[] = {
      {PatchType::kMerge, R"({"metadata":{"annotations":{"b":"2"}}})", "/metadata/annotations",
       json{{"a", "1"}, {"b", "2"}}},
      {PatchType::kMerge, R"({"spec":{"mountOptions":["z"]}})", "/spec/mountOptions", json{"z"}},
      {PatchType::kStrategicMerge, R"({"metadata":{"annotations":{"a":null,"c":"3"}}})",
       "/metadata/annotations", json{{"c", "3"}}},
      {PatchType::kJson, R"([{"op":"replace","path":"/metadata/annotations/a","value":"9"}])",
       "/metadata/annotations", json{{"a", "9"}}},
      {PatchType::kJson, R"([{"op":"add","path":"/spec/mountOptions/-","value":"z"}])",
       "/spec/mountOptions", json{"x", "y", "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    json out;
    ApiStatus st = ApplyPatch(c.type, pv, c.patch, &out);
    // Stops the whole test, because the lines below would otherwise read a result that was not
    // made.
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(out.at(json::json_pointer(c.path)), c.want);
    // The name is outside all the patches, so this shows that the rest of the object survived.
    EXPECT_EQ(out["metadata"]["name"], "pv-1");
  }
}

// 400 stands for a body of the wrong shape: cut-off JSON, a list or text where a merge needs an
// object, an object where JSON patch needs a list. 422 stands for a well-formed patch that fails
// on this object: the name is "pv-1", not "pv-2", and there is no "/spec" to remove from.
TEST(PatchTest, Errors) {
  json pv = json::parse(R"({"metadata":{"name":"pv-1"}})");
  struct {
    PatchType type;
    const char* patch;
    int code;
  } cases[] = {
      {PatchType::kMerge, R"({"metadata":)", 400},
      {PatchType::kMerge, R"(["not","an","object"])", 400},
      {PatchType::kStrategicMerge, R"("text")", 400},
      {PatchType::kJson, R"({"op":"add"})", 400},
      {PatchType::kJson, R"([{"op":"test","path":"/metadata/name","value":"pv-2"}])", 422},
      {PatchType::kJson, R"([{"op":"remove","path":"/spec/missing"}])", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    json out;
    EXPECT_EQ(ApplyPatch(c.type, pv, c.patch, &out).code(), c.code);
  }
}

// Plain "application/json" names no patch format, so it is refused like the apply type.
TEST(PatchTest, ContentTypes) {
  EXPECT_EQ(PatchTypeFromContentType("application/merge-patch+json"), PatchType::kMerge);
  EXPECT_EQ(PatchTypeFromContentType("application/strategic-merge-patch+json; charset=utf-8"),
            PatchType::kStrategicMerge);
  EXPECT_EQ(PatchTypeFromContentType("application/json-patch+json"), PatchType::kJson);
  EXPECT_EQ(PatchTypeFromContentType("application/apply-patch+yaml"), std::nullopt);
  EXPECT_EQ(PatchTypeFromContentType("application/json"), std::nullopt);
  EXPECT_EQ(UnsupportedPatchType("application/json").code(), 415);
}

}  // namespace
}  // namespace corvane::sim
