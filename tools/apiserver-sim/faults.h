// FaultTable holds the failures tests ask the simulator to inject: answer
// the next N requests matching a verb, resource, namespace and name with an
// error status, and/or delay them. All methods are thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/apiserver-sim/status.h"

namespace corvane::sim {

// What to do with one request.
struct FaultAction {
  int delay_ms = 0;
  ApiStatus status;  // ok(): serve the request normally (after the delay)
  int retry_after_seconds = 0;
};

class FaultTable {
 public:
  // Adds a fault from its JSON form:
  //   {"verb": "get|list|watch|create|update|patch|delete|*",   (default "*")
  //    "resource": "persistentvolumes" (or "persistentvolumes/status", "*"),
  //    "namespace": "...", "name": "...",                      (default any)
  //    "code": 500, "message": "...", "retryAfterSeconds": 1,  (code 0: delay only)
  //    "count": 1 (-1: until cleared or expired), "delayMs": 0, "durationMs": 0}
  // Fills `stored` with the fault as kept (defaults applied).
  ApiStatus Add(const nlohmann::json& spec, nlohmann::json* stored);
  void Clear();
  nlohmann::json List();
  // The action for a request; uses up one count of the first matching fault.
  std::optional<FaultAction> Match(const std::string& verb, const std::string& resource,
                                   const std::string& subresource, const std::string& ns,
                                   const std::string& name);

 private:
  struct Fault {
    nlohmann::json spec;
    std::string verb, resource, ns, name;
    int code = 0;
    std::string message;
    int retry_after_seconds = 0;
    int count = 1;
    int delay_ms = 0;
    std::optional<std::chrono::steady_clock::time_point> until;
  };

  // State below is protected by mu_.
  std::mutex mu_;
  std::vector<Fault> faults_;
};

}  // namespace corvane::sim
