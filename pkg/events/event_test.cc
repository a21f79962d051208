/*
 * Checks how an event is turned into JSON and back, how references are printed and how event names
 * are made. JSON is tested twice: once by meaning against a fixed document, and once byte for byte
 * against treeJson, which builds the nlohmann tree on its own so that both paths of EventToJson
 * face the same reference. The rest compares exact strings, or feeds unusable input and expects a
 * fallback name or an unchanged event.
 */
#include "pkg/events/event.h"

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::events {
namespace {

using Json = nlohmann::json;

TEST(EventTest, JsonForm) {
  Event e;
  e.name = "data.18a2b";
  e.namespace_ = "ns";
  e.involvedObject = {"PersistentVolumeClaim", "ns", "data", "uid-1", "v1", "5", ""};
  e.reason = "VolumeModificationStarted";
  e.message = "External modifier is modifying volume pv-1";
  e.sourceComponent = "corvane-disk-driver";
  // The 999 ms must be cut off, not rounded: the expected text ends in 04:05, and 61 s later in
  // 05:06.
  e.firstTimestamp = std::chrono::sys_seconds(std::chrono::seconds(1767323045)) +
                     std::chrono::milliseconds(999);
  e.lastTimestamp = e.firstTimestamp + std::chrono::seconds(61);
  e.count = 1;
  e.type = "Normal";
  e.reportingController = "corvane-disk-driver";

  const Json want = Json::parse(R"({
    "kind": "Event", "apiVersion": "v1",
    "metadata": {"name": "data.18a2b", "namespace": "ns", "creationTimestamp": null},
    "involvedObject": {"kind": "PersistentVolumeClaim", "namespace": "ns", "name": "data",
                       "uid": "uid-1", "apiVersion": "v1", "resourceVersion": "5"},
    "reason": "VolumeModificationStarted",
    "message": "External modifier is modifying volume pv-1",
    "source": {"component": "corvane-disk-driver"},
    "firstTimestamp": "2026-01-02T03:04:05Z",
    "lastTimestamp": "2026-01-02T03:05:06Z",
    "count": 1,
    "type": "Normal",
    "eventTime": null,
    "reportingComponent": "corvane-disk-driver",
    "reportingInstance": ""
  })");
  // Comparing parsed values ignores key order and spacing; only the byte comparison in the next
  // test pins those.
  EXPECT_EQ(Json::parse(EventToJson(e)), want);
}

// The events API has always been sent the text nlohmann::json writes for
// the event's tree (keys sorted, no blanks, bad UTF-8 replaced): the same
// bytes, whatever the texts hold.
std::string treeJson(const Event& e) {
  auto put = [](Json& j, const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  Json meta = {{"name", e.name}, {"namespace", e.namespace_}, {"creationTimestamp", nullptr}};
  put(meta, "resourceVersion", e.resourceVersion);
  // Starting from an object rather than a default Json matters when no member is added: it dumps
  // as {}, where a default one would dump as null.
  Json ref = Json::object();
  const ObjectReference& r = e.involvedObject;
  put(ref, "kind", r.kind);
  put(ref, "namespace", r.namespace_);
  put(ref, "name", r.name);
  put(ref, "uid", r.uid);
  put(ref, "apiVersion", r.apiVersion);
  put(ref, "resourceVersion", r.resourceVersion);
  put(ref, "fieldPath", r.fieldPath);
  Json source = Json::object();
  put(source, "component", e.sourceComponent);
  put(source, "host", e.sourceHost);
  Json j = {{"kind", "Event"}, {"apiVersion", "v1"}, {"metadata", meta}, {"involvedObject", ref},
            {"source", source}, {"firstTimestamp", FormatTimestamp(e.firstTimestamp)},
            {"lastTimestamp", FormatTimestamp(e.lastTimestamp)}, {"eventTime", nullptr},
            {"reportingComponent", e.reportingController},
            {"reportingInstance", e.reportingInstance}};
  put(j, "reason", e.reason);
  put(j, "message", e.message);
  put(j, "type", e.type);
  if (e.count != 0) j["count"] = e.count;
  // No indentation, non-ASCII characters kept as they are, and malformed bytes replaced; with the
  // default error handler dump would throw on them.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(EventTest, JsonTextIsTheTreesByteForByte) {
  // The first five texts are well-formed UTF-8 and take the direct writer; the other seven make
  // allUtf8 fail and take the tree path. The NUL is added as a char because a literal converted to
  // std::string would end there.
  const std::string texts[] = {
      "External modifier is modifying volume pv-1",
      "",
      "quote \" backslash \\ slash / tab \t newline \n cr \r",
      std::string("bell \x07 backspace \b formfeed \f unit \x1f del \x7f nul ") + '\0' + "!",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf",
      "lone \xff byte",
      "cut \xe2\x82",
      "cut at the end \xf0\x9f\x98",
      "overlong \xc0\x80 and \xe0\x80\x80",
      "surrogate \xed\xa0\x80",
      "above U+10FFFF \xf4\x90\x80\x80",
      "bad continuation \xe2\x28\xa1",
  };
  for (const std::string& text : texts) {
    // The count also selects which fields are empty: 0 drops the count member and empties the
    // namespace, which is still written as "", 1 leaves out resourceVersion, and -3 leaves out the
    // source component. With the empty text, -3 therefore gives a source of {}.
    for (int32_t count : {0, 1, -3, 2147483647}) {
      SCOPED_TRACE(::testing::PrintToString(text) + " count " + std::to_string(count));
      Event e;
      e.name = "data." + text;
      e.namespace_ = count == 0 ? "" : "ns";
      e.resourceVersion = count == 1 ? "" : "12";
      e.involvedObject = {"PersistentVolumeClaim", "ns", text, "uid-1", "v1", "", text};
      e.reason = count == 1 ? text : "Reason";
      e.message = text;
      e.sourceComponent = count == -3 ? "" : "corvane";
      e.sourceHost = text;
      // Both sides call FormatTimestamp, so this test cannot notice a change of time format;
      // JsonForm does.
      e.firstTimestamp = std::chrono::sys_seconds(std::chrono::seconds(1767323045));
      e.lastTimestamp = e.firstTimestamp + std::chrono::seconds(61);
      e.count = count;
      e.type = text;
      e.reportingController = "corvane";
      e.reportingInstance = text;
      EXPECT_EQ(EventToJson(e), treeJson(e));
    }
  }
}

TEST(EventTest, ReferenceLiteral) {
  // The quote inside the name must come out escaped, and the empty fieldPath is still printed,
  // unlike in the JSON form.
  const ObjectReference ref{"PersistentVolumeClaim", "ns", "da\"ta", "uid-1", "v1", "5", ""};
  EXPECT_EQ(FormatReference(ref),
            R"(v1.ObjectReference{Kind:"PersistentVolumeClaim", Namespace:"ns", Name:"da\"ta", )"
            R"(UID:"uid-1", APIVersion:"v1", ResourceVersion:"5", FieldPath:""})");
}

TEST(EventTest, GeneratedNames) {
  // Builds only where system_clock counts in nanoseconds or finer, since a coarser clock takes no
  // implicit conversion from them.
  const auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(0x18a2b3c4d5e6f789));
  EXPECT_EQ(GenerateEventName("data", t), "data.18a2b3c4d5e6f789");
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Refused for an upper-case letter, an underscore, a leading hyphen and the length: 250 letters,
  // a dot and 16 hex digits make 267, above the limit of 253.
  for (const std::string& bad : {std::string("Data"), std::string("da_ta"), std::string("-data"), std::string(250, 'a')}) {
    SCOPED_TRACE(bad);
    const std::string name = GenerateEventName(bad, t);
    EXPECT_TRUE(std::regex_match(name, uuid)) << name;
    EXPECT_TRUE(IsDNSSubdomain(name));
  }
  // Equal arguments still give different names here, because the fallback is random and not
  // derived from the name or time.
  EXPECT_NE(GenerateEventName("Data", t), GenerateEventName("Data", t));
}

TEST(EventTest, MergeServerFields) {
  Event e;
  e.name = "a";
  e.count = 1;
  MergeServerFields(R"({"metadata":{"name":"b","resourceVersion":"77"},"count":4})", &e);
  EXPECT_EQ(e.name, "b");
  EXPECT_EQ(e.resourceVersion, "77");
  EXPECT_EQ(e.count, 4);
  // What is missing, of another type or not JSON at all changes nothing.
  for (const char* answer : {"not json", "[1]", R"({"metadata":[],"count":2.5})",
                             R"({"metadata":{"name":7,"resourceVersion":null},"count":"5"})"}) {
    SCOPED_TRACE(answer);
    // The same event passes through all four answers, so the values merged above must survive each
    // one. 2.5 is neither a signed nor an unsigned integer, and "5" is a string, so neither
    // replaces the count.
    MergeServerFields(answer, &e);
    EXPECT_EQ(e.name, "b");
    EXPECT_EQ(e.resourceVersion, "77");
    EXPECT_EQ(e.count, 4);
  }
  MergeServerFields(R"({"count":9})", &e);
  EXPECT_EQ(e.name, "b");
  EXPECT_EQ(e.count, 9);
}

}  // namespace
}  // namespace corvane::events
