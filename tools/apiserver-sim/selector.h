// Field and label selectors of list and watch requests, in their equality
// forms: "k=v", "k==v", "k!=v", and for labels also "k" and "!k". Field
// selectors know metadata.name and metadata.namespace, and for events the
// fields a real server lets clients select on (involvedObject.*, reason,
// source, type, reportingComponent).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/apiserver-sim/status.h"

namespace corvane::sim {

class Selector {
 public:
  // Parses the two query parameters (either may be empty). Malformed or
  // unsupported terms give 400 BadRequest.
  // `type` decides which fields beyond metadata.name and metadata.namespace
  // may be selected on.
  static ApiStatus Parse(std::string_view field_selector, std::string_view label_selector,
                         Selector* out, const ResourceType* type = nullptr);

  bool Empty() const { return terms_.empty(); }
  // `body` is the object's JSON, read only for fields other than name and
  // namespace.
  bool Matches(std::string_view ns, std::string_view name,
               const std::map<std::string, std::string>& labels, std::string_view body = {}) const;

 private:
  enum class Op { kEqual, kNotEqual, kExists, kNotExists };
  enum class Subject { kName, kNamespace, kLabel, kField };
  struct Term {
    Subject subject;
    Op op;
    std::string key;
    std::string value;
    std::string pointer;  // kField: JSON pointer of the field
  };
  std::vector<Term> terms_;
};

}  // namespace corvane::sim
