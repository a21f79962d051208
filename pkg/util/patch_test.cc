/*
 * Checks the patch builder by exact output, by effect and by failure. The table of old and new
 * states runs through one loop that picks the merge rules by kind and compares the whole patch
 * text; a round trip then applies a patch with an independent JSON library and expects the new
 * state back. The error tests compare the start of each message, first for the builder on raw
 * JSON, then for GetPatchData on fake objects, where the message also tells which stage failed.
 */
#include "pkg/util/patch.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_object.h"


namespace corvane::util {
namespace {

using Json = nlohmann::json;

// Old and new states and the patch the API server's strategic merge patch
// computes for them (keys in byte order, as it writes them).
struct patchCase {
  const char* name;
  // Picks the schema, and with it whether a list is merged or atomic: the table has
  // status.conditions merged by type for a PersistentVolumeClaim but replaced whole for a
  // PersistentVolume.
  const char* kind;
  const char* oldJson;
  const char* newJson;
  // Parsed and written again before the comparison, so its spacing, key order and escapes are
  // free.
  const char* want;
};

// In "finalizer removed", [b, a, c] becomes [c, a]: b goes into the deletion list, the order is
// sent as [c, a], and with nothing added there is no "finalizers" entry. A changed owner reference
// carries its uid and the changed field only, a removed one becomes a "$patch":"delete" element. A
// list that was empty before is sent without an order directive. Numbers compare by value, so 1
// and 1.0 are equal, while 18446744073709551615 has to arrive with every digit.
const patchCase kCases[] = {
    {"equal states", "PersistentVolume",
     R"({"metadata":{"name":"pv-1","annotations":{"a":"1"}},"spec":{"accessModes":["ReadWriteOnce"]}})",
     R"({"metadata":{"name":"pv-1","annotations":{"a":"1"}},"spec":{"accessModes":["ReadWriteOnce"]}})",
     R"({})"},
    {"annotations added and changed", "PersistentVolume",
     R"({"metadata":{"name":"pv-1","annotations":{"d/iops":"3000","d/tp":"125","other":"x"}},"spec":{"capacity":{"storage":"1Gi"}}})",
     R"({"metadata":{"name":"pv-1","annotations":{"d/iops":"4000","d/tp":"125","other":"x","d/type":"gp3"}},"spec":{"capacity":{"storage":"1Gi"}}})",
     R"({"metadata":{"annotations":{"d/iops":"4000","d/type":"gp3"}}})"},
    {"PV without annotations", "PersistentVolume",
     R"({"metadata":{"name":"pv-1","resourceVersion":"7"},"spec":{}})",
     R"({"metadata":{"name":"pv-1","resourceVersion":"7","annotations":{"d/iops":"4000","d/tp":"250"}},"spec":{}})",
     R"({"metadata":{"annotations":{"d/iops":"4000","d/tp":"250"}}})"},
    {"annotation removed and nested field removed", "PersistentVolume",
     R"({"metadata":{"annotations":{"a":"1","b":"2"}},"spec":{"csi":{"driver":"d","volumeAttributes":{"x":"1","y":"2"}}}})",
     R"({"metadata":{"annotations":{"a":"1"}},"spec":{"csi":{"driver":"d","volumeAttributes":{"y":"3"}}}})",
     R"({"metadata":{"annotations":{"b":null}},"spec":{"csi":{"volumeAttributes":{"x":null,"y":"3"}}}})"},
    {"atomic list replaced whole", "PersistentVolume",
     R"({"spec":{"accessModes":["ReadWriteOnce"],"mountOptions":["a","b"]}})",
     R"({"spec":{"accessModes":["ReadWriteOnce","ReadOnlyMany"],"mountOptions":["a","b"]}})",
     R"({"spec":{"accessModes":["ReadWriteOnce","ReadOnlyMany"]}})"},
    {"value changes type", "PersistentVolume",
     R"({"spec":{"claimRef":null,"storageClassName":"fast","x":1}})",
     R"({"spec":{"claimRef":{"name":"c"},"storageClassName":{"v":1},"x":1.0}})",
     R"({"spec":{"claimRef":{"name":"c"},"storageClassName":{"v":1}}})"},
    {"finalizer added", "PersistentVolume",
     R"({"metadata":{"finalizers":["kubernetes.io/pv-protection"]}})",
     R"({"metadata":{"finalizers":["kubernetes.io/pv-protection","example.com/keep"]}})",
     R"({"metadata":{"$setElementOrder/finalizers":["kubernetes.io/pv-protection","example.com/keep"],"finalizers":["example.com/keep"]}})"},
    {"finalizer removed", "PersistentVolume",
     R"({"metadata":{"finalizers":["b","a","c"]}})",
     R"({"metadata":{"finalizers":["c","a"]}})",
     R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["b"],"$setElementOrder/finalizers":["c","a"]}})"},
    {"finalizers gone entirely", "PersistentVolume",
     R"({"metadata":{"finalizers":["a"]}})",
     R"({"metadata":{}})",
     R"({"metadata":{"finalizers":null}})"},
    {"finalizers from empty list", "PersistentVolume",
     R"({"metadata":{"finalizers":[]}})",
     R"({"metadata":{"finalizers":["a"]}})",
     R"({"metadata":{"finalizers":["a"]}})"},
    {"owner reference added", "PersistentVolume",
     R"({"metadata":{"ownerReferences":[{"uid":"1","name":"x","kind":"K"}]}})",
     R"({"metadata":{"ownerReferences":[{"uid":"1","name":"x","kind":"K"},{"uid":"2","name":"y","kind":"K"}]}})",
     R"({"metadata":{"$setElementOrder/ownerReferences":[{"uid":"1"},{"uid":"2"}],"ownerReferences":[{"kind":"K","name":"y","uid":"2"}]}})"},
    {"owner reference changed and one removed", "PersistentVolume",
     R"({"metadata":{"ownerReferences":[{"uid":"1","name":"x"},{"uid":"2","name":"y","controller":true}]}})",
     R"({"metadata":{"ownerReferences":[{"uid":"2","name":"z","controller":true}]}})",
     R"({"metadata":{"$setElementOrder/ownerReferences":[{"uid":"2"}],"ownerReferences":[{"name":"z","uid":"2"},{"$patch":"delete","uid":"1"}]}})"},
    {"owner references reordered", "PersistentVolumeClaim",
     R"({"metadata":{"ownerReferences":[{"uid":"1"},{"uid":"2"}]}})",
     R"({"metadata":{"ownerReferences":[{"uid":"2"},{"uid":"1"}]}})",
     R"({"metadata":{"$setElementOrder/ownerReferences":[{"uid":"2"},{"uid":"1"}]}})"},
    {"claim conditions merged by type", "PersistentVolumeClaim",
     R"({"status":{"phase":"Bound","conditions":[{"type":"Resizing","status":"True"},{"type":"FileSystemResizePending","status":"True"}]}})",
     R"({"status":{"phase":"Bound","conditions":[{"type":"Resizing","status":"False"},{"type":"FileSystemResizePending","status":"True"}]}})",
     R"({"status":{"$setElementOrder/conditions":[{"type":"Resizing"},{"type":"FileSystemResizePending"}],"conditions":[{"status":"False","type":"Resizing"}]}})"},
    {"conditions of a volume are atomic", "PersistentVolume",
     R"({"status":{"conditions":[{"type":"A","status":"True"}]}})",
     R"({"status":{"conditions":[{"type":"A","status":"False"}]}})",
     R"({"status":{"conditions":[{"status":"False","type":"A"}]}})"},
    {"atomic list equal whatever the key order and number form", "PersistentVolume",
     R"({"spec":{"l":[{"a":1,"b":[-2,true,null]}],"n":-3}})",
     R"({"spec":{"l":[{"b":[-2.0,true,null],"a":1.0}],"n":-3}})",
     R"({})"},
    {"atomic list with one deep change", "PersistentVolume",
     R"({"spec":{"l":[{"a":1,"b":[-2,true]}]}})",
     R"({"spec":{"l":[{"a":1,"b":[-2,false]}]}})",
     R"({"spec":{"l":[{"a":1,"b":[-2,false]}]}})"},
    {"twin keys: the last one counts", "PersistentVolume",
     R"({"spec":{"claimRef":{"name":"a"},"x":"1","claimRef":{"name":"b"}}})",
     R"({"spec":{"claimRef":{"name":"c"},"claimRef":{"name":"b"},"x":"2"}})",
     R"({"spec":{"x":"2"}})"},
    {"integer beyond 64 bits", "PersistentVolume",
     R"({"spec":{"n":18446744073709551616,"a":"1"}})",
     R"({"spec":{"n":18446744073709551616,"a":"2","m":18446744073709551615}})",
     R"({"spec":{"a":"2","m":18446744073709551615}})"},
    {"unicode, escapes and empty strings", "PersistentVolume",
     R"({"metadata":{"annotations":{"d/empty":"x","d/same":"\u00e9\t\"q\""}}})",
     R"({"metadata":{"annotations":{"d/empty":"","d/same":"\u00e9\t\"q\"","d/new":"z\u00fcrich \u2603 \\ \n \u0001 <&>"}}})",
     R"({"metadata":{"annotations":{"d/empty":"","d/new":"z\u00fcrich \u2603 \\ \n \u0001 <&>"}}})"},
};

// Runs each row of kCases with the schema of its kind; the trace names the row in a failure
// message.
TEST(CreateTwoWayMergePatchTest, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string patch;
    auto err = CreateTwoWayMergePatch(c.oldJson, c.newJson, SchemaForKind(c.kind), &patch);
    // A failure here ends the test with the remaining rows unrun, while a mismatch below lets the
    // loop go on.
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(patch, Json::parse(c.want).dump());
  }
}

// Applying the patch the simple way (maps merged, null deletes) gives back the
// new state exactly: nothing of the unicode, escapes or empty values is lost.
TEST(CreateTwoWayMergePatchTest, AnnotationPatchRoundTrips) {
  // Holds no lists on purpose of the check below: a merged list would bring "$" directives into
  // the patch, and a plain merge would store those as ordinary keys.
  const std::string oldJson =
      R"({"metadata":{"name":"pv","annotations":{"k":"v","gone":"1"}},"spec":{"csi":{"volumeHandle":"vol-1"}}})";
  Json want = Json::parse(oldJson);
  // nlohmann turns a list of pairs that each start with a string into an object. It replaces the
  // whole map, so "k" becomes empty, "gone" disappears and a key with a non-ASCII letter is new.
  want["metadata"]["annotations"] = {{"k", ""}, {"d/\u00fc", "line1\nline2\t\"\\\u0000end"}};
  std::string patch;
  ASSERT_TRUE(CreateTwoWayMergePatch(oldJson, want.dump(), SchemaForKind("PersistentVolume"),
                                     &patch).ok());
  Json applied = Json::parse(oldJson);
  // A JSON merge patch: objects are merged key by key and a null removes its key, here "gone".
  // What the patch leaves out, such as the name and the spec, stays as it was.
  applied.merge_patch(Json::parse(patch));
  EXPECT_EQ(applied, want);
}

// Inputs that can't be patched must give an error. "merge key missing" has an element without the
// uid that would identify it, "mixed elements" compares a string list with a number list, and
// "list of lists" must fail although only the old side is nested and the new list is empty.
TEST(CreateTwoWayMergePatchTest, Errors) {
  struct {
    const char* name;
    const char* kind;
    const char* oldJson;
    const char* newJson;
    // Only the start of the message, since the JSON parser's own text may follow.
    const char* wantPrefix;
  } cases[] = {
      {"old not JSON", "PersistentVolume", "{", "{}", "invalid JSON document: "},
      {"new not an object", "PersistentVolume", "{}", "[1]",
       "invalid JSON document: expected an object, got array"},
      {"merge key missing", "PersistentVolume",
       R"({"metadata":{"ownerReferences":[{"uid":"1"}]}})",
       R"({"metadata":{"ownerReferences":[{"name":"x"}]}})",
       R"(map: {"name":"x"} does not contain declared merge key: uid)"},
      {"mixed elements", "PersistentVolume", R"({"metadata":{"finalizers":["a"]}})",
       R"({"metadata":{"finalizers":[1]}})", "list element types are not identical"},
      {"list of lists", "PersistentVolume", R"({"metadata":{"finalizers":[["a"]]}})",
       R"({"metadata":{"finalizers":[]}})", "lists of lists are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patch;
    auto err = CreateTwoWayMergePatch(c.oldJson, c.newJson, SchemaForKind(c.kind), &patch);
    ASSERT_FALSE(err.ok());
    // With position 0, rfind can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(err.message().rfind(c.wantPrefix, 0), 0u) << err.message();
  }
}

// Covers the success path, then one failure for each stage: writing the old object, writing the
// new one and building the patch. Each stage puts its own prefix before the cause.
TEST(GetPatchDataTest, PatchAndErrorTexts) {
  using fakes::FakeObject;
  const FakeObject oldPV("PersistentVolume", R"({"metadata":{"name":"pv-1"}})");
  const FakeObject newPV("PersistentVolume", R"({"metadata":{"name":"pv-1","annotations":{"d/iops":"4000"}}})");
  // Not const, because the flag is set after construction.
  FakeObject broken("PersistentVolume", "");
  broken.throws = true;
  // Hands over its text without an error, but the text is not JSON, so the failure comes only when
  // the patch is built.
  const FakeObject notJson("PersistentVolume", "nope");

  std::string patch;
  auto err = GetPatchData(oldPV, newPV, &patch);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(patch, R"({"metadata":{"annotations":{"d/iops":"4000"}}})");

  struct {
    const kube::Object* oldObj;
    const kube::Object* newObj;
    const char* wantPrefix;
  } cases[] = {
      {&broken, &newPV, "marshal old object failed: invalid UTF-8 byte at index 3"},
      {&oldPV, &broken, "marshal new object failed: invalid UTF-8 byte at index 3"},
      {&oldPV, &notJson, "CreateTwoWayMergePatch failed: invalid JSON document: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantPrefix);
    // `patch` still holds the text of the successful call, so only the error is checked here.
    err = GetPatchData(*c.oldObj, *c.newObj, &patch);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message().rfind(c.wantPrefix, 0), 0u) << err.message();
  }
}

}  // namespace
}  // namespace corvane::util
