/*
 * Keeps the simulator's objects in memory, one map per resource type, together with the history of
 * changes that watches are served from. A write checks its input, takes the next value of one
 * version counter shared by all types, stores a fresh copy of the object and appends one event,
 * which wakes waiting watches. Lists read the maps or a kept snapshot of an earlier page, while
 * watches begin with StartWatch, loop on NextEvents and finish with EndWatch. One mutex guards
 * this state, and methods whose names end in Locked expect the caller to hold it. History and maps
 * stay in step only because every step of the version counter is followed by exactly one recorded
 * event.
 */
#include "tools/apiserver-sim/store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "pkg/base/rfc3339.h"

namespace corvane::sim {

namespace {

using json = nlohmann::json;

std::string NowRfc3339() { return base::FormatRfc3339(std::chrono::system_clock::now()); }

// A lowercase RFC 1123 subdomain (or label, without dots), as object and
// namespace names must be.
std::string NameProblem(const std::string& name, bool label) {
  // A label may have 63 characters and a subdomain 253. The result is the problem as text, or ""
  // when the name is fine.
  size_t max = label ? 63 : 253;
  if (name.empty()) return "name or generateName is required";
  if (name.size() > max) {
    return "must be no more than " + std::to_string(max) + " characters";
  }
  // True while the current dot-separated part still lacks a first letter or digit. Any violation
  // also leaves it true, so the one test after the loop catches bad characters, empty parts and a
  // trailing dot alike: "a." ends with start set again and is refused.
  bool start = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '.' && !label) {
      if (start) break;  // empty part
      start = true;
      continue;
    }
    // A dash is fine only inside a part: "a-b" and "a--b" pass, while "-a", "a-" and "a-.b" fall
    // through to the failure below.
    if (c == '-' && !start && i + 1 < name.size() && name[i + 1] != '.') continue;
    if (alnum) {
      start = false;
      continue;
    }
    start = true;
    break;
  }
  if (start) {
    return std::string("a lowercase RFC 1123 ") + (label ? "label" : "subdomain") +
           " must consist of lower case alphanumeric characters, '-'" + (label ? "" : " or '.'") +
           ", and must start and end with an alphanumeric character";
  }
  return "";
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Encodes without '=' padding. Old bits shift out of the top of buf, which is harmless because
// fewer than 8 unused bits are ever carried over. For the single byte "a" (97), 97 >> 2 = 24 gives
// 'Y', and the two bits left, padded with zeros, make 16, 'Q'.
std::string Base64UrlEncode(std::string_view in) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : in) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kB64[(buf >> bits) & 63];
    }
  }
  if (bits > 0) out += kB64[(buf << (6 - bits)) & 63];
  return out;
}

// Accepts both the URL-safe and the standard alphabet and stops at the first '='. Bits left over
// at the end that do not fill a byte are dropped, so "YQ" gives back "a". On failure, out may hold
// the part decoded so far.
bool Base64UrlDecode(std::string_view in, std::string* out) {
  out->clear();
  uint32_t buf = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = std::strchr(kB64, c);
    if (c == '+') p = kB64 + 62;
    if (c == '/') p = kB64 + 63;
    // strchr also finds the terminating NUL of the table, so a NUL in the input needs a test of
    // its own; without it, it would count as digit 64.
    if (p == nullptr || c == '\0') return false;
    buf = (buf << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return true;
}

bool ParseVersion(const std::string& s, uint64_t* out) {
  // Nineteen digits at most, so the sum cannot overflow: the largest, 9999999999999999999, still
  // fits in 64 bits. Signs and spaces are refused, and out is left alone on failure.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// The fields an object sets, in the FieldsV1 form of managedFields.
json FieldSet(const json& value) {
  // Values that are not objects, arrays included, become an empty object and end the recursion:
  // {"a":{"b":1}} turns into {"f:a":{"f:b":{}}}.
  json out = json::object();
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.items()) {
    out["f:" + k] = FieldSet(v);
  }
  return out;
}

// A missing field and one that is not a string both read as "", so callers treat a numeric name,
// for example, as no name at all.
std::string StringField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Parses a request body that must hold one object of `type`, and takes its
// kind and apiVersion off after checking them.
ApiStatus CheckObject(const ResourceType& type, json obj, json* out);

ApiStatus DecodeObject(const ResourceType& type, std::string_view body, json* out) {
  return CheckObject(type, json::parse(body, nullptr, /*allow_exceptions=*/false), out);
}

ApiStatus CheckObject(const ResourceType& type, json obj, json* out) {
  // Unparsable text arrives here as a discarded value, since the callers parse without exceptions;
  // the same answer covers it and valid JSON of another shape.
  if (obj.is_discarded() || !obj.is_object()) {
    return ApiStatus::BadRequest("the body of the request is not a JSON object");
  }
  std::string kind = StringField(obj, "kind");
  // Kind and apiVersion are optional in a body; they are refused only when given and different.
  if (!kind.empty() && kind != type.kind) {
    return ApiStatus::BadRequest("the kind in the data (" + kind +
                                 ") does not match the expected kind (" + std::string(type.kind) +
                                 ")");
  }
  std::string api_version = StringField(obj, "apiVersion");
  if (!api_version.empty() && api_version != type.ApiVersion()) {
    return ApiStatus::BadRequest("the API version in the data (" + api_version +
                                 ") does not match the expected API version (" + type.ApiVersion() +
                                 ")");
  }
  if (obj.contains("metadata") && !obj["metadata"].is_object()) {
    return ApiStatus::BadRequest("metadata is not an object");
  }
  // Stored bodies leave both fields out, because FullJson puts them back from the type. Metadata
  // is made sure to exist so that later steps can use it as an object without asking.
  obj.erase("kind");
  obj.erase("apiVersion");
  if (!obj.contains("metadata")) obj["metadata"] = json::object();
  *out = std::move(obj);
  return {};
}

// The object without the fields every write sets anew, for telling no-op
// updates apart.
json Comparable(json obj) {
  // Without this, an update that sends back the stored object with an older or missing version
  // would look like a change.
  if (obj.contains("metadata") && obj["metadata"].is_object()) {
    obj["metadata"].erase("resourceVersion");
    obj["metadata"].erase("managedFields");
  }
  return obj;
}

}  // namespace

// Splices kind and apiVersion in front of the stored text without parsing it. The body's own
// opening brace is skipped by appending from index 1, and the comma is left out for "{}", whose
// size is 2: {"a":1} becomes {"kind":"K","apiVersion":"v1","a":1}.
std::string Object::FullJson() const {
  std::string out;
  out.reserve(body.size() + 64);
  out += "{\"kind\":\"";
  out += type->kind;
  out += "\",\"apiVersion\":\"";
  out += type->ApiVersion();
  out += "\"";
  if (body.size() > 2) out += ",";
  out.append(body, 1, std::string::npos);
  return out;
}

const char* EventTypeName(EventType type) {
  switch (type) {
    case EventType::kAdded:
      return "ADDED";
    case EventType::kModified:
      return "MODIFIED";
    case EventType::kDeleted:
      return "DELETED";
  }
  return "";
}

// The random source is seeded afresh, so UIDs and generated names differ between runs. The
// namespaces made here use up versions and leave events like any later write.
Store::Store(StoreOptions options) : options_(options), random_(std::random_device{}()) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    EnsureNamespaceLocked(ns, "apiserver-sim");
  }
}

// The slash after the namespace lets List and StartWatch select one namespace by prefix: "a/"
// matches "a/x" but not "ab/x". Object names cannot contain a slash, since NameProblem refuses it.
std::string Store::Key(const ResourceType& type, const std::string& ns, const std::string& name) {
  return type.namespaced ? ns + "/" + name : name;
}

// Maps are found by the address of the type, so callers must pass the one shared ResourceType
// instance, not a copy. The first use of a type creates its empty map.
Store::ObjectMap& Store::MapOf(const ResourceType& type) { return objects_[&type]; }

std::string Store::NewUidLocked() {
  uint64_t a = random_(), b = random_();
  // Bits 12 to 15 of a become 4, the first digit of the third group. The two top bits of b become
  // 10, so the fourth group starts with 8, 9, a or b.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant
  char buf[40];
  std::snprintf(
      buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx",
      static_cast<unsigned long long>(a >> 32), static_cast<unsigned long long>((a >> 16) & 0xffff),
      static_cast<unsigned long long>(a & 0xffff), static_cast<unsigned long long>(b >> 48),
      static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// Adds an entry naming the fields the whole object now has, not just those this write changed. Of
// the metadata, only the four fields listed below are counted.
void Store::SetManagedFieldsLocked(json& obj, const std::string& manager,
                                   const std::string& operation) {
  if (!options_.managed_fields) return;
  json fields = json::object();
  for (const auto& [k, v] : obj.items()) {
    if (k == "metadata") {
      json meta = json::object();
      for (const char* m : {"labels", "annotations", "finalizers", "ownerReferences"}) {
        if (v.contains(m)) meta[std::string("f:") + m] = FieldSet(v[m]);
      }
      if (!meta.empty()) fields["f:metadata"] = meta;
    } else {
      fields["f:" + k] = FieldSet(v);
    }
  }
  json entry = {{"manager", manager.empty() ? "unknown" : manager},
                {"operation", operation},
                {"apiVersion", "v1"},
                {"time", NowRfc3339()},
                {"fieldsType", "FieldsV1"},
                {"fieldsV1", fields}};
  json list = json::array();
  auto& meta = obj["metadata"];
  if (meta.contains("managedFields") && meta["managedFields"].is_array()) {
    for (const auto& e : meta["managedFields"]) {
      // The manager's earlier entry for the same operation is left out because the new one
      // replaces it; entries of other managers are carried over. The list therefore does not grow
      // when one client writes repeatedly.
      if (!(e.is_object() && StringField(e, "manager") == entry["manager"] &&
            StringField(e, "operation") == operation)) {
        list.push_back(e);
      }
    }
  }
  list.push_back(std::move(entry));
  meta["managedFields"] = std::move(list);
}

void Store::RecordLocked(EventType type, ObjectPtr object) {
  // The braces evaluate from left to right, so the version is read before the pointer is moved
  // away.
  history_.push_back(HistoryEvent{object->rv, type, std::move(object)});
  while (history_.size() > options_.history_limit) {
    // Remembers the newest version dropped, so history_ starts at compacted_rv_ + 1. With a limit
    // of 3, recording version 4 after 1, 2 and 3 drops 1 and sets this to 1. NextEvents computes
    // its index from this rule.
    compacted_rv_ = history_.front().rv;
    history_.pop_front();
  }
  changed_.notify_all();
}

// The caller must already have raised rv_ and written it into the metadata, as the object takes
// its version from rv_. Each write builds a new Object, so pointers held by lists, snapshots and
// history go on showing the state they were taken at.
ObjectPtr Store::StoreLocked(const ResourceType& type, json obj, EventType event) {
  auto o = std::make_shared<Object>();
  o->type = &type;
  const auto& meta = obj["metadata"];
  o->ns = StringField(meta, "namespace");
  o->name = StringField(meta, "name");
  o->rv = rv_;
  if (meta.contains("labels") && meta["labels"].is_object()) {
    for (const auto& [k, v] : meta["labels"].items()) {
      if (v.is_string()) o->labels[k] = v.get<std::string>();
    }
  }
  // Invalid UTF-8 is replaced rather than thrown on, so a badly encoded text cannot abort a write
  // after the version was raised.
  o->body = obj.dump(-1, ' ', false, json::error_handler_t::replace);
  ObjectPtr ptr = o;
  auto& map = MapOf(type);
  // A deleted object leaves the map, but its event still carries the final state under the
  // deletion's own version.
  if (event == EventType::kDeleted) {
    map.erase(Key(type, o->ns, o->name));
  } else {
    map[Key(type, o->ns, o->name)] = ptr;
  }
  RecordLocked(event, ptr);
  return ptr;
}

void Store::EnsureNamespaceLocked(const std::string& ns, const std::string& manager) {
  const auto& type = NamespaceResource();
  // Namespace keys are bare names, so the count needs no prefix. An empty or existing namespace
  // uses up no version.
  if (ns.empty() || MapOf(type).count(ns) > 0) return;
  json obj = {{"metadata", {{"name", ns}}},
              {"spec", {{"finalizers", {"kubernetes"}}}},
              {"status", {{"phase", "Active"}}}};
  ++rv_;
  obj["metadata"]["uid"] = NewUidLocked();
  obj["metadata"]["resourceVersion"] = std::to_string(rv_);
  obj["metadata"]["creationTimestamp"] = NowRfc3339();
  obj["metadata"]["labels"] = {{"kubernetes.io/metadata.name", ns}};
  SetManagedFieldsLocked(obj, manager, "Update");
  StoreLocked(type, std::move(obj), EventType::kAdded);
}

ApiStatus Store::Get(const ResourceType& type, const std::string& ns, const std::string& name,
                     ObjectPtr* out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& map = MapOf(type);
  auto it = map.find(Key(type, ns, name));
  if (it == map.end()) return ApiStatus::NotFound(type, name);
  *out = it->second;
  return {};
}

ApiStatus Store::List(const ResourceType& type, const ListOptions& options, ListResult* out) {
  std::string start_after;
  uint64_t list_rv = 0;
  uint64_t snapshot_id = 0;
  if (!options.continue_token.empty()) {
    std::string raw;
    json token;
    if (Base64UrlDecode(options.continue_token, &raw)) {
      token = json::parse(raw, nullptr, false);
    }
    // A failed decode leaves token null and a failed parse leaves it discarded; neither is an
    // object, so both end here. Negative versions fail the unsigned test.
    if (!token.is_object() || !token.contains("rv") || !token["rv"].is_number_unsigned() ||
        !token.contains("start") || !token["start"].is_string() ||
        (token.contains("snapshot") && !token["snapshot"].is_number_unsigned())) {
      return ApiStatus::BadRequest(
          "continue key is not valid: incorrect encoded start "
          "resourceVersion (version meta.k8s.io/v1)");
    }
    list_rv = token["rv"].get<uint64_t>();
    start_after = token["start"].get<std::string>();
    snapshot_id = token.value("snapshot", uint64_t{0});
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before looking for a snapshot, so compaction past the list's version ends the paging
  // even if its snapshot is still there.
  if (!options.continue_token.empty() && list_rv < compacted_rv_) {
    return ApiStatus::Expired(
        "The provided continue parameter is too old to display a consistent list result. You "
        "can start a new list without the continue parameter.");
  }
  // The first page fixes the version; later pages repeat it from the token, so a client sees one
  // version for the whole list.
  if (options.continue_token.empty()) list_rv = rv_;
  out->items.clear();
  out->continue_token.clear();
  out->rv = list_rv;
  auto key_of = [&type](const ObjectPtr& o) { return Key(type, o->ns, o->name); };

  // The matching objects from `start_after` on: from the list's snapshot
  // when it is still kept, else from the current state.
  std::shared_ptr<const std::vector<ObjectPtr>> matching;
  auto snap = snapshots_.find(snapshot_id);
  if (snapshot_id != 0 && snap != snapshots_.end()) {
    matching = snap->second;
  } else {
    auto all = std::make_shared<std::vector<ObjectPtr>>();
    auto& map = MapOf(type);
    std::string prefix = type.namespaced && !options.ns.empty() ? options.ns + "/" : "";
    // The upper bound starts strictly after the last key sent, which also works when that object
    // has been deleted since.
    auto it = start_after.empty() ? map.lower_bound(prefix) : map.upper_bound(start_after);
    if (!start_after.empty() && start_after.compare(0, prefix.size(), prefix) != 0) {
      it = map.lower_bound(prefix);  // a token of another namespace starts from the top
    }
    for (; it != map.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      const Object& o = *it->second;
      if (options.selector.Matches(o.ns, o.name, o.labels, o.body)) all->push_back(it->second);
    }
    matching = std::move(all);
  }
  auto begin = matching->begin();
  // A snapshot holds the whole list, so the keys already sent are skipped by binary search; this
  // relies on its order being the map's key order. With keys a to e and a limit of 2, the second
  // page has start "b" and begins at c.
  if (!start_after.empty()) {
    begin =
        std::upper_bound(matching->begin(), matching->end(), start_after,
                         [&](const std::string& k, const ObjectPtr& o) { return k < key_of(o); });
  }
  // A limit of 0 or less means everything. In the same example 3 keys remain at c and 2 are taken;
  // the third page has 1 left and takes it.
  size_t remaining = static_cast<size_t>(matching->end() - begin);
  size_t take =
      options.limit > 0 ? std::min(remaining, static_cast<size_t>(options.limit)) : remaining;
  out->items.assign(begin, begin + static_cast<long>(take));
  // Equality also covers a last page that is exactly full, so no token leads to an empty page.
  if (take == remaining) {
    if (snapshot_id != 0) snapshots_.erase(snapshot_id);  // the last page: done with it
    return {};
  }
  if (options.continue_token.empty()) {
    // Later pages are served from this state of the list, as a real server
    // serves them from the list's version. A few lists are kept at a time.
    snapshot_id = ++last_snapshot_;
    // The snapshot shares the object pointers, not copies of the bodies. Ids count up, so the loop
    // below drops the oldest list first; a later page of that list is then built from the current
    // state.
    snapshots_[snapshot_id] = matching;
    while (snapshots_.size() > kMaxSnapshots) snapshots_.erase(snapshots_.begin());
  }
  json token = {{"v", "meta.k8s.io/v1"},
                {"rv", list_rv},
                {"start", key_of(out->items.back())},
                {"snapshot", snapshot_id}};
  out->continue_token = Base64UrlEncode(token.dump());
  return {};
}

ApiStatus Store::Create(const ResourceType& type, const std::string& ns, std::string_view body,
                        const std::string& manager, ObjectPtr* out) {
  return CreateObject(type, ns, json::parse(body, nullptr, /*allow_exceptions=*/false), manager,
                      out);
}

// The checks run before anything is changed: a refused object uses up no version, leaves no event
// and does not bring its namespace into being.
ApiStatus Store::CreateObject(const ResourceType& type, const std::string& ns, json object,
                              const std::string& manager, ObjectPtr* out) {
  json obj;
  if (auto st = CheckObject(type, std::move(object), &obj); !st.ok()) return st;
  auto& meta = obj["metadata"];
  std::string body_ns = StringField(meta, "namespace");
  if (type.namespaced) {
    if (!body_ns.empty() && body_ns != ns) {
      return ApiStatus::BadRequest(
          "the namespace of the provided object does not match the namespace sent on the "
          "request");
    }
    // StoreLocked takes the namespace from the metadata, so it must be filled in even when the
    // body left it out, and removed for types without namespaces.
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::string name = StringField(meta, "name");
  std::string generate = StringField(meta, "generateName");
  // A given name wins over generateName. A generated name that is already taken is not tried
  // again: the caller gets AlreadyExists.
  if (name.empty() && !generate.empty()) {
    static const char kChars[] = "bcdfghjklmnpqrstvwxz2456789";
    name = generate;
    // The size less one keeps the terminating NUL out of the choice.
    for (int i = 0; i < 5; ++i) name += kChars[random_() % (sizeof kChars - 1)];
    meta["name"] = name;
  }
  // Namespace names must be labels, without dots; other names may be subdomains.
  std::string problem = NameProblem(name, &type == &NamespaceResource());
  if (!problem.empty()) {
    return ApiStatus::Invalid(type, name,
                              name.empty()
                                  ? "metadata.name: Required value: " + problem
                                  : "metadata.name: Invalid value: \"" + name + "\": " + problem);
  }
  if (MapOf(type).count(Key(type, ns, name)) > 0) return ApiStatus::AlreadyExists(type, name);
  // A missing namespace is created first and takes the earlier version: with rv_ at 40, the
  // namespace becomes 41 and the object 42, so a watcher sees them in that order.
  if (type.namespaced) EnsureNamespaceLocked(ns, manager);
  ++rv_;
  meta["uid"] = NewUidLocked();
  meta["resourceVersion"] = std::to_string(rv_);
  meta["creationTimestamp"] = NowRfc3339();
  // These fields belong to the server. A deletionTimestamp accepted from the body would make the
  // object count as being deleted from the start.
  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  meta.erase("managedFields");
  if (&type == &NamespaceResource()) obj["status"] = {{"phase", "Active"}};
  SetManagedFieldsLocked(obj, manager, "Update");
  *out = StoreLocked(type, std::move(obj), EventType::kAdded);
  return {};
}

// The common end of updates and patches. The caller has already merged in the fields the server
// owns, so a difference found here is a real change.
ApiStatus Store::CommitUpdateLocked(const ResourceType& type, const ObjectPtr& old, json obj,
                                    const std::string& manager, ObjectPtr* out) {
  json old_obj = json::parse(old->body);
  if (Comparable(obj) == Comparable(old_obj)) {
    *out = old;  // nothing changed: no new version, no event
    return {};
  }
  ++rv_;
  auto& meta = obj["metadata"];
  meta["resourceVersion"] = std::to_string(rv_);
  SetManagedFieldsLocked(obj, manager, "Update");
  // This is where a deletion held back by finalizers completes: once the last one is gone from an
  // object with a deletionTimestamp, the write removes it and reports a deletion instead of a
  // modification. A finalizers field that is not an array counts as none.
  bool finished = meta.contains("deletionTimestamp") &&
                  (!meta.contains("finalizers") || !meta["finalizers"].is_array() ||
                   meta["finalizers"].empty());
  *out = StoreLocked(type, std::move(obj), finished ? EventType::kDeleted : EventType::kModified);
  return {};
}

// Decides which parts of the incoming object count. A status write takes only its status; an
// ordinary write takes the rest and keeps the stored status if the type has one.
ApiStatus Store::WriteLocked(const ResourceType& type, const std::string& ns,
                             const std::string& name, json obj, bool status,
                             const std::string& manager, ObjectPtr* out) {
  auto& map = MapOf(type);
  auto it = map.find(Key(type, ns, name));
  if (it == map.end()) return ApiStatus::NotFound(type, name);
  ObjectPtr old = it->second;
  auto& meta = obj["metadata"];
  std::string body_name = StringField(meta, "name");
  if (body_name != name) {
    return ApiStatus::BadRequest("the name of the object (" + body_name +
                                 ") does not match the name on the URL (" + name + ")");
  }
  std::string body_ns = StringField(meta, "namespace");
  if (type.namespaced && !body_ns.empty() && body_ns != ns) {
    return ApiStatus::BadRequest(
        "the namespace of the provided object does not match the namespace sent on the request");
  }
  std::string rv = StringField(meta, "resourceVersion");
  // Optimistic locking: a client that names a version must name the current one, while leaving it
  // out overwrites whatever is stored.
  if (!rv.empty() && rv != std::to_string(old->rv)) return ApiStatus::Conflict(type, name);

  json old_obj = json::parse(old->body);
  json next;
  if (status) {
    next = old_obj;
    if (obj.contains("status")) {
      next["status"] = obj["status"];
    } else {
      // A status write without a status clears the stored one.
      next.erase("status");
    }
  } else {
    next = std::move(obj);
    if (type.has_status) {
      if (old_obj.contains("status")) {
        next["status"] = old_obj["status"];
      } else {
        next.erase("status");
      }
    }
    // What the server owns stays as it is.
    auto& nm = next["metadata"];
    // Fields the stored object lacks are erased from the new one too, so a client can neither
    // invent a deletionTimestamp nor cancel a deletion by leaving it out.
    const auto& om = old_obj["metadata"];
    for (const char* k : {"uid", "creationTimestamp", "deletionTimestamp",
                          "deletionGracePeriodSeconds", "namespace", "generateName"}) {
      if (om.contains(k)) {
        nm[k] = om[k];
      } else {
        nm.erase(k);
      }
    }
    if (om.contains("managedFields")) nm["managedFields"] = om["managedFields"];
  }
  return CommitUpdateLocked(type, old, std::move(next), manager, out);
}

ApiStatus Store::Update(const ResourceType& type, const std::string& ns, const std::string& name,
                        std::string_view body, bool status, const std::string& manager,
                        ObjectPtr* out) {
  json obj;
  // Decoding needs no shared state, so it is done before the lock is taken.
  if (auto st = DecodeObject(type, body, &obj); !st.ok()) return st;
  std::lock_guard<std::mutex> lock(mu_);
  return WriteLocked(type, ns, name, std::move(obj), status, manager, out);
}

ApiStatus Store::Patch(const ResourceType& type, const std::string& ns, const std::string& name,
                       PatchType patch_type, std::string_view patch, bool status,
                       const std::string& manager, ObjectPtr* out) {
  // The lock is held from reading the object to storing the result, so no other write can slip in
  // between and be lost.
  std::lock_guard<std::mutex> lock(mu_);
  auto& map = MapOf(type);
  auto it = map.find(Key(type, ns, name));
  if (it == map.end()) return ApiStatus::NotFound(type, name);
  // The patch is applied to the full form, with kind, apiVersion and resourceVersion. A patch that
  // leaves the version alone thus passes the conflict check in WriteLocked, and one that sets it
  // makes the write conditional.
  json original = json::parse(it->second->FullJson());
  json patched;
  if (auto st = ApplyPatch(patch_type, original, patch, &patched); !st.ok()) return st;
  // Must come before the value() calls below, which throw on anything but an object.
  if (!patched.is_object() || (patched.contains("metadata") && !patched["metadata"].is_object())) {
    return ApiStatus::Invalid(type, name, "the patched object is not a valid object");
  }
  // A removed field reads as null and so differs from the original, which means dropping kind is
  // refused just like changing it.
  if (patched.value("kind", json()) != original["kind"] ||
      patched.value("apiVersion", json()) != original["apiVersion"]) {
    return ApiStatus::BadRequest("a patch may not change kind or apiVersion");
  }
  patched.erase("kind");
  patched.erase("apiVersion");
  if (!patched.contains("metadata")) patched["metadata"] = json::object();
  return WriteLocked(type, ns, name, std::move(patched), status, manager, out);
}

// Deletes at once when there are no finalizers; otherwise it only marks the object, and
// CommitUpdateLocked removes it when a later write clears them. An empty body means no options.
ApiStatus Store::Delete(const ResourceType& type, const std::string& ns, const std::string& name,
                        std::string_view body, ObjectPtr* out) {
  json options = json::object();
  if (!body.empty()) {
    options = json::parse(body, nullptr, false);
    if (options.is_discarded() || !options.is_object()) {
      return ApiStatus::BadRequest("the body of the request is not a DeleteOptions object");
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto& map = MapOf(type);
  auto it = map.find(Key(type, ns, name));
  if (it == map.end()) return ApiStatus::NotFound(type, name);
  ObjectPtr old = it->second;
  json obj = json::parse(old->body);
  auto& meta = obj["metadata"];
  // Preconditions are tested before any change, so a mismatch leaves the object and the version
  // counter untouched.
  if (options.contains("preconditions") && options["preconditions"].is_object()) {
    const auto& pre = options["preconditions"];
    std::string uid = StringField(pre, "uid");
    std::string rv = StringField(pre, "resourceVersion");
    if (!uid.empty() && uid != StringField(meta, "uid")) {
      return ApiStatus(409, "Conflict",
                       "Precondition failed: UID in precondition: " + uid +
                           ", UID in object meta: " + StringField(meta, "uid"))
          .WithDetails(&type, name);
    }
    if (!rv.empty() && rv != std::to_string(old->rv)) {
      return ApiStatus(409, "Conflict",
                       "Precondition failed: ResourceVersion in precondition: " + rv +
                           ", ResourceVersion in object meta: " + std::to_string(old->rv))
          .WithDetails(&type, name);
    }
  }
  bool has_finalizers =
      meta.contains("finalizers") && meta["finalizers"].is_array() && !meta["finalizers"].empty();
  if (has_finalizers) {
    // Already marked: a repeated delete succeeds with the stored object and makes no new version
    // or event.
    if (meta.contains("deletionTimestamp")) {
      *out = old;
      return {};
    }
    meta["deletionTimestamp"] = NowRfc3339();
    meta["deletionGracePeriodSeconds"] = 0;
    ++rv_;
    meta["resourceVersion"] = std::to_string(rv_);
    *out = StoreLocked(type, std::move(obj), EventType::kModified);
    return {};
  }
  // The removal takes a version of its own, so a watch that has seen the object's last update
  // still receives the deletion.
  ++rv_;
  meta["resourceVersion"] = std::to_string(rv_);
  *out = StoreLocked(type, std::move(obj), EventType::kDeleted);
  return {};
}

ApiStatus Store::StartWatch(const ResourceType& type, const std::string& ns, Selector selector,
                            const std::string& rv, WatchCursor* cursor,
                            std::vector<HistoryEvent>* initial, bool initial_state) {
  uint64_t from = 0;
  // An empty version and "0" both mean the current state, sent as added events, followed by
  // changes.
  bool from_now = rv.empty() || rv == "0";
  if (!from_now && !ParseVersion(rv, &from)) {
    return ApiStatus::BadRequest("invalid resource version \"" + rv + "\"");
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (!from_now) {
    // A version equal to compacted_rv_ is still good, since the next event is the first one kept.
    // With compacted_rv_ at 10, a start from 10 works and one from 9 is expired. With
    // initial_state the history before now is not needed, so the test is skipped.
    if (from < compacted_rv_ && !initial_state) {
      return ApiStatus::Expired("too old resource version: " + rv + " (" +
                                std::to_string(compacted_rv_ + 1) + ")");
    }
    // A version from the future: wait a little for it, as a lagging cache would.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Waiting releases the lock so that writers can get on. The deadline is fixed beforehand, so
    // unrelated changes that wake the loop do not extend the wait, and shutdown ends it early.
    while (rv_ < from && !shutdown_) {
      if (changed_.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    if (rv_ < from) {
      return ApiStatus(504, "Timeout",
                       "Too large resource version: " + rv + ", current: " + std::to_string(rv_));
    }
  }
  // Set only after the wait above, so the state sent is at least as new as the version asked for.
  if (initial_state) from_now = true;
  cursor->type = &type;
  cursor->ns = type.namespaced ? ns : "";
  cursor->selector = std::move(selector);
  cursor->generation = close_generation_;
  // The position and the initial objects are taken under the same lock, so no change falls between
  // them or is reported twice.
  cursor->position = from_now ? rv_ : from;
  if (from_now) {
    auto& map = MapOf(type);
    std::string prefix = cursor->ns.empty() ? "" : cursor->ns + "/";
    for (auto it = map.lower_bound(prefix); it != map.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      const Object& o = *it->second;
      if (!cursor->selector.Matches(o.ns, o.name, o.labels, o.body)) continue;
      initial->push_back(HistoryEvent{o.rv, EventType::kAdded, it->second});
    }
  }
  // Reached only on success, so EndWatch must be called once for each successful start and not
  // after a failed one.
  open_watches_[std::string(type.name)]++;
  return {};
}

void Store::EndWatch(const WatchCursor& cursor) {
  std::lock_guard<std::mutex> lock(mu_);
  open_watches_[std::string(cursor.type->name)]--;
}

// Blocks until there are matching events, the deadline passes or the watch must end. Results are
// appended to out and its emptiness decides the answer, so it must be passed in empty.
Store::WaitResult Store::NextEvents(WatchCursor& c, std::chrono::steady_clock::time_point deadline,
                                    std::vector<HistoryEvent>* out, ApiStatus* expired) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (shutdown_ || c.generation != close_generation_) return WaitResult::kClosed;
    // Events are looked at before the deadline, so changes already recorded are delivered even if
    // the time is up.
    if (rv_ > c.position) {
      if (c.position < compacted_rv_) {
        *expired = ApiStatus::Expired("too old resource version: " + std::to_string(c.position) +
                                      " (" + std::to_string(compacted_rv_ + 1) + ")");
        return WaitResult::kExpired;
      }
      // Versions in history_ have no gaps, so the index follows by subtraction: with compacted_rv_
      // at 10 and the position at 12, index 2 is version 13, the first one not yet seen.
      for (size_t i = c.position - compacted_rv_; i < history_.size(); ++i) {
        const auto& ev = history_[i];
        const Object& o = *ev.object;
        if (o.type != c.type) continue;
        if (!c.ns.empty() && o.ns != c.ns) continue;
        if (!c.selector.Matches(o.ns, o.name, o.labels, o.body)) continue;
        out->push_back(ev);
      }
      // Moves past events that did not match as well, so they are not scanned again and changes to
      // other types do not leave this watch behind the compacted version.
      c.position = rv_;
      if (!out->empty()) return WaitResult::kEvents;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimeout;
    changed_.wait_until(lock, deadline);
  }
}

void Store::CloseWatches(bool abrupt) {
  std::lock_guard<std::mutex> lock(mu_);
  // A counter rather than a flag: open watches hold the old number and end at their next
  // NextEvents call, while those started afterwards take the new one and are unaffected.
  ++close_generation_;
  last_close_abrupt_ = abrupt;
  changed_.notify_all();
}

bool Store::LastCloseAbrupt() {
  std::lock_guard<std::mutex> lock(mu_);
  return last_close_abrupt_;
}

void Store::Compact() {
  std::lock_guard<std::mutex> lock(mu_);
  // Emptying the history and moving compacted_rv_ up to rv_ belong together: the next event then
  // sits at index 0, as NextEvents expects. A watch that has caught up goes on; one that lags gets
  // the expired answer.
  history_.clear();
  snapshots_.clear();
  compacted_rv_ = rv_;
  changed_.notify_all();
}

void Store::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  // Nothing here resets this, so each later NextEvents call returns kClosed at once.
  shutdown_ = true;
  changed_.notify_all();
}

uint64_t Store::ResourceVersion() {
  std::lock_guard<std::mutex> lock(mu_);
  return rv_;
}

json Store::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  json objects = json::object();
  json watches = json::object();
  for (const auto& r : Resources()) {
    // Uses find rather than MapOf so that asking for statistics adds no empty maps; types not used
    // yet show 0.
    auto it = objects_.find(&r);
    objects[std::string(r.name)] = it == objects_.end() ? 0 : it->second.size();
    auto w = open_watches_.find(std::string(r.name));
    watches[std::string(r.name)] = w == open_watches_.end() ? 0 : w->second;
  }
  return {{"resourceVersion", std::to_string(rv_)},
          {"compactedResourceVersion", std::to_string(compacted_rv_)},
          {"historyEvents", history_.size()},
          {"objects", objects},
          {"watches", watches}};
}

}  // namespace corvane::sim
