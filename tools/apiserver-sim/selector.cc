#include "tools/apiserver-sim/selector.h"

namespace corvane::sim {

namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> parts;
  if (s.empty()) return parts;
  size_t start = 0;
  while (true) {
    auto comma = s.find(',', start);
    parts.push_back(s.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace

ApiStatus Selector::Parse(std::string_view field_selector, std::string_view label_selector,
                          Selector* out) {
  Selector sel;
  for (int pass = 0; pass < 2; ++pass) {
    bool fields = pass == 0;
    for (auto raw : SplitCommas(fields ? field_selector : label_selector)) {
      std::string term = Trim(raw);
      if (term.empty()) continue;
      Term t;
      size_t pos;
      if ((pos = term.find("!=")) != std::string::npos) {
        t.op = Op::kNotEqual;
        t.key = Trim(std::string_view(term).substr(0, pos));
        t.value = Trim(std::string_view(term).substr(pos + 2));
      } else if ((pos = term.find("==")) != std::string::npos) {
        t.op = Op::kEqual;
        t.key = Trim(std::string_view(term).substr(0, pos));
        t.value = Trim(std::string_view(term).substr(pos + 2));
      } else if ((pos = term.find('=')) != std::string::npos) {
        t.op = Op::kEqual;
        t.key = Trim(std::string_view(term).substr(0, pos));
        t.value = Trim(std::string_view(term).substr(pos + 1));
      } else if (!fields && term[0] == '!') {
        t.op = Op::kNotExists;
        t.key = Trim(std::string_view(term).substr(1));
      } else if (!fields) {
        t.op = Op::kExists;
        t.key = term;
      } else {
        return ApiStatus::BadRequest("invalid field selector: \"" + term + "\"");
      }
      if (t.key.empty() || t.key.find_first_of(" ()!=") != std::string::npos ||
          t.value.find_first_of(" ()!=") != std::string::npos) {
        return ApiStatus::BadRequest(std::string("unable to parse requirement: \"") + term + "\"");
      }
      if (fields) {
        if (t.key == "metadata.name") {
          t.subject = Subject::kName;
        } else if (t.key == "metadata.namespace") {
          t.subject = Subject::kNamespace;
        } else {
          return ApiStatus::BadRequest("\"" + t.key +
                                       "\" is not a known field selector: only "
                                       "\"metadata.name\", \"metadata.namespace\"");
        }
      } else {
        t.subject = Subject::kLabel;
      }
      sel.terms_.push_back(std::move(t));
    }
  }
  *out = std::move(sel);
  return {};
}

bool Selector::Matches(std::string_view ns, std::string_view name,
                       const std::map<std::string, std::string>& labels) const {
  for (const auto& t : terms_) {
    bool present = true;
    std::string_view value;
    switch (t.subject) {
      case Subject::kName:
        value = name;
        break;
      case Subject::kNamespace:
        value = ns;
        break;
      case Subject::kLabel: {
        auto it = labels.find(t.key);
        present = it != labels.end();
        if (present) value = it->second;
        break;
      }
    }
    bool ok = false;
    switch (t.op) {
      case Op::kEqual:
        ok = present && value == t.value;
        break;
      case Op::kNotEqual:
        ok = !present || value != t.value;
        break;
      case Op::kExists:
        ok = present;
        break;
      case Op::kNotExists:
        ok = !present;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace corvane::sim
