// What `kubectl corvane status` reports about a claim: its modification
// requests next to the values its PV records as applied, a state, and the
// latest modification event. Built from the listed PVCs, PVs and events by
// pure functions, so that the whole decision is testable without a cluster.
// Thread-compatible (no shared state).
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::status {

// Where a claim's requests stand, in the order they are decided.
enum class State {
  kNotBound,      // no volume name yet, or the claim's phase is not Bound
  kPVMissing,     // the claim names a PV that does not exist
  kApplied,       // the PV records every requested value
  kRefusedByVAC,  // a request is pending, but the claim or its PV names a VolumeAttributesClass
  kPending,       // a request is pending
};
const char* StateName(State s);

struct Attribute {
  std::string name;                    // the attribute: the key without "<driver>/"
  std::string key;                     // the annotation key on claim and PV
  std::string requested;               // the claim's value
  std::optional<std::string> applied;  // the PV's value; none when the PV lacks it
};

struct Event {
  std::string type;  // Normal, Warning
  std::string reason;
  std::string message;
  std::chrono::system_clock::time_point time;  // the latest occurrence
  int count = 1;
};

struct ClaimStatus {
  std::string namespace_;
  std::string name;
  std::string volume;                 // spec.volumeName ("" when none)
  std::string driver;                 // whose requests these are
  std::string volumeAttributesClass;  // of the claim, else of the PV ("" when none)
  State state = State::kPending;
  std::vector<Attribute> attributes;  // sorted by name
  std::optional<Event> lastEvent;     // the latest modification event of the claim
};

// The parsed items of the three lists (JSON objects as the API serves them).
struct ClusterView {
  std::vector<nlohmann::json> claims;
  std::vector<nlohmann::json> volumes;
  std::vector<nlohmann::json> events;
};

// The driver of a PV: its CSI driver, or for an in-tree volume the CSI
// driver that replaced its plugin; "" when neither applies.
std::string DriverOfVolume(const nlohmann::json& pv);

// True when `key` is a modification request of `driver`: "<driver>/"
// followed by an attribute that does not end in "-status".
bool IsRequestKey(const std::string& key, const std::string& driver);

// The claims of `view` that carry modification requests, sorted by
// namespace and name. A bound claim's requests are those of its PV's driver.
// For a claim without a PV the driver is taken from its provisioner
// annotation, else from `drivers` (the --driver option), else from every
// driver that any listed PV names.
std::vector<ClaimStatus> BuildStatus(const ClusterView& view,
                                     const std::set<std::string>& drivers = {});

// Parses an API timestamp ("2026-12-16T08:00:00Z", with optional fraction).
bool ParseTimestamp(const std::string& text, std::chrono::system_clock::time_point* out);

// kubectl's way of writing an age: "45s", "3m20s", "15m", "5h12m", "3d4h", ...
std::string HumanAge(std::chrono::system_clock::duration age);

}  // namespace corvane::status
