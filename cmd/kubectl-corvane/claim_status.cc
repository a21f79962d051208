/*
 * Joins claims, volumes and events held as JSON into sorted report rows, one for each claim that
 * carries requests. BuildStatus first indexes the volumes by name, with their drivers, and the
 * events by claim. It then takes a claim through the choice of candidate drivers, the collection
 * of requests, the comparison with the volume's annotations and the choice of a state. The lookup
 * helpers turn a missing or mistyped field into an empty value, which later steps treat as absent.
 * The volume index points into the view, so the view must stay unchanged during the call.
 */
#include "cmd/kubectl-corvane/claim_status.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>

#include "pkg/base/rfc3339.h"
#include "pkg/kubeobjects/objects.h"
#include "pkg/kubeobjects/well_known.h"
#include "pkg/translator/translator.h"

namespace corvane::status {
namespace {

using nlohmann::json;

constexpr std::string_view kStatusSuffix = "-status";

// The reasons corvane records on a claim; other components' events on the
// claim (provisioning, resizing) are not about modification.
const std::set<std::string> kModificationReasons = {
    "VolumeModificationStarted", "VolumeModificationSuccessful", "VolumeModificationFailed"};

// The annotations by which the volume controller names the provisioner (the
// CSI driver) of a dynamically provisioned claim, the newer one first.
constexpr std::string_view kProvisionerAnnotations[] = {kube::kAnnStorageProvisioner,
                                                        kube::kAnnBetaStorageProvisioner};

// The text at a path of objects, "" when any step is missing or not text.
std::string Text(const json& obj, std::initializer_list<const char*> path) {
  const json* at = &obj;
  for (const char* step : path) {
    if (!at->is_object()) return "";
    auto it = at->find(step);
    if (it == at->end()) return "";
    at = &*it;
  }
  // A number or boolean gives "" too, so callers cannot tell it from a missing field.
  return at->is_string() ? at->get<std::string>() : "";
}

// The result refers into `obj` or to the shared empty object, so it is valid only as long as `obj`
// is.
const json& Annotations(const json& obj) {
  static const json kEmpty = json::object();
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return kEmpty;
  auto ann = meta->find("annotations");
  return ann != meta->end() && ann->is_object() ? *ann : kEmpty;
}

// Unlike Text, this keeps an absent annotation (nullopt) apart from one that is present but empty.
std::optional<std::string> AnnotationValue(const json& annotations, const std::string& key) {
  auto it = annotations.find(key);
  if (it == annotations.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

using ClaimRef = std::pair<std::string, std::string>;  // namespace, name

// The time of an event's latest occurrence: what corvane writes
// (lastTimestamp), else what newer recorders write.
std::chrono::system_clock::time_point EventTime(const json& e) {
  std::chrono::system_clock::time_point t{};
  for (auto path : {std::initializer_list<const char*>{"lastTimestamp"},
                    std::initializer_list<const char*>{"series", "lastObservedTime"},
                    std::initializer_list<const char*>{"eventTime"},
                    std::initializer_list<const char*>{"firstTimestamp"},
                    std::initializer_list<const char*>{"metadata", "creationTimestamp"}}) {
    if (ParseTimestamp(Text(e, path), &t)) return t;
  }
  // No field could be parsed, so `t` is still the epoch and the event loses to one dated after
  // 1970.
  return t;
}

// The latest modification event of every claim, keyed by the claim; an
// event whose object's uid differs from the claim's (a claim deleted and
// made again under the same name) is left out by the caller.
struct eventIndex {
  // Events of every uid are kept, because the uid to match is known only when Latest is asked
  // about a claim.
  std::map<ClaimRef, std::vector<std::pair<std::string, Event>>> byClaim;  // uid, event

  explicit eventIndex(const std::vector<json>& events) {
    for (const auto& e : events) {
      if (Text(e, {"involvedObject", "kind"}) != "PersistentVolumeClaim") continue;
      Event ev;
      ev.reason = Text(e, {"reason"});
      if (!kModificationReasons.count(ev.reason)) continue;
      ev.type = Text(e, {"type"});
      ev.message = Text(e, {"message"});
      ev.time = EventTime(e);
      if (auto c = e.find("count"); c != e.end() && c->is_number_integer())
        ev.count = c->get<int>();
      std::string ns = Text(e, {"involvedObject", "namespace"});
      if (ns.empty()) ns = Text(e, {"metadata", "namespace"});
      byClaim[{ns, Text(e, {"involvedObject", "name"})}].emplace_back(
          Text(e, {"involvedObject", "uid"}), std::move(ev));
    }
  }

  std::optional<Event> Latest(const ClaimRef& claim, const std::string& uid) const {
    auto it = byClaim.find(claim);
    if (it == byClaim.end()) return std::nullopt;
    std::optional<Event> latest;
    for (const auto& [eventUid, ev] : it->second) {
      // Only two known, different uids rule an event out; an empty uid on either side counts as a
      // match.
      if (!uid.empty() && !eventUid.empty() && uid != eventUid) continue;
      // With equal times the event further down the list wins.
      if (!latest || ev.time >= latest->time) latest = ev;
    }
    return latest;
  }
};

// The requests of `claim` among `drivers`, for the first driver that has
// any; sets `*driver` to it.
std::vector<Attribute> Requests(const json& claim, const std::vector<std::string>& drivers,
                                std::string* driver) {
  const json& ann = Annotations(claim);
  // The order of `drivers` is the priority: the first one with a request ends the search, so
  // requests of two drivers are never mixed in one row.
  for (const auto& d : drivers) {
    std::vector<Attribute> out;
    for (const auto& [key, value] : ann.items()) {
      if (!value.is_string() || !IsRequestKey(key, d)) continue;
      // For driver "d.example" (9 characters) and key "d.example/iops", the cut at 10 leaves the
      // name "iops".
      out.push_back({key.substr(d.size() + 1), key, value.get<std::string>(), std::nullopt});
    }
    if (!out.empty()) {
      *driver = d;
      std::sort(out.begin(), out.end(),
                [](const Attribute& a, const Attribute& b) { return a.name < b.name; });
      return out;
    }
  }
  return {};
}

}  // namespace

const char* StateName(State s) {
  switch (s) {
    case State::kNotBound:
      return "NotBound";
    case State::kPVMissing:
      return "PVMissing";
    case State::kApplied:
      return "Applied";
    case State::kRefusedByVAC:
      return "RefusedByVAC";
    case State::kPending:
      return "Pending";
  }
  return "Unknown";
}

bool IsRequestKey(const std::string& key, const std::string& driver) {
  // The length check keeps key[driver.size()] below within the key. "d.example" alone is one
  // character short for driver "d.example" and is turned down.
  if (driver.empty() || key.size() < driver.size() + 1) return false;
  if (key.compare(0, driver.size(), driver) != 0 || key[driver.size()] != '/') return false;
  return !(key.size() >= kStatusSuffix.size() &&
           key.compare(key.size() - kStatusSuffix.size(), kStatusSuffix.size(), kStatusSuffix) ==
               0);
}

std::string DriverOfVolume(const json& pv) {
  std::string driver = Text(pv, {"spec", "csi", "driver"});
  if (!driver.empty()) return driver;
  // An in-tree volume: the driver that took over its plugin, if any.
  std::shared_ptr<kube::PersistentVolume> parsed, translated;
  // A volume that cannot be parsed or translated is treated as one without a CSI driver, not as an
  // error.
  if (kube::PersistentVolume::FromJson(pv.dump(), &parsed)) return "";
  if (translator::TranslateInTreePVToCSI(*parsed, &translated) || !translated->Csi()) return "";
  return std::string(translated->Csi()->driver);
}

std::vector<ClaimStatus> BuildStatus(const ClusterView& view,
                                     const std::set<std::string>& drivers) {
  // Pointers to the elements of view.volumes, not copies.
  std::map<std::string, const json*> volumes;
  std::set<std::string> knownDrivers = drivers;
  std::map<std::string, std::string> driverOf;  // PV name -> driver
  for (const auto& pv : view.volumes) {
    std::string name = Text(pv, {"metadata", "name"});
    volumes[name] = &pv;
    std::string d = DriverOfVolume(pv);
    driverOf[name] = d;
    // Drivers named by volumes are collected only when the caller gave none; a given set is used
    // as it stands.
    if (drivers.empty() && !d.empty()) knownDrivers.insert(d);
  }
  const eventIndex events(view.events);

  std::vector<ClaimStatus> out;
  for (const auto& claim : view.claims) {
    ClaimStatus st;
    st.namespace_ = Text(claim, {"metadata", "namespace"});
    st.name = Text(claim, {"metadata", "name"});
    st.volume = Text(claim, {"spec", "volumeName"});
    // The check for an empty name keeps an unbound claim from matching a volume that was indexed
    // under "" for lack of a name.
    auto pvIt = st.volume.empty() ? volumes.end() : volumes.find(st.volume);
    const json* pv = pvIt == volumes.end() ? nullptr : pvIt->second;

    // Whose requests to look for: the PV decides when there is one.
    std::vector<std::string> candidates;
    if (pv) {
      // If this driver is "", IsRequestKey accepts no key and the claim drops out of the report.
      candidates.push_back(driverOf[st.volume]);
    } else {
      const json& ann = Annotations(claim);
      for (std::string_view key : kProvisionerAnnotations) {
        if (auto v = AnnotationValue(ann, std::string(key)); v && !v->empty())
          candidates.push_back(*v);
      }
      // These come after the annotations, so they count only when no annotated provisioner has
      // requests on the claim.
      candidates.insert(candidates.end(), knownDrivers.begin(), knownDrivers.end());
    }
    st.attributes = Requests(claim, candidates, &st.driver);
    if (st.attributes.empty()) continue;

    // Stays false without a volume; that does no harm, as the state chain below settles those
    // claims before it looks at `pending`.
    bool pending = false;
    if (pv) {
      const json& pvAnn = Annotations(*pv);
      for (auto& a : st.attributes) {
        a.applied = AnnotationValue(pvAnn, a.key);
        // A missing applied value counts as empty, as corvane compares them.
        pending |= a.requested != a.applied.value_or("");
      }
    }
    st.volumeAttributesClass = Text(claim, {"spec", "volumeAttributesClassName"});
    if (st.volumeAttributesClass.empty() && pv) {
      st.volumeAttributesClass = Text(*pv, {"spec", "volumeAttributesClassName"});
    }

    // The first matching branch wins, so the order matters: a claim that names a volume but is not
    // in phase Bound is NotBound even when all values agree.
    if (st.volume.empty() || Text(claim, {"status", "phase"}) != "Bound") {
      st.state = State::kNotBound;
    } else if (!pv) {
      st.state = State::kPVMissing;
    } else if (!pending) {
      st.state = State::kApplied;
    } else if (!st.volumeAttributesClass.empty()) {
      st.state = State::kRefusedByVAC;
    } else {
      st.state = State::kPending;
    }
    st.lastEvent = events.Latest({st.namespace_, st.name}, Text(claim, {"metadata", "uid"}));
    out.push_back(std::move(st));
  }
  std::sort(out.begin(), out.end(), [](const ClaimStatus& a, const ClaimStatus& b) {
    return std::tie(a.namespace_, a.name) < std::tie(b.namespace_, b.name);
  });
  return out;
}

// `*out` is written only on success; EventTime relies on this when it tries one field after
// another with the same variable.
bool ParseTimestamp(const std::string& text, std::chrono::system_clock::time_point* out) {
  std::chrono::system_clock::time_point t;
  if (base::ParseRfc3339(text, &t)) return false;
  *out = std::chrono::floor<std::chrono::microseconds>(t);  // MicroTime is the finest the API writes
  return true;
}

std::string HumanAge(std::chrono::system_clock::duration age) {
  using namespace std::chrono;
  long s = duration_cast<seconds>(age).count();
  // The cast truncates toward zero, so an age of -1.9s becomes -1 and is shown as "0s", which
  // tolerates a small clock difference; -2s is invalid.
  if (s < -1) return "<invalid>";
  if (s < 0) s = 0;
  char buf[32];
  // Each value is the whole age in that unit, not a remainder, and a year is taken as 365 days.
  // For 18720s, m is 312 and h is 5, which prints "5h12m" through 312 % 60.
  const long m = s / 60, h = s / 3600, d = h / 24, y = d / 365;
  // The branches run from short to long ages, and each relies on the earlier ones having failed.
  // The smaller unit is dropped as the age grows: 200s gives "3m20s", but nine and a half hours
  // give "9h".
  if (s < 120) {
    std::snprintf(buf, sizeof buf, "%lds", s);
  } else if (m < 10) {
    if (s % 60 == 0) {
      std::snprintf(buf, sizeof buf, "%ldm", m);
    } else {
      std::snprintf(buf, sizeof buf, "%ldm%lds", m, s % 60);
    }
  } else if (h < 3) {
    std::snprintf(buf, sizeof buf, "%ldm", m);
  } else if (h < 8) {
    if (m % 60 == 0) {
      std::snprintf(buf, sizeof buf, "%ldh", h);
    } else {
      std::snprintf(buf, sizeof buf, "%ldh%ldm", h, m % 60);
    }
  } else if (h < 48) {
    std::snprintf(buf, sizeof buf, "%ldh", h);
  } else if (h < 24 * 8) {
    // 50h gives d = 2 and 50 % 24 = 2, so "2d2h"; exactly 72h gives "3d".
    if (h % 24 == 0) {
      std::snprintf(buf, sizeof buf, "%ldd", d);
    } else {
      std::snprintf(buf, sizeof buf, "%ldd%ldh", d, h % 24);
    }
  } else if (d < 365 * 2) {
    std::snprintf(buf, sizeof buf, "%ldd", d);
  } else if (d < 365 * 8) {
    // 800 days give y = 2 and a remainder of 70, so "2y70d".
    if (d % 365 == 0) {
      std::snprintf(buf, sizeof buf, "%ldy", y);
    } else {
      std::snprintf(buf, sizeof buf, "%ldy%ldd", y, d % 365);
    }
  } else {
    std::snprintf(buf, sizeof buf, "%ldy", y);
  }
  return buf;
}

}  // namespace corvane::status
