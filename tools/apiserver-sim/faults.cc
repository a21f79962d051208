/*
 * Keeps an ordered list of injected failures and decides which one, if any, applies to a request.
 * Add checks a JSON description on a local Fault and appends it only once it is valid, so a
 * rejected one leaves the list unchanged. Match walks the list in insertion order, dropping
 * expired faults and spending a count of the first that fits. It returns the delay instead of
 * sleeping, so the shared mutex is not held while a request is being delayed.
 */
#include "tools/apiserver-sim/faults.h"

namespace corvane::sim {

namespace {

using json = nlohmann::json;

// An absent key succeeds and leaves `out` alone, which is how the caller's defaults survive. An
// explicit null is present but not a string, so it is rejected.
bool GetString(const json& spec, const char* key, std::string* out, std::string* problem) {
  if (!spec.contains(key)) return true;
  if (!spec[key].is_string()) {
    *problem = std::string(key) + " must be a string";
    return false;
  }
  *out = spec[key].get<std::string>();
  return true;
}

// Works like GetString for absent keys; both 1.5 and "1" are refused as non-integers.
bool GetInt(const json& spec, const char* key, int* out, std::string* problem) {
  if (!spec.contains(key)) return true;
  if (!spec[key].is_number_integer()) {
    *problem = std::string(key) + " must be an integer";
    return false;
  }
  *out = spec[key].get<int>();
  return true;
}

bool Matches(const std::string& pattern, const std::string& value) {
  return pattern.empty() || pattern == "*" || pattern == value;
}

}  // namespace

ApiStatus FaultTable::Add(const json& spec, json* stored) {
  if (!spec.is_object()) return ApiStatus::BadRequest("a fault is a JSON object");
  Fault f;
  std::string problem;
  int duration_ms = 0;
  // Setting "*" here makes the stored form show the wildcard; namespace and name stay empty, which
  // Matches treats the same way.
  f.verb = "*";
  f.resource = "*";
  // The chain stops at the first failure, so `problem` describes the first bad field in this
  // order.
  if (!GetString(spec, "verb", &f.verb, &problem) ||
      !GetString(spec, "resource", &f.resource, &problem) ||
      !GetString(spec, "namespace", &f.ns, &problem) ||
      !GetString(spec, "name", &f.name, &problem) ||
      !GetString(spec, "message", &f.message, &problem) ||
      !GetInt(spec, "code", &f.code, &problem) || !GetInt(spec, "count", &f.count, &problem) ||
      !GetInt(spec, "delayMs", &f.delay_ms, &problem) ||
      !GetInt(spec, "durationMs", &duration_ms, &problem) ||
      !GetInt(spec, "retryAfterSeconds", &f.retry_after_seconds, &problem)) {
    return ApiStatus::BadRequest("invalid fault: " + problem);
  }
  static const char* kVerbs[] = {"*",      "get",    "list",  "watch",
                                 "create", "update", "patch", "delete"};
  bool known = false;
  for (const char* v : kVerbs) known = known || f.verb == v;
  if (!known) return ApiStatus::BadRequest("invalid fault: unknown verb \"" + f.verb + "\"");
  // Code 0 means no error is injected; otherwise 400 to 599 is accepted, so 399 and 600 are
  // refused.
  if (f.code != 0 && (f.code < 400 || f.code > 599)) {
    return ApiStatus::BadRequest("invalid fault: code must be 0 or an HTTP error status");
  }
  if (f.code == 0 && f.delay_ms <= 0) {
    return ApiStatus::BadRequest("invalid fault: give a code, a delayMs or both");
  }
  if (f.count == 0 || f.count < -1) {
    return ApiStatus::BadRequest("invalid fault: count must be positive or -1");
  }
  // An explicit zero is raised to 1 as well, since it looks the same as an absent value here.
  if (f.code == 429 && f.retry_after_seconds == 0) f.retry_after_seconds = 1;
  if (duration_ms > 0) {
    // The steady clock keeps the expiry independent of changes to the system time. Without a
    // positive duration, `until` stays unset and time does not end the fault.
    f.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
  }
  f.spec = {{"verb", f.verb},
            {"resource", f.resource},
            {"namespace", f.ns},
            {"name", f.name},
            {"code", f.code},
            {"message", f.message},
            {"count", f.count},
            {"delayMs", f.delay_ms},
            {"durationMs", duration_ms},
            {"retryAfterSeconds", f.retry_after_seconds}};
  *stored = f.spec;
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(f));
  return {};
}

void FaultTable::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

json FaultTable::List() {
  std::lock_guard<std::mutex> lock(mu_);
  json items = json::array();
  for (const auto& f : faults_) {
    json j = f.spec;
    // The stored spec holds the original count, so it is overwritten with what remains: a fault
    // added with 3 and matched once shows 2.
    j["count"] = f.count;
    items.push_back(j);
  }
  return {{"items", items}};
}

std::optional<FaultAction> FaultTable::Match(const std::string& verb, const std::string& resource,
                                             const std::string& subresource, const std::string& ns,
                                             const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  std::string full = subresource.empty() ? resource : resource + "/" + subresource;
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->until && now >= *it->until) {
      it = faults_.erase(it);
      continue;
    }
    // A plain "persistentvolumes" pattern also covers its subresources, while
    // "persistentvolumes/status" fits only requests for that subresource.
    if (Matches(it->verb, verb) && (Matches(it->resource, resource) || it->resource == full) &&
        Matches(it->ns, ns) && Matches(it->name, name)) {
      FaultAction action;
      action.delay_ms = it->delay_ms;
      action.retry_after_seconds = it->retry_after_seconds;
      if (it->code != 0) action.status = ApiStatus::FromCode(it->code, it->message);
      // The action is already copied, so erasing the fault is harmless to it, and returning at
      // once avoids using the invalid iterator. A count of 2 drops to 1 and stays, 1 drops to 0
      // and is erased, and -1 is left alone.
      if (it->count > 0 && --it->count == 0) faults_.erase(it);
      return action;
    }
    ++it;
  }
  return std::nullopt;
}

}  // namespace corvane::sim
