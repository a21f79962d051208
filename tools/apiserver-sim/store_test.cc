/*
 * Exercises the object store through its public calls, and the selector parser both through list
 * calls and directly. Store tests write objects, then check the returned bodies, versions, pages
 * or watch events. Expected versions are taken relative to one read from the store or from an
 * earlier object, because a single create can take more than one number. Watch tests pass the
 * cursor filled by StartWatch on to NextEvents, which moves it forward, so the order of writes,
 * starts and reads decides which events are expected.
 */
#include "tools/apiserver-sim/store.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::sim {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The resource must be registered under v1 of the given group, since the lookup result is
// dereferenced directly. A reference is returned, not a copy, because the store keys its object
// maps by the address of the ResourceType.
const ResourceType& Type(const char* name, const char* group = "") {
  return *FindResource(group, "v1", name);
}

class StoreTest : public ::testing::Test {
 protected:
  const ResourceType& pv_ = Type("persistentvolumes");
  const ResourceType& pvc_ = Type("persistentvolumeclaims");

  // Uses EXPECT because the fatal ASSERT macros can only be used in functions returning void.
  // After a failure the test therefore goes on with whatever Create left in the pointer.
  ObjectPtr MustCreate(const ResourceType& type, const std::string& ns, const json& obj) {
    ObjectPtr out;
    ApiStatus st = store_.Create(type, ns, obj.dump(), "test", &out);
    EXPECT_TRUE(st.ok()) << st.message();
    return out;
  }
  static json Body(const ObjectPtr& o) { return json::parse(o->body); }
  // The body names no kind and no namespace, so the call's arguments alone decide both. The
  // "Bound" phase gives the status tests a known starting value to tell a kept status from a
  // replaced one.
  static json Pvc(const std::string& name) {
    return {{"metadata", {{"name", name}}},
            {"spec", {{"volumeName", "pv-" + name}}},
            {"status", {{"phase", "Bound"}}}};
  }

  // gtest builds a new fixture for each test, so names can be reused and no versions carry over.
  // The default options keep managedFields on, which CreateFillsServerMetadata relies on.
  Store store_{StoreOptions{}};
};

TEST_F(StoreTest, CreateFillsServerMetadata) {
  uint64_t before = store_.ResourceVersion();
  ObjectPtr pvc = MustCreate(pvc_, "team-a", Pvc("data"));
  json body = Body(pvc);
  EXPECT_EQ(body["metadata"]["namespace"], "team-a");
  // The usual text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(body["metadata"]["uid"].get<std::string>().size(), 36u);
  EXPECT_TRUE(body["metadata"].contains("creationTimestamp"));
  EXPECT_TRUE(body["metadata"].contains("managedFields"));
  EXPECT_FALSE(body.contains("kind")) << "list items carry no kind";
  EXPECT_EQ(body["status"]["phase"], "Bound") << "status given on create is kept";
  // The new namespace was made first, then the claim.
  EXPECT_EQ(pvc->rv, before + 2);
  // The version is a number in Object but a string in the JSON.
  EXPECT_EQ(body["metadata"]["resourceVersion"], std::to_string(pvc->rv));
  ObjectPtr ns;
  // Namespaces are cluster-scoped objects themselves, so the lookup passes an empty namespace and
  // gives "team-a" as the name.
  EXPECT_TRUE(store_.Get(NamespaceResource(), "", "team-a", &ns).ok());
  EXPECT_EQ(json::parse(pvc->FullJson())["kind"], "PersistentVolumeClaim");
}

TEST_F(StoreTest, CreateRefusals) {
  // Seeds the name that the "duplicate" case and the message check at the end collide with.
  MustCreate(pv_, "", {{"metadata", {{"name", "pv-1"}}}});
  // Each row differs from an acceptable create in one respect, so the code and reason can be tied
  // to that cause. In "wrong group", for example, the body says "v1", the core group, while the
  // resource belongs to coordination.k8s.io.
  struct {
    const char* name;
    const ResourceType* type;
    std::string ns;
    std::string body;
    int code;
    const char* reason;
  } cases[] = {
      {"duplicate", &pv_, "", R"({"metadata":{"name":"pv-1"}})", 409, "AlreadyExists"},
      {"bad name", &pv_, "", R"({"metadata":{"name":"PV_1"}})", 422, "Invalid"},
      {"no name", &pv_, "", R"({"metadata":{}})", 422, "Invalid"},
      {"wrong kind", &pv_, "", R"({"kind":"Pod","metadata":{"name":"x"}})", 400, "BadRequest"},
      {"wrong group", &Type("leases", "coordination.k8s.io"), "default",
       R"({"apiVersion":"v1","metadata":{"name":"x"}})", 400, "BadRequest"},
      {"namespace mismatch", &pvc_, "a", R"({"metadata":{"name":"x","namespace":"b"}})", 400,
       "BadRequest"},
      {"not JSON", &pv_, "", R"({"metadata":)", 400, "BadRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectPtr out;
    ApiStatus st = store_.Create(*c.type, c.ns, c.body, "test", &out);
    EXPECT_EQ(st.code(), c.code) << st.message();
    EXPECT_EQ(st.reason(), c.reason);
  }
  ObjectPtr out;
  EXPECT_EQ(store_.Create(pv_, "", R"({"metadata":{"name":"pv-1"}})", "t", &out).message(),
            "persistentvolumes \"pv-1\" already exists");
}

TEST_F(StoreTest, UpdateConcurrencyAndStatus) {
  ObjectPtr pvc = MustCreate(pvc_, "default", Pvc("data"));
  // The copy keeps the resourceVersion of the create. That makes the first update conditional but
  // matching, and the same body stale once that update has gone through.
  json next = Body(pvc);
  next["metadata"]["annotations"] = {{"a", "1"}};
  next["status"]["phase"] = "Lost";  // not taken by the main resource
  ObjectPtr updated;
  ASSERT_TRUE(store_.Update(pvc_, "default", "data", next.dump(), false, "t", &updated).ok());
  EXPECT_GT(updated->rv, pvc->rv);
  EXPECT_EQ(Body(updated)["status"]["phase"], "Bound");
  EXPECT_EQ(Body(updated)["metadata"]["uid"], Body(pvc)["metadata"]["uid"]);

  // The same stale version again is a conflict.
  ApiStatus st = store_.Update(pvc_, "default", "data", next.dump(), false, "t", &updated);
  EXPECT_EQ(st.code(), 409);
  EXPECT_EQ(st.reason(), "Conflict");

  // Without a version the update is unconditional; the status subresource
  // changes the status only.
  next["metadata"].erase("resourceVersion");
  // This annotation must be dropped, because the next call writes the status subresource.
  // Afterwards the phase is "Lost" but the annotations are still {"a": "1"} from the first update.
  next["metadata"]["annotations"] = {{"b", "2"}};
  ObjectPtr status;
  ASSERT_TRUE(store_.Update(pvc_, "default", "data", next.dump(), true, "t", &status).ok());
  EXPECT_EQ(Body(status)["status"]["phase"], "Lost");
  EXPECT_EQ(Body(status)["metadata"]["annotations"], json({{"a", "1"}}));

  // An update that changes nothing makes no new version.
  uint64_t rv = store_.ResourceVersion();
  ObjectPtr same;
  // The body sent back carries the current resourceVersion, so it passes the conflict check and is
  // then found equal to what is stored. Both the object's version and the store's counter must
  // stay put, which also means no watch event.
  ASSERT_TRUE(store_.Update(pvc_, "default", "data", Body(status).dump(), false, "t", &same).ok());
  EXPECT_EQ(same->rv, status->rv);
  EXPECT_EQ(store_.ResourceVersion(), rv);

  EXPECT_EQ(store_.Update(pvc_, "default", "gone", Pvc("gone").dump(), false, "t", &same).code(),
            404);
  // The name in the body, "other", disagrees with the name addressed, "data"; a rename is refused
  // as a bad request.
  EXPECT_EQ(store_.Update(pvc_, "default", "data", Pvc("other").dump(), false, "t", &same).code(),
            400);
}

TEST_F(StoreTest, PatchChecksVersionInPatch) {
  ObjectPtr pv = MustCreate(pv_, "", {{"metadata", {{"name", "pv-1"}}}});
  ObjectPtr out;
  // This patch carries no resourceVersion, so it applies unconditionally. It also moves the object
  // past pv->rv, which is what makes the next patch stale.
  ASSERT_TRUE(store_
                  .Patch(pv_, "", "pv-1", PatchType::kStrategicMerge,
                         R"({"metadata":{"annotations":{"disk/iops":"4000"}}})", false, "t", &out)
                  .ok());
  EXPECT_EQ(Body(out)["metadata"]["annotations"]["disk/iops"], "4000");
  // If pv->rv were 7, this would give
  // {"metadata":{"resourceVersion":"7","annotations":{"x":"y"}}}. A version inside a patch acts as
  // a precondition, not as a value to write.
  std::string stale = R"({"metadata":{"resourceVersion":")" + std::to_string(pv->rv) +
                      R"(","annotations":{"x":"y"}}})";
  EXPECT_EQ(store_.Patch(pv_, "", "pv-1", PatchType::kMerge, stale, false, "t", &out).code(), 409);
  EXPECT_EQ(store_.Patch(pv_, "", "pv-1", PatchType::kMerge, R"({"kind":"Pod"})", false, "t", &out)
                .code(),
            400);
  // Even an empty patch needs an existing target.
  EXPECT_EQ(store_.Patch(pv_, "", "nope", PatchType::kMerge, "{}", false, "t", &out).code(), 404);
}

TEST_F(StoreTest, DeleteWaitsForFinalizers) {
  json pvc = Pvc("data");
  // The braces around a single string make a one-element JSON array, the form finalizers need.
  pvc["metadata"]["finalizers"] = {"kubernetes.io/pvc-protection"};
  MustCreate(pvc_, "default", pvc);
  // The watch starts at the version after the create, so the kAdded event stays out and the two
  // events counted below come only from the delete and the patch.
  WatchCursor cursor;
  std::vector<HistoryEvent> initial, events;
  ASSERT_TRUE(store_
                  .StartWatch(pvc_, "default", Selector(), std::to_string(store_.ResourceVersion()),
                              &cursor, &initial)
                  .ok());
  ObjectPtr out;
  ASSERT_TRUE(store_.Delete(pvc_, "default", "data", "", &out).ok());
  EXPECT_TRUE(Body(out)["metadata"].contains("deletionTimestamp"));
  ASSERT_TRUE(store_.Get(pvc_, "default", "data", &out).ok()) << "still there while finalized";

  // A null in a merge patch removes the key. Dropping the last finalizer of an object already
  // marked for deletion completes the deletion within this same call.
  ASSERT_TRUE(store_
                  .Patch(pvc_, "default", "data", PatchType::kMerge,
                         R"({"metadata":{"finalizers":null}})", false, "t", &out)
                  .ok());
  EXPECT_EQ(store_.Get(pvc_, "default", "data", &out).code(), 404);
  ApiStatus expired;
  // A deadline of now is enough, as both events are already in the history and nothing has to be
  // waited for.
  ASSERT_EQ(store_.NextEvents(cursor, steady_clock::now(), &events, &expired),
            Store::WaitResult::kEvents);
  // The patch that clears the finalizers shows up only as kDeleted, without a kModified before it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, EventType::kModified);
  EXPECT_EQ(events[1].type, EventType::kDeleted);
}

TEST_F(StoreTest, DeletePreconditions) {
  ObjectPtr pv = MustCreate(pv_, "", {{"metadata", {{"name", "pv-1"}}}});
  ObjectPtr out;
  // Needs the new object to have a version other than 1; otherwise the precondition would hold and
  // the delete would succeed.
  EXPECT_EQ(
      store_.Delete(pv_, "", "pv-1", R"({"preconditions":{"resourceVersion":"1"}})", &out).code(),
      409);
  // Valid JSON, but an array cannot be a DeleteOptions document.
  EXPECT_EQ(store_.Delete(pv_, "", "pv-1", "[1]", &out).code(), 400);
  ASSERT_TRUE(store_.Delete(pv_, "", "pv-1", "", &out).ok());
  EXPECT_GT(out->rv, pv->rv) << "the deleted object carries the deletion's version";
  EXPECT_EQ(store_.Delete(pv_, "", "pv-1", "", &out).code(), 404);
}

TEST_F(StoreTest, ListPagesNamespacesAndSelectors) {
  // Four claims in each of two namespaces make eight objects. Even numbers are labelled gold and
  // odd ones bronze, for the selector check further down.
  for (const char* ns : {"a", "b"}) {
    for (int i = 0; i < 4; ++i) {
      json pvc = Pvc("c" + std::to_string(i));
      pvc["metadata"]["labels"] = {{"tier", i % 2 == 0 ? "gold" : "bronze"}};
      MustCreate(pvc_, ns, pvc);
    }
  }
  uint64_t rv = store_.ResourceVersion();
  ListOptions opts;
  opts.limit = 3;
  std::vector<std::string> seen;
  int pages = 0;
  // With a limit of 3 the eight claims come as pages of 3, 3 and 2. The first request has an empty
  // token, and an empty token in the result ends the loop.
  do {
    ListResult page;
    ASSERT_TRUE(store_.List(pvc_, opts, &page).ok());
    EXPECT_EQ(page.rv, rv) << "every page reports the version of the first";
    for (const auto& o : page.items) seen.push_back(o->ns + "/" + o->name);
    opts.continue_token = page.continue_token;
    ++pages;
    // Changes between pages do not show: the pages come from one state.
    MustCreate(pvc_, "a", Pvc("new-" + std::to_string(pages)));
    ObjectPtr deleted;
    if (pages == 1) {
      // b/c3 would fall on the third page. It is deleted after the first and must still be listed,
      // since later pages come from the state the first one saw.
      ASSERT_TRUE(store_.Delete(pvc_, "b", "c3", "", &deleted).ok());
    }
  } while (!opts.continue_token.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"a/c0", "a/c1", "a/c2", "a/c3", "b/c0", "b/c1", "b/c2",
                                            "b/c3"}));

  // Namespace b now holds c0, c1 and c2. The label selector leaves c0 and c2, and the field
  // selector removes c0, so one item remains.
  ListOptions in_b;
  in_b.ns = "b";
  ASSERT_TRUE(Selector::Parse("metadata.name!=c0", "tier=gold", &in_b.selector).ok());
  ListResult result;
  ASSERT_TRUE(store_.List(pvc_, in_b, &result).ok());
  ASSERT_EQ(result.items.size(), 1u);
  EXPECT_EQ(result.items[0]->name, "c2");

  // A continuation from before a compaction is refused; a broken token too.
  ListOptions first;
  first.limit = 1;
  ASSERT_TRUE(store_.List(pvc_, first, &result).ok());
  first.continue_token = result.continue_token;
  // Moves the store past the version of the listing, so that the compaction point falls after it
  // and the token counts as too old.
  MustCreate(pv_, "", {{"metadata", {{"name", "pv-late"}}}});
  store_.Compact();
  EXPECT_EQ(store_.List(pvc_, first, &result).code(), 410);
  // A token that cannot be decoded is a bad request (400), distinct from a well-formed one that
  // has expired (410).
  first.continue_token = "not-a-token!";
  EXPECT_EQ(store_.List(pvc_, first, &result).code(), 400);
}

TEST_F(StoreTest, WatchFromVersionAndFromNow) {
  MustCreate(pvc_, "a", Pvc("old"));
  // Taken between the two creates, so that "old" lies before the start of the watch and "new"
  // after it.
  uint64_t rv = store_.ResourceVersion();
  MustCreate(pvc_, "a", Pvc("new"));
  MustCreate(pvc_, "b", Pvc("other"));
  MustCreate(pv_, "", {{"metadata", {{"name", "pv-1"}}}});

  WatchCursor cursor;
  std::vector<HistoryEvent> initial, events;
  ApiStatus expired;
  ASSERT_TRUE(store_.StartWatch(pvc_, "a", Selector(), std::to_string(rv), &cursor, &initial).ok());
  EXPECT_TRUE(initial.empty());
  ASSERT_EQ(store_.NextEvents(cursor, steady_clock::now(), &events, &expired),
            Store::WaitResult::kEvents);
  ASSERT_EQ(events.size(), 1u) << "only claims of namespace a after the version";
  EXPECT_EQ(events[0].object->name, "new");
  // NextEvents appends to the vector, so the earlier event has to be cleared first.
  events.clear();
  // The claim in namespace b and the volume are also newer than the start version, but they do not
  // match the cursor and must not end the wait.
  EXPECT_EQ(store_.NextEvents(cursor, steady_clock::now() + milliseconds(20), &events, &expired),
            Store::WaitResult::kTimeout);

  // A watch from "0" starts with the current objects.
  WatchCursor all;
  ASSERT_TRUE(store_.StartWatch(pvc_, "", Selector(), "0", &all, &initial).ok());
  // The empty namespace covers all of them: "old" and "new" in a, and "other" in b.
  EXPECT_EQ(initial.size(), 3u);
  store_.EndWatch(cursor);
  store_.EndWatch(all);
  EXPECT_EQ(store_.StartWatch(pvc_, "", Selector(), "abc", &all, &initial).code(), 400);
}

TEST_F(StoreTest, WatchWakesOnChangesAndCloses) {
  WatchCursor cursor;
  std::vector<HistoryEvent> initial, events;
  ApiStatus expired;
  ASSERT_TRUE(store_
                  .StartWatch(pv_, "", Selector(), std::to_string(store_.ResourceVersion()),
                              &cursor, &initial)
                  .ok());
  // The delay makes it likely that NextEvents is already blocked when the create happens. The
  // result does not depend on it: an earlier create would still be newer than the cursor and be
  // returned at once.
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    MustCreate(pv_, "", {{"metadata", {{"name", "pv-1"}}}});
  });
  // The long deadline only bounds a failing run; a working wake-up returns after about 20 ms.
  EXPECT_EQ(
      store_.NextEvents(cursor, steady_clock::now() + std::chrono::seconds(10), &events, &expired),
      Store::WaitResult::kEvents);
  writer.join();
  store_.CloseWatches(/*abrupt=*/true);
  // The close comes before this call, so no wake-up is involved. The cursor keeps the close
  // generation from its start, and the mismatch is what ends the watch.
  EXPECT_EQ(
      store_.NextEvents(cursor, steady_clock::now() + std::chrono::seconds(10), &events, &expired),
      Store::WaitResult::kClosed);
  EXPECT_TRUE(store_.LastCloseAbrupt());
}

TEST_F(StoreTest, CompactionExpiresOldWatches) {
  Store small(StoreOptions{.history_limit = 3, .managed_fields = false});
  ObjectPtr out;
  ASSERT_TRUE(small.Create(pv_, "", R"({"metadata":{"name":"pv-0"}})", "t", &out).ok());
  uint64_t rv = small.ResourceVersion();
  WatchCursor lagging;
  std::vector<HistoryEvent> initial, events;
  ASSERT_TRUE(small.StartWatch(pv_, "", Selector(), std::to_string(rv), &lagging, &initial).ok());
  // Volumes are cluster-scoped, so no namespace is created and the four creates take versions rv+1
  // to rv+4. With room for three events, rv+1 is dropped, and a cursor still at rv can no longer
  // be served without a gap.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(small
                    .Create(pv_, "",
                            json{{"metadata", {{"name", "pv-" + std::to_string(i)}}}}.dump(), "t",
                            &out)
                    .ok());
  }
  ApiStatus expired;
  EXPECT_EQ(small.NextEvents(lagging, steady_clock::now(), &events, &expired),
            Store::WaitResult::kExpired);
  EXPECT_EQ(expired.code(), 410);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(expired.message().rfind("too old resource version: ", 0), 0u) << expired.message();

  WatchCursor late;
  ApiStatus st = small.StartWatch(pv_, "", Selector(), std::to_string(rv), &late, &initial);
  EXPECT_EQ(st.code(), 410);
  EXPECT_EQ(st.reason(), "Expired");
  // From the newest version all is well, also after an explicit compaction.
  small.Compact();
  // A watch starting exactly at the compaction point needs only later events, so nothing it
  // depends on has been forgotten.
  EXPECT_TRUE(
      small
          .StartWatch(pv_, "", Selector(), std::to_string(small.ResourceVersion()), &late, &initial)
          .ok());
}

TEST(SelectorTest, ParseAndMatch) {
  const ResourceType& events = Type("events");
  std::string event = R"({"involvedObject":{"kind":"PersistentVolumeClaim","name":"data"},
      "reason":"VolumeModificationStarted","source":{"component":"corvane-disk"}})";
  std::map<std::string, std::string> labels = {{"tier", "gold"}, {"app", "db"}};
  // Comma-separated terms must all hold. A bare label key asks for presence, and "!key" for
  // absence. The field "source" is compared with source.component of the event. Rows that select
  // event fields pass the events type, since which fields are allowed depends on the resource.
  struct {
    const char* field;
    const char* label;
    const ResourceType* type;
    bool match;
  } cases[] = {
      {"metadata.name=ev", "", nullptr, true},
      {"metadata.name==other", "", nullptr, false},
      {"metadata.namespace!=default", "", nullptr, false},
      {"", "tier=gold,app", nullptr, true},
      {"", "tier!=gold", nullptr, false},
      {"", "!zone", nullptr, true},
      {"", "zone", nullptr, false},
      {"involvedObject.name=data,source=corvane-disk", "", &events, true},
      {"reason=VolumeModificationFailed", "", &events, false},
      {"involvedObject.uid=", "", &events, true},  // absent selects as empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "|" + c.label);
    Selector s;
    ApiStatus st = Selector::Parse(c.field, c.label, &s, c.type);
    ASSERT_TRUE(st.ok()) << st.message();
    // The event body has no metadata, so the metadata.name and metadata.namespace terms are
    // matched against the "ev" and "default" given here.
    EXPECT_EQ(s.Matches("default", "ev", labels, event), c.match);
  }
  // In order: a field not selectable for claims, a term without an operator, and a value
  // containing a space.
  const char* bad[] = {"spec.volumeName=x", "reason", "metadata.name=a b"};
  for (const char* field : bad) {
    SCOPED_TRACE(field);
    Selector s;
    EXPECT_EQ(Selector::Parse(field, "", &s, &Type("persistentvolumeclaims")).code(), 400);
  }
}

}  // namespace
}  // namespace corvane::sim
