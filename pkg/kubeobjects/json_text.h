// Small strict readers of JSON texts that the typed objects hold: a string
// literal and an object of strings (annotations). Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace corvane::kube::json {

// Reads the JSON string literal `raw` (surrounding blanks allowed) into `out`.
base::Error ParseString(std::string_view raw, std::string* out);

// Reads a JSON object whose values are all strings (or null: no entries),
// giving its entries in their order in the text.
base::Error ParseStringPairs(std::string_view raw,
                             std::vector<std::pair<std::string, std::string>>* out);

}  // namespace corvane::kube::json
