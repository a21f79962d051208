#include "pkg/events/event.h"

#include <random>

#include <nlohmann/json.hpp>
#include <simdjson.h>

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

// Empty fields are written too, as "", unlike in the JSON form, which drops them from the
// reference.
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
  // One generator per thread, seeded on its first use there, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi = rng(), lo = rng();
  // The low four hex digits of hi form the third group; bits 12 to 15 are its first digit, which
  // becomes 4.
  hi = (hi & ~0xf000ULL) | 0x4000ULL;                  // version 4
  // Sets the top two bits of lo to 10, so the fourth group starts with 8, 9, a or b.
  lo = (lo & ~(0xcULL << 60)) | (0x8ULL << 60);        // variant 10
  // Zero padding keeps the length at 32 digits, on which the fixed cuts into 8, 4, 4, 4 and 12
  // rely.
  const std::string h = base::Sprintf("%016x%016x", hi, lo);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF): the texts the direct writer below takes as they
// are.
bool isUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    auto cont = [&](ptrdiff_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return end - p > i && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF &&
               cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2)) {
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4 &&
               cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3)) {
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// A JSON string literal as nlohmann::json writes one (dump without
// ensure_ascii): the seven short escapes, other control characters as
// \u00xx, everything else as it is. `s` must be well-formed UTF-8.
void appendQuoted(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xf]);
    }
  }
  out->append(s.data() + run, s.size() - run);
  out->push_back('"');
}

// Members of one object, written in the order the caller gives them, which
// must be the order of their keys (nlohmann::json sorts them).
class objectWriter {
 public:
  explicit objectWriter(std::string* out) : out_(out) { out_->push_back('{'); }
  void String(std::string_view key, std::string_view value) {
    Key(key);
    appendQuoted(out_, value);
  }
  void StringIfNotEmpty(std::string_view key, std::string_view value) {
    if (!value.empty()) String(key, value);
  }
  void Raw(std::string_view key, std::string_view value) {
    Key(key);
    out_->append(value);
  }
  // Starts a member whose value the caller writes next.
  void Key(std::string_view key) {
    if (!first_) out_->push_back(',');
    first_ = false;
    appendQuoted(out_, key);
    out_->push_back(':');
  }
  void End() { out_->push_back('}'); }

 private:
  std::string* const out_;
  bool first_ = true;
};

// The event as the nlohmann::json tree below writes it, without building
// the tree. Only for events whose texts are all well-formed UTF-8.
std::string writeEvent(const Event& e) {
  std::string out;
  out.reserve(512 + e.message.size());
  objectWriter j(&out);
  j.String("apiVersion", "v1");
  if (e.count != 0) j.Raw("count", std::to_string(e.count));
  j.Raw("eventTime", "null");
  j.String("firstTimestamp", FormatTimestamp(e.firstTimestamp));
  j.Key("involvedObject");
  {
    const ObjectReference& r = e.involvedObject;
    objectWriter ref(&out);
    ref.StringIfNotEmpty("apiVersion", r.apiVersion);
    ref.StringIfNotEmpty("fieldPath", r.fieldPath);
    ref.StringIfNotEmpty("kind", r.kind);
    ref.StringIfNotEmpty("name", r.name);
    ref.StringIfNotEmpty("namespace", r.namespace_);
    ref.StringIfNotEmpty("resourceVersion", r.resourceVersion);
    ref.StringIfNotEmpty("uid", r.uid);
    ref.End();
  }
  j.String("kind", "Event");
  j.String("lastTimestamp", FormatTimestamp(e.lastTimestamp));
  j.StringIfNotEmpty("message", e.message);
  j.Key("metadata");
  {
    objectWriter meta(&out);
    meta.Raw("creationTimestamp", "null");
    meta.String("name", e.name);
    meta.String("namespace", e.namespace_);
    meta.StringIfNotEmpty("resourceVersion", e.resourceVersion);
    meta.End();
  }
  j.StringIfNotEmpty("reason", e.reason);
  j.String("reportingComponent", e.reportingController);
  j.String("reportingInstance", e.reportingInstance);
  j.Key("source");
  {
    objectWriter source(&out);
    source.StringIfNotEmpty("component", e.sourceComponent);
    source.StringIfNotEmpty("host", e.sourceHost);
    source.End();
  }
  j.StringIfNotEmpty("type", e.type);
  j.End();
  return out;
}

bool allUtf8(const Event& e) {
  const ObjectReference& r = e.involvedObject;
  for (const std::string* s :
       {&e.name, &e.namespace_, &e.resourceVersion, &r.kind, &r.namespace_, &r.name, &r.uid,
        &r.apiVersion, &r.resourceVersion, &r.fieldPath, &e.reason, &e.message,
        &e.sourceComponent, &e.sourceHost, &e.type, &e.reportingController,
        &e.reportingInstance}) {
    if (!isUtf8(*s)) return false;
  }
  return true;
}

}  // namespace

std::string EventToJson(const Event& e) {
  // Written directly: the same text as the tree's, at a fraction of the
  // allocations. The tree stays for texts that are not well-formed UTF-8,
  // whose replacement characters it places.
  if (allUtf8(e)) return writeEvent(e);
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
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json).get(root) != simdjson::SUCCESS) return;
  simdjson::dom::object o;
  if (root.get_object().get(o) != simdjson::SUCCESS) return;
  simdjson::dom::object meta;
  if (o["metadata"].get_object().get(meta) == simdjson::SUCCESS) {
    std::string_view v;
    if (meta["name"].get_string().get(v) == simdjson::SUCCESS) event->name = v;
    if (meta["resourceVersion"].get_string().get(v) == simdjson::SUCCESS) {
      event->resourceVersion = v;
    }
  }
  // Any integer, as the events API writes it; a count written as a
  // fraction is not one.
  simdjson::dom::element count;
  if (o["count"].get(count) == simdjson::SUCCESS) {
    if (count.is_int64()) {
      event->count = static_cast<int32_t>(int64_t(count));
    } else if (count.is_uint64()) {
      event->count = static_cast<int32_t>(uint64_t(count));
    }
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
    // An empty label is tested first, before its characters are read. It catches leading, doubled
    // and trailing dots: for "a." the second label starts at 2, the end of the name, so start
    // equals end.
    if (end == start || !alnum(name[start]) || !alnum(name[end - 1])) return false;
    for (size_t i = start; i < end; ++i) {
      if (!alnum(name[i]) && name[i] != '-') return false;
    }
    if (end == name.size()) return true;
    // May equal the size of the name after a trailing dot; find then returns npos and the next
    // round rejects the empty label.
    start = end + 1;
  }
}

std::string GenerateEventName(const std::string& refName, std::chrono::system_clock::time_point t) {
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The same object at the same nanosecond gives the same name. A time of 16 hex digits adds 17
  // characters with the dot, so a refName of up to 236 fits into the 253 allowed.
  std::string name = base::Sprintf("%s.%x", refName, nanos);
  // Catches a refName with characters not allowed, such as upper case, as well as one that is too
  // long.
  if (!IsDNSSubdomain(name)) name = randomUUID();
  return name;
}

}  // namespace corvane::events
