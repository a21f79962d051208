#include "pkg/events/event.h"

#include <random>

#include <nlohmann/json.hpp>

#include "pkg/base/format.h"
#include "pkg/base/rfc3339.h"

namespace corvane::events {

using Json = nlohmann::json;

base::Error ReferenceFor(const kube::Object& obj, ObjectReference* out) {
  const std::optional<kube::MetaView> meta = obj.Meta();
  if (!meta) {
    return base::Errorf("object of kind %q has no metadata", std::string(obj.Kind()));
  }
  const std::string_view kind = obj.Kind();
  std::string apiVersion;
  if (kind == "PersistentVolumeClaim" || kind == "PersistentVolume" || kind == "Event") {
    apiVersion = "v1";
  } else if (kind == "Lease") {
    apiVersion = "coordination.k8s.io/v1";
  } else {
    return base::Errorf("no API version known for kind %q", std::string(kind));
  }
  *out = ObjectReference{std::string(kind),
                         std::string(meta->namespace_),
                         std::string(meta->name),
                         std::string(meta->uid),
                         apiVersion,
                         std::string(meta->resourceVersion),
                         ""};
  return {};
}

std::string FormatReference(const ObjectReference& ref) {
  return "v1.ObjectReference{Kind:" + base::Quote(ref.kind) +
         ", Namespace:" + base::Quote(ref.namespace_) + ", Name:" + base::Quote(ref.name) +
         ", UID:" + base::Quote(ref.uid) + ", APIVersion:" + base::Quote(ref.apiVersion) +
         ", ResourceVersion:" + base::Quote(ref.resourceVersion) +
         ", FieldPath:" + base::Quote(ref.fieldPath) + "}";
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  // firstTimestamp and lastTimestamp are metav1.Time: whole seconds.
  return base::FormatRfc3339(t, base::TimePrecision::kSeconds);
}

namespace {

void putIfNotEmpty(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

std::string randomUUID() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi = rng(), lo = rng();
  hi = (hi & ~0xf000ULL) | 0x4000ULL;                  // version 4
  lo = (lo & ~(0xcULL << 60)) | (0x8ULL << 60);        // variant 10
  const std::string h = base::Sprintf("%016x%016x", hi, lo);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace

std::string EventToJson(const Event& e) {
  Json meta = {{"name", e.name}, {"namespace", e.namespace_}, {"creationTimestamp", nullptr}};
  putIfNotEmpty(meta, "resourceVersion", e.resourceVersion);
  Json ref = Json::object();
  putIfNotEmpty(ref, "kind", e.involvedObject.kind);
  putIfNotEmpty(ref, "namespace", e.involvedObject.namespace_);
  putIfNotEmpty(ref, "name", e.involvedObject.name);
  putIfNotEmpty(ref, "uid", e.involvedObject.uid);
  putIfNotEmpty(ref, "apiVersion", e.involvedObject.apiVersion);
  putIfNotEmpty(ref, "resourceVersion", e.involvedObject.resourceVersion);
  putIfNotEmpty(ref, "fieldPath", e.involvedObject.fieldPath);
  Json source = Json::object();
  putIfNotEmpty(source, "component", e.sourceComponent);
  putIfNotEmpty(source, "host", e.sourceHost);
  Json j = {
      {"kind", "Event"},
      {"apiVersion", "v1"},
      {"metadata", std::move(meta)},
      {"involvedObject", std::move(ref)},
      {"source", std::move(source)},
      {"firstTimestamp", FormatTimestamp(e.firstTimestamp)},
      {"lastTimestamp", FormatTimestamp(e.lastTimestamp)},
      {"eventTime", nullptr},
      {"reportingComponent", e.reportingController},
      {"reportingInstance", e.reportingInstance},
  };
  putIfNotEmpty(j, "reason", e.reason);
  putIfNotEmpty(j, "message", e.message);
  putIfNotEmpty(j, "type", e.type);
  if (e.count != 0) j["count"] = e.count;
  // Texts that are not valid UTF-8 are written with replacement characters
  // rather than failing the whole event.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void MergeServerFields(const std::string& json, Event* event) {
  Json j = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return;
  if (auto m = j.find("metadata"); m != j.end() && m->is_object()) {
    if (auto n = m->find("name"); n != m->end() && n->is_string()) event->name = *n;
    if (auto rv = m->find("resourceVersion"); rv != m->end() && rv->is_string()) {
      event->resourceVersion = *rv;
    }
  }
  if (auto c = j.find("count"); c != j.end() && c->is_number_integer()) {
    event->count = c->get<int32_t>();
  }
}

bool IsDNSSubdomain(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Each dot-separated label: lower-case alphanumerics and '-', starting and
  // ending with an alphanumeric.
  size_t start = 0;
  while (true) {
    size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    if (end == start || !alnum(name[start]) || !alnum(name[end - 1])) return false;
    for (size_t i = start; i < end; ++i) {
      if (!alnum(name[i]) && name[i] != '-') return false;
    }
    if (end == name.size()) return true;
    start = end + 1;
  }
}

std::string GenerateEventName(const std::string& refName, std::chrono::system_clock::time_point t) {
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::string name = base::Sprintf("%s.%x", refName, nanos);
  if (!IsDNSSubdomain(name)) name = randomUUID();
  return name;
}

}  // namespace corvane::events
