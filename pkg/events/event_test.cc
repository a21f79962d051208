/*
 * Checks the text forms of events and references, the naming of events and the merging of server
 * answers. The functions are called directly with fixed times, so expected texts can be written
 * out in full; only the random names are matched by pattern.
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
  // The 999 milliseconds show that the fraction is cut off, not rounded up: the text ends in 05,
  // and 61 seconds later in 06.
  e.firstTimestamp = std::chrono::sys_seconds(std::chrono::seconds(1767323045)) +
                     std::chrono::milliseconds(999);
  e.lastTimestamp = e.firstTimestamp + std::chrono::seconds(61);
  e.count = 1;
  e.type = "Normal";
  e.reportingController = "corvane-disk-driver";

  // The empty fieldPath, host and resourceVersion must be absent, while the empty
  // reportingInstance and the null times must be present.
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
  EXPECT_EQ(Json::parse(EventToJson(e)), want);
}

TEST(EventTest, ReferenceLiteral) {
  // The quote in the name must come out escaped, or the literal would end early.
  const ObjectReference ref{"PersistentVolumeClaim", "ns", "da\"ta", "uid-1", "v1", "5", ""};
  EXPECT_EQ(FormatReference(ref),
            R"(v1.ObjectReference{Kind:"PersistentVolumeClaim", Namespace:"ns", Name:"da\"ta", )"
            R"(UID:"uid-1", APIVersion:"v1", ResourceVersion:"5", FieldPath:""})");
}

TEST(EventTest, GeneratedNames) {
  // Compiles only where system_clock counts in nanoseconds or finer, as the conversion is
  // implicit.
  const auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(0x18a2b3c4d5e6f789));
  EXPECT_EQ(GenerateEventName("data", t), "data.18a2b3c4d5e6f789");
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // An upper-case letter, an underscore, a leading hyphen, and a name too long only once the
  // suffix is added: 250 + 17 = 267, above 253.
  for (const std::string& bad : {std::string("Data"), std::string("da_ta"), std::string("-data"), std::string(250, 'a')}) {
    SCOPED_TRACE(bad);
    const std::string name = GenerateEventName(bad, t);
    EXPECT_TRUE(std::regex_match(name, uuid)) << name;
    EXPECT_TRUE(IsDNSSubdomain(name));
  }
  // Equal arguments still give different names here, because the fallback does not depend on them.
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
  // Text that does not parse must leave the values merged before untouched.
  MergeServerFields("not json", &e);
  EXPECT_EQ(e.name, "b");
}

}  // namespace
}  // namespace corvane::events
