// Field and label selectors of list and watch requests, in their equality
// forms: "k=v", "k==v", "k!=v", and for labels also "k" and "!k". Field
// selectors know metadata.name and metadata.namespace.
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
  static ApiStatus Parse(std::string_view field_selector, std::string_view label_selector,
                         Selector* out);

  bool Empty() const { return terms_.empty(); }
  bool Matches(std::string_view ns, std::string_view name,
               const std::map<std::string, std::string>& labels) const;

 private:
  enum class Op { kEqual, kNotEqual, kExists, kNotExists };
  enum class Subject { kName, kNamespace, kLabel };
  struct Term {
    Subject subject;
    Op op;
    std::string key;
    std::string value;
  };
  std::vector<Term> terms_;
};

}  // namespace corvane::sim
