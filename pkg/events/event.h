// The core/v1 Event as the recorder builds it, the reference to the object it
// is about, and their text forms: the JSON the events API takes and the Go
// structure literal of the logging watcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/base/error.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::events {

// v1.ObjectReference.
struct ObjectReference {
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string uid;
  std::string apiVersion;
  std::string resourceVersion;
  std::string fieldPath;
};

struct Event {
  // metadata
  std::string name;
  std::string namespace_;
  std::string resourceVersion;

  ObjectReference involvedObject;
  std::string reason;
  std::string message;
  std::string sourceComponent;
  std::string sourceHost;
  std::chrono::system_clock::time_point firstTimestamp;
  std::chrono::system_clock::time_point lastTimestamp;
  int32_t count = 0;
  std::string type;
  std::string reportingController;  // "reportingComponent" in JSON
  std::string reportingInstance;
};

// The reference to a typed cluster object (kind and API version from its
// kind, the rest from its metadata). Fails for objects without metadata and
// kinds this system does not know.
base::Error ReferenceFor(const kube::Object& obj, ObjectReference* out);

// The reference as Go's %#v writes it:
// v1.ObjectReference{Kind:"PersistentVolumeClaim", Namespace:"ns", ...}.
std::string FormatReference(const ObjectReference& ref);

// The event in the events API's JSON form.
std::string EventToJson(const Event& event);

// Takes the server-assigned fields (name, resourceVersion, count) of an
// answer of the events API into `event`; fields the answer lacks stay.
void MergeServerFields(const std::string& json, Event* event);

// A time as RFC 3339 in UTC with whole seconds ("2026-01-02T03:04:05Z").
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// "<refName>.<unix nanoseconds in lower-case hex>", or a random UUID when
// that is not a valid object name.
std::string GenerateEventName(const std::string& refName, std::chrono::system_clock::time_point t);

// Whether `name` is a DNS subdomain (the rule for names of most objects).
bool IsDNSSubdomain(const std::string& name);

}  // namespace corvane::events
